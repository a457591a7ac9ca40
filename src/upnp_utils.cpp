/*
 * Finds the first named active device, picks one IPv4 address of a given device and writes an
 * address into the options file. The three public functions share no state: a name from the first
 * suits the second, and the second's result, NULL included, suits the third. Both libpelo queries
 * pair a successful pelo_init() with pelo_deinit() on every way out and copy their result before
 * libpelo's memory is freed.
 */
#include "upnp_utils.h"

#include <unistd.h>

#include <cstring>

#include "lumbo.h"
#include "pelo.h"
#include "upnp_log.h"
#include "upnp_paths.h"

namespace
{

const guint MAX_ADDRESS_RECORDS = 10;
const int SCOPE_NARROWEST = PELO_SCOPE_HOST;
const int SCOPE_WIDEST = PELO_SCOPE_GLOBAL;
const mode_t OPTIONS_FILE_MODE = 0640;

// The widest scope wins; among equal scopes the later record does.
const PeloIpv4Address *choose_widest_scope(const char *interface_name,
                                           PeloIpv4Address *const *addresses)
{
    // Borrowed from addresses, so the caller copies what it needs before freeing the array; NULL
    // when no record has a usable scope.
    const PeloIpv4Address *chosen = NULL;
    for (guint i = 0; addresses[i] != NULL; i++) {
        // Index 10 is the eleventh record: ten are looked at, counting those skipped for their
        // scope.
        if (i == MAX_ADDRESS_RECORDS) {
            g_autofree gchar *shown = upnp_log_escape(interface_name);
            UPNP_LOG_WARNING("%s[UPnP] Too many addresses received for device '%s', skipping",
                             shown);
            break;
        }
        const PeloIpv4Address *record = addresses[i];
        if (record->scope < SCOPE_NARROWEST || record->scope > SCOPE_WIDEST) {
            UPNP_LOG_WARNING("%s[UPnP] Unhandled scope: %d", record->scope);
            continue;
        }
        // With scopes 1, 3, 3, all in bounds, the third record ends up chosen.
        if (chosen == NULL || record->scope >= chosen->scope)
            chosen = record;
    }
    return chosen;
}

} // namespace

gchar *upnp_utils_get_active_interface(void)
{
    if (pelo_init() != 0) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to initialize libpelo, aborting");
        return NULL;
    }
    PeloDevice **devices = NULL;
    if (pelo_device_switching_get_active_devices(&devices) != 0) {
        UPNP_LOG_WARNING("%s[UPnP] Unable to get active interface");
        pelo_deinit();
        return NULL;
    }
    gchar *name = NULL;
    // A device without a name leaves name NULL, since g_strdup(NULL) is NULL, and the loop goes on
    // to the next one.
    for (guint i = 0; devices != NULL && devices[i] != NULL && name == NULL; i++) {
        const char *device_name = NULL;
        pelo_device_get_name(devices[i], &device_name);
        name = g_strdup(device_name);
    }
    if (devices != NULL)
        pelo_device_array_free(devices);
    pelo_deinit();
    return name;
}

gchar *upnp_utils_get_greatest_scope_ipaddress_from_interface(const char *interface_name)
{
    g_return_val_if_fail(interface_name != NULL, NULL);

    if (pelo_init() != 0) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to initialize libpelo, aborting");
        return NULL;
    }
    PeloDevice *device = NULL;
    if (pelo_get_device_by_name(interface_name, &device) != 0) {
        UPNP_LOG_WARNING("%s[UPnP] Failed to get device name from libpelo");
        pelo_deinit();
        return NULL;
    }
    PeloIpv4Address **addresses = NULL;
    if (pelo_device_ipv4_get_addresses(device, &addresses) != 0) {
        g_autofree gchar *shown = upnp_log_escape(interface_name);
        UPNP_LOG_ERROR("%s[UPnP] Failed to get addresses of device: %s", shown);
        pelo_device_free(device);
        pelo_deinit();
        return NULL;
    }
    gchar *result = NULL;
    if (addresses != NULL) {
        // chosen points into addresses, so its text is copied before the array is freed below.
        const PeloIpv4Address *chosen = choose_widest_scope(interface_name, addresses);
        if (chosen != NULL)
            result = g_strdup(chosen->address);
    }
    pelo_device_ipv4_address_array_free(addresses);
    pelo_device_free(device);
    pelo_deinit();
    return result;
}

gboolean upnp_utils_write_upnp_options_file(const char *address)
{
    g_autofree gchar *contents = NULL;
    if (address == NULL) {
        UPNP_LOG_WARNING(
            "%s[UPnP] No addresses found on active interface, Check network configuration.");
        contents = g_strdup("LIBUPNPOPTIONS=''");
    } else {
        contents = g_strdup_printf("LIBUPNPOPTIONS='-i %s'", address);
    }
    g_autoptr(GError) error = NULL;
    lumbo_set_file_contents_with_sync_full(upnp_paths_options_file(), contents,
                                           (gssize)strlen(contents), getuid(), getgid(),
                                           OPTIONS_FILE_MODE, &error);
    // The outcome is read from error, not from the call's return value.
    if (error == NULL)
        return TRUE;
    UPNP_LOG_ERROR("%s[UPnP] Failed to write UPnP options file, %s", error->message);
    return FALSE;
}
