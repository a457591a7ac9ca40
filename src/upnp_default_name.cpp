/*
 * Asks the device-information service for four product strings and joins them into the friendly
 * name that goes to the store. Missing strings are replaced step by step: brand and number stand
 * in for the short name, and fixed texts for whatever is still absent. Only a reply that can't be
 * used at all ends the run with nothing stored.
 */
#include "upnp_default_name.h"

#include "upnp_dbus_common.h"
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

// Product information, or NULL when the service gave nothing usable.
GVariant *fetch_product_info(void)
{
    const char *const properties[] = {"ProdShortName", "Brand", "ProdNbr", "SerialNumber"};
    GVariant *parameters =
        g_variant_new("(@as)", g_variant_new_strv(properties, G_N_ELEMENTS(properties)));
    g_autoptr(GVariant) reply =
        upnp_dbus_common_call_method_sync(DEVICE_INFO_SERVICE, DEVICE_INFO_PATH,
                                          DEVICE_INFO_INTERFACE, DEVICE_INFO_METHOD, parameters);
    // Any other reply shape is as useless as no reply at all.
    if (reply == NULL || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{ss})")))
        return NULL;
    GVariant *info = NULL;
    // The "@" format hands back a new reference to the dictionary, so it outlives the reply, which
    // is released on return.
    g_variant_get(reply, "(@a{ss})", &info);
    return info;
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

} // namespace

void upnp_default_name_generate(void)
{
    g_autoptr(GVariant) info = fetch_product_info();
    if (info == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to get product info via com.tesk.BasicDeviceInfo1.Get");
        UPNP_LOG_WARNING("%s[UPnP] Failed to generate the friendly name");
        return;
    }
    g_autofree gchar *short_name = build_short_name(info);
    const char *serial = NULL;
    // Borrowed from info or a constant, so serial is never freed and must not outlive info.
    if (!g_variant_lookup(info, "SerialNumber", "&s", &serial))
        serial = FALLBACK_SERIAL;
    g_autofree gchar *name = g_strdup_printf("%s - %s", short_name, serial);

    if (upnp_validate_utils_friendlyname(name)) {
        upnp_storage_store_property_value(UPNP_PROPERTY_FRIENDLYNAME, name);
        return;
    }
    // Stored without a check of its own, so an edit to this constant must keep it a valid name.
    upnp_storage_store_property_value(UPNP_PROPERTY_FRIENDLYNAME, FALLBACK_FRIENDLYNAME);
    UPNP_LOG_WARNING("%s[UPnP] Failed to validate the generated friendly name");
}
