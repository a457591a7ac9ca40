#include "upnp_default_name.h"

#include <cstring>

#include "upnp_dbus_peer.h"
#include "upnp_log.h"
#include "upnp_storage.h"
#include "upnp_validate_utils.h"

namespace
{

const char DEVICE_INFO_SERVICE[] = "com.tesk.BasicDeviceInfo1";
const char DEVICE_INFO_PATH[] = "/com/tesk/BasicDeviceInfo1";
const char DEVICE_INFO_INTERFACE[] = "com.tesk.BasicDeviceInfo1";
const char DEVICE_INFO_METHOD[] = "Get";
const char FALLBACK_SHORTNAME[] = "PRODUCT_SHORTNAME";
const char FALLBACK_SERIAL[] = "0200F1E2D3C4";
// Equals the two fallbacks above joined as the generator joins them, 17 + 3 + 12 = 32 bytes; keep
// the three in step.
const char FALLBACK_FRIENDLYNAME[] = "PRODUCT_SHORTNAME - 0200F1E2D3C4";

UpnpDefaultNameSink sink = NULL;
// One question at a time; a new appearance while it is out adds nothing.
gboolean asking = FALSE;
// TRUE while upnp_default_name_generate runs inside the store's set-up.
gboolean in_setup = FALSE;
// Counts teardowns, so that an answer to an earlier run is ignored.
guint generation = 0;

gboolean still_needed(void)
{
    return upnp_default_name_needed(upnp_storage_get_property_value(UPNP_PROPERTY_FRIENDLYNAME));
}

// Returns a new string the caller frees, since "&s" only borrows from info. Brand "B" and number
// "100" give "B 100"; if either is missing, the fixed short name is used whole.
gchar *build_short_name(GVariant *info)
{
    const char *short_name = NULL;
    if (g_variant_lookup(info, "ProdShortName", "&s", &short_name))
        return g_strdup(short_name);

    // The run of blanks belongs to the line's fixed wording, which log readers match.
    UPNP_LOG_WARNING("%s[UPnP] Failed to get product short name, attempt to build           from "
                     "product number and brand name");
    const char *number = NULL;
    const char *brand = NULL;
    if (!g_variant_lookup(info, "ProdNbr", "&s", &number))
        return g_strdup(FALLBACK_SHORTNAME);
    if (!g_variant_lookup(info, "Brand", "&s", &brand))
        return g_strdup(FALLBACK_SHORTNAME);
    return g_strdup_printf("%s %s", brand, number);
}

// The name to store, or NULL (logged) when the reply gave nothing usable.
gchar *name_from_reply(GVariant *reply)
{
    // Any other reply shape is as useless as no reply at all.
    if (reply == NULL || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{ss})"))) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to get product info via com.tesk.BasicDeviceInfo1.Get");
        UPNP_LOG_WARNING("%s[UPnP] Failed to generate the friendly name");
        return NULL;
    }
    g_autoptr(GVariant) info = g_variant_get_child_value(reply, 0);
    g_autofree gchar *short_name = build_short_name(info);
    const char *serial = NULL;
    if (!g_variant_lookup(info, "SerialNumber", "&s", &serial))
        serial = FALLBACK_SERIAL;
    gchar *name = g_strdup_printf("%s - %s", short_name, serial);
    if (upnp_validate_utils_friendlyname(name))
        return name;
    g_free(name);
    UPNP_LOG_WARNING("%s[UPnP] Failed to validate the generated friendly name");
    return g_strdup(FALLBACK_FRIENDLYNAME);
}

void deliver(const char *name)
{
    if (!still_needed()) {
        UPNP_LOG_INFO("%s[UPnP] Kept the friendly name set meanwhile, not the generated one");
        return;
    }
    if (in_setup || sink == NULL) {
        upnp_storage_store_property_value(UPNP_PROPERTY_FRIENDLYNAME, name);
        return;
    }
    sink(name);
}

void on_reply(GVariant *reply, gpointer user_data)
{
    if (GPOINTER_TO_UINT(user_data) != generation)
        return;
    asking = FALSE;
    g_autofree gchar *name = name_from_reply(reply);
    if (name != NULL)
        deliver(name);
    // Otherwise the next appearance of the service asks again.
    if (!still_needed())
        upnp_dbus_peer_stop();
}

void ask(void)
{
    if (asking || !still_needed())
        return;
    asking = TRUE;
    const char *const properties[] = {"ProdShortName", "Brand", "ProdNbr", "SerialNumber"};
    GVariant *parameters =
        g_variant_new("(@as)", g_variant_new_strv(properties, G_N_ELEMENTS(properties)));
    upnp_dbus_peer_call(DEVICE_INFO_PATH, DEVICE_INFO_INTERFACE, DEVICE_INFO_METHOD, parameters,
                        on_reply, GUINT_TO_POINTER(generation));
}

} // namespace

gboolean upnp_default_name_needed(const char *name)
{
    return name == NULL || strcmp(name, "") == 0 || strcmp(name, "''") == 0 ||
           strcmp(name, "\"\"") == 0;
}

void upnp_default_name_set_sink(UpnpDefaultNameSink name_sink)
{
    sink = name_sink;
}

void upnp_default_name_generate(void)
{
    in_setup = TRUE;
    upnp_dbus_peer_follow(DEVICE_INFO_SERVICE, ask);
    in_setup = FALSE;
}

void upnp_default_name_teardown(void)
{
    generation++;
    asking = FALSE;
    sink = NULL;
    upnp_dbus_peer_stop();
}
