/*
 * Builds the device description XML in two steps: a body from the device facts and the UDN, then
 * the full document with the configId around it. The facts pass one check for usable text and are
 * escaped on the way in; where the check fails, a fallback stands in or the element is dropped.
 */
#include "description.h"

#include <string.h>

namespace
{

constexpr const char *FALLBACK_FRIENDLY_NAME = "UPnP Device";
constexpr const char *FALLBACK_MANUFACTURER = "Unknown";
constexpr const char *FALLBACK_MODEL_NAME = "Device";
// Far more than a control point shows; only keeps an odd value from growing
// the document.
constexpr gsize MAX_TEXT_BYTES = 256;

// The fallback is not checked, and a NULL one drops the element. The element name goes in
// unescaped.
void add_element(GString *out, const char *name, const char *text, const char *fallback)
{
    if (!upnpd_description_text_usable(text))
        text = fallback;
    if (text == NULL)
        return;
    g_autofree gchar *escaped = g_markup_escape_text(text, -1);
    g_string_append_printf(out, "    <%s>%s</%s>\n", name, escaped, name);
}

} // namespace

gboolean upnpd_description_text_usable(const char *text)
{
    // Validation has to come before the loop, whose UTF-8 macros need valid input. The limit
    // counts bytes, not characters: 256 pass, 257 do not.
    if (text == NULL || !g_utf8_validate(text, -1, NULL) || strlen(text) > MAX_TEXT_BYTES)
        return FALSE;
    gboolean visible = FALSE;
    for (const char *p = text; *p != '\0'; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (g_unichar_iscntrl(c))
            return FALSE;
        if (!g_unichar_isspace(c))
            visible = TRUE;
    }
    return visible;
}

gchar *upnpd_description_body(const UpnpdDeviceFacts *facts, const char *udn)
{
    GString *out = g_string_new(NULL);
    g_string_append(out, "  <specVersion>\n    <major>1</major>\n    <minor>1</minor>\n"
                         "  </specVersion>\n  <device>\n");
    g_string_append_printf(out, "    <deviceType>%s</deviceType>\n", UPNPD_DEVICE_TYPE);
    // The name falls back from friendly_name to prod_short_name to the fixed text. The short name
    // is tested here because add_element takes its fallback untested.
    add_element(out, "friendlyName", facts->friendly_name,
                upnpd_description_text_usable(facts->prod_short_name) ? facts->prod_short_name
                                                                      : FALLBACK_FRIENDLY_NAME);
    add_element(out, "manufacturer", facts->brand, FALLBACK_MANUFACTURER);
    add_element(out, "modelName", facts->prod_short_name, FALLBACK_MODEL_NAME);
    add_element(out, "modelNumber", facts->prod_nbr, NULL);
    add_element(out, "serialNumber", facts->serial_number, NULL);
    // The UDN is not escaped, so it must already be fit for XML.
    g_string_append_printf(out, "    <UDN>%s</UDN>\n  </device>\n", udn);
    return g_string_free(out, FALSE);
}

gchar *upnpd_description_document(const char *body, guint32 config_id)
{
    return g_strdup_printf("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" configId=\"%u\">\n"
                           "%s</root>\n",
                           config_id, body);
}
