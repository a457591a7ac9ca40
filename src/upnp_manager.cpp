#include "upnp_manager.h"

#include "pelo.h"
#include "tavrel.h"
#include "upnp_log.h"
#include "upnp_nat_storage.h"
#include "upnp_storage.h"
#include "upnp_utils.h"
#include "upnp_validate_utils.h"

namespace
{

const char SERVICE_NAME[] = "upnp";
const char YES[] = "yes";
const char NO[] = "no";
const guint64 PORT_MIN = 1;
const guint64 PORT_MAX = 65535;

gboolean service_running = FALSE;
GList *property_changed_callbacks = NULL;
GList *nat_property_changed_callbacks = NULL;
gchar *current_address = NULL;
guint active_interface_subscription = 0;
guint ipv4_added_subscription = 0;
guint ipv4_removed_subscription = 0;
// Whether the manager holds its own pelo_init(), so teardown ends exactly that one.
gboolean pelo_held = FALSE;

// Works on a copy of the cells, so a callback that (against the rules)
// unregisters itself cannot pull the list out from under the walk.
void notify(GList *callbacks, int changed_id)
{
    GList *changed = g_list_append(NULL, GINT_TO_POINTER(changed_id));
    GList *snapshot = g_list_copy(callbacks);
    for (GList *l = snapshot; l != NULL; l = l->next) {
        UpnpPropertyChangedCallback callback =
            reinterpret_cast<UpnpPropertyChangedCallback>(l->data);
        if (callback != NULL)
            callback(changed);
    }
    g_list_free(snapshot);
    g_list_free(changed);
}

GList *append_callback(GList *list, UpnpPropertyChangedCallback callback)
{
    return g_list_append(list, reinterpret_cast<gpointer>(callback));
}

GList *remove_callback(GList *list, UpnpPropertyChangedCallback callback)
{
    return g_list_remove_all(list, reinterpret_cast<gconstpointer>(callback));
}

const char *message_of(const GError *error)
{
    return error != NULL ? error->message : "unknown error";
}

const char *yes_or_no(gboolean value)
{
    return value ? YES : NO;
}

// Setting-driven actions are judged by the library's verdict.

gboolean service_start(void)
{
    g_autoptr(GError) error = NULL;
    if (!tavrel_start_service(SERVICE_NAME, &error)) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to start UPnP service: %s", message_of(error));
        return FALSE;
    }
    service_running = TRUE;
    return TRUE;
}

gboolean service_stop(void)
{
    g_autoptr(GError) error = NULL;
    if (!tavrel_stop_service(SERVICE_NAME, &error)) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to stop UPnP service: %s", message_of(error));
        return FALSE;
    }
    service_running = FALSE;
    return TRUE;
}

gboolean service_restart(void)
{
    g_autoptr(GError) error = NULL;
    if (!tavrel_restart_service(SERVICE_NAME, &error)) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to restart UPnP service: %s", message_of(error));
        return FALSE;
    }
    service_running = TRUE;
    return TRUE;
}

gboolean service_reload(void)
{
    g_autoptr(GError) error = NULL;
    if (!tavrel_reload_service(SERVICE_NAME, &error)) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to reload UPnP service: %s", message_of(error));
        return FALSE;
    }
    return TRUE;
}

void upnp_manager_update_service(gboolean restart, gboolean reload)
{
    gboolean enabled = upnp_manager_get_enabled();
    if (!service_running) {
        if (!enabled)
            return;
        if (restart)
            service_restart();
        else
            service_start();
        return;
    }
    if (!enabled) {
        service_stop();
        return;
    }
    if (reload) {
        if (service_reload() && restart)
            service_restart();
        return;
    }
    if (restart)
        service_restart();
}

// Network-driven actions count as failed when the library has set its error.

void interface_stop_service(gboolean interface_present)
{
    g_autoptr(GError) error = NULL;
    tavrel_stop_service(SERVICE_NAME, &error);
    if (error == NULL) {
        service_running = FALSE;
        return;
    }
    if (interface_present)
        UPNP_LOG_ERROR("%s[UPnP] Failed to stop UPnP service: %s", error->message);
    else
        UPNP_LOG_ERROR("%s[UPnP] Failed to stop upnp service: %s", error->message);
}

void interface_restart_service(void)
{
    g_autoptr(GError) error = NULL;
    tavrel_restart_service(SERVICE_NAME, &error);
    if (error != NULL)
        UPNP_LOG_ERROR("%s[UPnP] Failed to restart UPnP service: %s", error->message);
}

void interface_start_service(void)
{
    g_autoptr(GError) error = NULL;
    tavrel_start_service(SERVICE_NAME, &error);
    if (error != NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to start UPnP service: %s", error->message);
        return;
    }
    service_running = TRUE;
}

// Without an address to serve on, a running daemon is stopped and the address
// forgotten, so that the address coming back counts as new and brings the
// daemon up again.
void handle_address_lost(gboolean interface_present)
{
    if (!service_running)
        return;
    interface_stop_service(interface_present);
    g_clear_pointer(&current_address, g_free);
}

void handle_interface_change(void)
{
    gboolean enabled = upnp_manager_get_enabled();
    g_autofree gchar *interface_name = upnp_utils_get_active_interface();
    if (interface_name == NULL) {
        handle_address_lost(FALSE);
        return;
    }
    g_autofree gchar *address =
        upnp_utils_get_greatest_scope_ipaddress_from_interface(interface_name);
    if (address == NULL) {
        handle_address_lost(TRUE);
        return;
    }
    if (g_strcmp0(address, current_address) == 0)
        return;

    g_free(current_address);
    current_address = g_steal_pointer(&address);
    // Written first, so the daemon reads the new address when it comes up.
    upnp_utils_write_upnp_options_file(current_address);
    if (service_running) {
        interface_restart_service();
        return;
    }
    if (enabled)
        interface_start_service();
}

void on_ipv4_address_changed(int, const PeloIpv4Address *, gpointer)
{
    handle_interface_change();
}

void subscribe_ipv4_address_events(void)
{
    g_autofree gchar *interface_name = upnp_utils_get_active_interface();
    if (interface_name == NULL)
        return;
    PeloDevice *device = NULL;
    if (pelo_get_device_by_name(interface_name, &device) != 0)
        return;

    if (ipv4_added_subscription == 0 &&
        pelo_device_ipv4_event_address_subscribe(device, PELO_IPV4_EVENT_ADDRESS_ADDED,
                                                 on_ipv4_address_changed, NULL,
                                                 &ipv4_added_subscription) != 0) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to subscribe to ipv4 added");
        ipv4_added_subscription = 0;
    }
    if (ipv4_removed_subscription == 0 &&
        pelo_device_ipv4_event_address_subscribe(device, PELO_IPV4_EVENT_ADDRESS_REMOVED,
                                                 on_ipv4_address_changed, NULL,
                                                 &ipv4_removed_subscription) != 0) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to subscribe to ipv4 removed");
        ipv4_removed_subscription = 0;
    }
    pelo_device_free(device);
}

void unsubscribe_ipv4_address_events(void)
{
    if (ipv4_added_subscription != 0) {
        pelo_device_ipv4_event_address_unsubscribe(ipv4_added_subscription);
        ipv4_added_subscription = 0;
    }
    if (ipv4_removed_subscription != 0) {
        pelo_device_ipv4_event_address_unsubscribe(ipv4_removed_subscription);
        ipv4_removed_subscription = 0;
    }
}

void on_active_interface_changed(int event, const char *, gpointer)
{
    if (event != PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED) {
        UPNP_LOG_WARNING("%s[UPnP] Incorrect active interface event: %d", event);
        return;
    }
    unsubscribe_ipv4_address_events();
    subscribe_ipv4_address_events();
    handle_interface_change();
}

void subscribe_active_interface_changed(void)
{
    if (pelo_device_switching_subscribe_to_event(PELO_DEVICE_SWITCHING_EVENT_ACTIVE_CHANGED,
                                                 on_active_interface_changed, NULL,
                                                 &active_interface_subscription) != 0) {
        UPNP_LOG_WARNING("%s[UPnP] Failed to subscribe to active interface changes");
        active_interface_subscription = 0;
    }
}

// A missing value converts like the empty text: 0, with the warning.
gboolean convert_port(const char *text, guint *port, GError **error)
{
    guint64 value = 0;
    if (!g_ascii_string_to_unsigned(text != NULL ? text : "", 10, PORT_MIN, PORT_MAX, &value,
                                    error)) {
        *port = 0;
        return FALSE;
    }
    *port = (guint)value;
    return TRUE;
}

void store_port(UpnpNatPropertyId id, guint port)
{
    g_autofree gchar *text = g_strdup_printf("%u", port);
    upnp_nat_storage_store_property_value(id, text);
}

void request_restart_if_nat_enabled(void)
{
    if (upnp_manager_nat_get_enabled())
        upnp_manager_update_service(TRUE, FALSE);
}

// Shared shape of the two address setters; the caller logs the refusal.
enum class AddressVerdict { UNCHANGED, INVALID, STORED };

AddressVerdict set_nat_address(UpnpNatPropertyId id, const char *address)
{
    if (g_strcmp0(address, upnp_nat_storage_get_property_value(id)) == 0)
        return AddressVerdict::UNCHANGED;
    if (address == NULL || !upnp_validate_utils_ipv4_address(address))
        return AddressVerdict::INVALID;
    upnp_nat_storage_store_property_value(id, address);
    notify(nat_property_changed_callbacks, id);
    return AddressVerdict::STORED;
}

} // namespace

gboolean upnp_manager_init(void)
{
    if (!pelo_held) {
        if (pelo_init() != 0) {
            UPNP_LOG_ERROR("%s[UPnP] Failed to initilize libpelo, aborting");
            return FALSE;
        }
        pelo_held = TRUE;
    }
    if (!upnp_storage_setup()) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to read UPnP config file");
        return FALSE;
    }
    if (!upnp_nat_storage_setup()) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to read UPnP NAT config file");
        return FALSE;
    }
    if (active_interface_subscription == 0)
        subscribe_active_interface_changed();
    subscribe_ipv4_address_events();
    handle_interface_change();
    upnp_manager_update_service(TRUE, FALSE);
    return TRUE;
}

void upnp_manager_teardown(void)
{
    unsubscribe_ipv4_address_events();
    g_clear_pointer(&current_address, g_free);
    g_clear_pointer(&nat_property_changed_callbacks, g_list_free);
    g_clear_pointer(&property_changed_callbacks, g_list_free);
    if (active_interface_subscription != 0) {
        pelo_device_switching_event_unsubscribe(active_interface_subscription);
        active_interface_subscription = 0;
    }
    upnp_storage_teardown();
    upnp_nat_storage_teardown();
    if (pelo_held) {
        pelo_deinit();
        pelo_held = FALSE;
    }
}

gboolean upnp_manager_get_enabled(void)
{
    return g_strcmp0(upnp_storage_get_property_value(UPNP_PROPERTY_ENABLED), YES) == 0;
}

const char *upnp_manager_get_friendlyname(void)
{
    return upnp_storage_get_property_value(UPNP_PROPERTY_FRIENDLYNAME);
}

gboolean upnp_manager_set_enabled(gboolean enabled)
{
    enabled = enabled ? TRUE : FALSE;
    if (enabled == upnp_manager_get_enabled())
        return TRUE;
    if (!upnp_storage_store_property_value(UPNP_PROPERTY_ENABLED, yes_or_no(enabled)))
        return TRUE;
    notify(property_changed_callbacks, UPNP_PROPERTY_ENABLED);
    upnp_manager_update_service(TRUE, FALSE);
    return TRUE;
}

gboolean upnp_manager_set_friendlyname(const char *name)
{
    g_return_val_if_fail(name != NULL, FALSE);

    if (g_strcmp0(upnp_manager_get_friendlyname(), name) == 0)
        return TRUE;
    if (!upnp_validate_utils_friendlyname(name)) {
        UPNP_LOG_WARNING("%s[UPnP] Friendlyname is invalid");
        return FALSE;
    }
    if (!upnp_storage_store_property_value(UPNP_PROPERTY_FRIENDLYNAME, name))
        return TRUE;
    notify(property_changed_callbacks, UPNP_PROPERTY_FRIENDLYNAME);
    upnp_manager_update_service(FALSE, TRUE);
    return TRUE;
}

void upnp_manager_register_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    property_changed_callbacks = append_callback(property_changed_callbacks, callback);
}

void upnp_manager_unregister_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    property_changed_callbacks = remove_callback(property_changed_callbacks, callback);
}

gboolean upnp_manager_nat_get_enabled(void)
{
    return g_strcmp0(upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_ENABLED), YES) == 0;
}

gboolean upnp_manager_nat_get_active(void)
{
    return g_strcmp0(upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_ACTIVE), YES) == 0;
}

const char *upnp_manager_nat_get_router(void)
{
    return upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_ROUTER);
}

const char *upnp_manager_nat_get_externalIPaddress(void)
{
    return upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS);
}

guint upnp_manager_nat_get_maxport(void)
{
    const char *text = upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_MAXPORT);
    g_autoptr(GError) error = NULL;
    guint port = 0;
    if (!convert_port(text, &port, &error))
        UPNP_LOG_WARNING("%s[UPnP] Failed to convert maxport value from string to int: %s %s",
                         text != NULL ? text : "", error->message);
    return port;
}

guint upnp_manager_nat_get_minport(void)
{
    const char *text = upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_MINPORT);
    g_autoptr(GError) error = NULL;
    guint port = 0;
    if (!convert_port(text, &port, &error))
        UPNP_LOG_WARNING("%s[UPnP] Failed to convert minport value from string to int: %s %s",
                         text != NULL ? text : "", error->message);
    return port;
}

void upnp_manager_nat_get_portrange(guint *min_port, guint *max_port)
{
    g_return_if_fail(min_port != NULL && max_port != NULL);

    *min_port = upnp_manager_nat_get_minport();
    *max_port = upnp_manager_nat_get_maxport();
}

gboolean upnp_manager_nat_set_enabled(gboolean enabled)
{
    enabled = enabled ? TRUE : FALSE;
    if (enabled == upnp_manager_nat_get_enabled())
        return TRUE;
    upnp_nat_storage_store_property_value(UPNP_NAT_PROPERTY_ENABLED, yes_or_no(enabled));
    notify(nat_property_changed_callbacks, UPNP_NAT_PROPERTY_ENABLED);
    upnp_manager_update_service(TRUE, FALSE);
    return TRUE;
}

gboolean upnp_manager_nat_set_active(gboolean active)
{
    active = active ? TRUE : FALSE;
    if (active == upnp_manager_nat_get_active())
        return TRUE;
    upnp_nat_storage_store_property_value(UPNP_NAT_PROPERTY_ACTIVE, yes_or_no(active));
    notify(nat_property_changed_callbacks, UPNP_NAT_PROPERTY_ACTIVE);
    return TRUE;
}

gboolean upnp_manager_nat_set_router(const char *router)
{
    if (set_nat_address(UPNP_NAT_PROPERTY_ROUTER, router) != AddressVerdict::INVALID)
        return TRUE;
    UPNP_LOG_WARNING("%s[UPnP] Router value is invalid");
    return FALSE;
}

gboolean upnp_manager_nat_set_externalipaddress(const char *address)
{
    if (set_nat_address(UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS, address) != AddressVerdict::INVALID)
        return TRUE;
    UPNP_LOG_WARNING("%s[UPnP] ExternalIPAddress value is invalid");
    return FALSE;
}

gboolean upnp_manager_nat_set_maxport(guint max_port)
{
    guint current_max = upnp_manager_nat_get_maxport();
    guint current_min = upnp_manager_nat_get_minport();
    if (max_port < PORT_MIN || max_port > PORT_MAX) {
        UPNP_LOG_WARNING("%s[UPnP] Maxport value is out of bounds, %d", (int)max_port);
        return FALSE;
    }
    if (max_port < current_min) {
        UPNP_LOG_WARNING("%s[UPnP] Maxport value is less than minport, %d < %d", (int)max_port,
                         (int)current_min);
        return FALSE;
    }
    if (max_port == current_max)
        return TRUE;
    store_port(UPNP_NAT_PROPERTY_MAXPORT, max_port);
    notify(nat_property_changed_callbacks, UPNP_NAT_PROPERTY_MAXPORT);
    request_restart_if_nat_enabled();
    return TRUE;
}

gboolean upnp_manager_nat_set_minport(guint min_port)
{
    guint current_min = upnp_manager_nat_get_minport();
    guint current_max = upnp_manager_nat_get_maxport();
    if (min_port < PORT_MIN || min_port > PORT_MAX) {
        UPNP_LOG_WARNING("%s[UPnP] Minport value is out of bounds, %d", (int)min_port);
        return FALSE;
    }
    if (min_port > current_max) {
        UPNP_LOG_WARNING("%s[UPnP] Minport value is greater than maxport, %d > %d", (int)min_port,
                         (int)current_max);
        return FALSE;
    }
    if (min_port == current_min)
        return TRUE;
    store_port(UPNP_NAT_PROPERTY_MINPORT, min_port);
    notify(nat_property_changed_callbacks, UPNP_NAT_PROPERTY_MINPORT);
    request_restart_if_nat_enabled();
    return TRUE;
}

gboolean upnp_manager_nat_set_portrange(guint min_port, guint max_port)
{
    if (!upnp_validate_port_range(min_port, max_port)) {
        UPNP_LOG_WARNING("%s[UPnP] Failed to validate port range, %u vs %u", min_port, max_port);
        return FALSE;
    }
    g_autofree gchar *min_text = g_strdup_printf("%u", min_port);
    g_autofree gchar *max_text = g_strdup_printf("%u", max_port);
    // One write for both: a crash in between must not leave half a range on disk.
    const UpnpNatStorageValue range[] = {
        {UPNP_NAT_PROPERTY_MINPORT, min_text},
        {UPNP_NAT_PROPERTY_MAXPORT, max_text},
    };
    upnp_nat_storage_store_property_values(range, G_N_ELEMENTS(range));
    notify(nat_property_changed_callbacks, UPNP_NAT_PROPERTY_MAXPORT);
    notify(nat_property_changed_callbacks, UPNP_NAT_PROPERTY_MINPORT);
    request_restart_if_nat_enabled();
    return TRUE;
}

void upnp_manager_nat_register_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    nat_property_changed_callbacks = append_callback(nat_property_changed_callbacks, callback);
}

void upnp_manager_nat_unregister_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    nat_property_changed_callbacks = remove_callback(nat_property_changed_callbacks, callback);
}
