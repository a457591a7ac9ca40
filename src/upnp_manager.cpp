#include "upnp_manager.h"

#include "pelo.h"
#include "upnp_default_name.h"
#include "upnp_limits.h"
#include "upnp_log.h"
#include "upnp_nat_storage.h"
#include "upnp_settings_generation.h"
#include "upnp_paths.h"
#include "upnp_service_jobs.h"
#include "upnp_storage.h"
#include "upnp_utils.h"
#include "upnp_validate_utils.h"

namespace
{

const char YES[] = "yes";
const char NO[] = "no";

GList *property_changed_callbacks = NULL;
GList *nat_property_changed_callbacks = NULL;
guint active_interface_subscription = 0;
guint ipv4_added_subscription = 0;
guint ipv4_removed_subscription = 0;
// Whether the manager holds its own pelo_init(), so teardown ends exactly that one.
gboolean pelo_held = FALSE;
// The settings file the last init stopped at, for the host's status line.
const char *unread_settings = NULL;
// One evaluation for a burst of network events, and whether one of them
// switched the active device.
GSource *interface_evaluation = NULL;
gboolean interface_switched = FALSE;

// Callbacks must not unregister themselves while notified; the walk goes over
// a copy of the cells so that one which does cannot pull the list from under it.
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

const char *yes_or_no(gboolean value)
{
    return value ? YES : NO;
}

void upnp_manager_update_service(gboolean restart, gboolean reload)
{
    upnp_service_jobs_request_update(restart, reload);
}

void handle_interface_change(void)
{
    upnp_service_jobs_request_network();
}

void schedule_interface_evaluation(gboolean switched);

void on_ipv4_address_changed(int, const PeloIpv4Address *, gpointer)
{
    schedule_interface_evaluation(FALSE);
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
    schedule_interface_evaluation(TRUE);
}

gboolean on_interface_evaluation(gpointer)
{
    // Events that come while this runs are a burst of their own.
    g_clear_pointer(&interface_evaluation, g_source_unref);
    if (interface_switched) {
        interface_switched = FALSE;
        unsubscribe_ipv4_address_events();
        subscribe_ipv4_address_events();
    }
    handle_interface_change();
    return G_SOURCE_REMOVE;
}

// The events libpelo has queued are delivered in one dispatch; the state they
// lead to is evaluated once, in the next turn of the main loop.
void schedule_interface_evaluation(gboolean switched)
{
    interface_switched = interface_switched || switched;
    if (interface_evaluation != NULL)
        return;
    interface_evaluation = g_idle_source_new();
    g_source_set_priority(interface_evaluation, G_PRIORITY_DEFAULT);
    g_source_set_static_name(interface_evaluation, "upnp interface evaluation");
    g_source_set_callback(interface_evaluation, on_interface_evaluation, NULL, NULL);
    g_source_attach(interface_evaluation, g_main_context_get_thread_default());
}

void cancel_interface_evaluation(void)
{
    if (interface_evaluation != NULL)
        g_source_destroy(interface_evaluation);
    g_clear_pointer(&interface_evaluation, g_source_unref);
    interface_switched = FALSE;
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

void request_restart_if_nat_enabled(void)
{
    if (upnp_manager_nat_get_enabled())
        upnp_manager_update_service(TRUE, FALSE);
}

// A change the store could not write: what it was, and why.
void store_failed(GError **error, const char *what, const GError *cause)
{
    g_set_error(error, G_FILE_ERROR, cause->code, "Cannot store %s: %s", what, cause->message);
}

// value for id in the UPnP file; FALSE, with error naming what, when the file
// could not take it (the stored value then stays).
gboolean change_upnp_value(UpnpPropertyId id, const char *value, const char *what, GError **error)
{
    g_autoptr(GError) cause = NULL;
    if (upnp_storage_change_property_value(id, value, &cause))
        return TRUE;
    store_failed(error, what, cause);
    return FALSE;
}

// The same for values of the NAT file, all in one write.
gboolean change_nat_values(const UpnpNatStorageValue *values, guint count, const char *what,
                           GError **error)
{
    g_autoptr(GError) cause = NULL;
    if (upnp_nat_storage_change_property_values(values, count, &cause))
        return TRUE;
    store_failed(error, what, cause);
    return FALSE;
}

gboolean change_nat_value(UpnpNatPropertyId id, const char *value, const char *what, GError **error)
{
    const UpnpNatStorageValue one = {id, value};
    return change_nat_values(&one, 1, what, error);
}

gboolean nat_flag(UpnpNatPropertyId id)
{
    return g_strcmp0(upnp_nat_storage_get_property_value(id), YES) == 0;
}

enum ChangeVerdict { CHANGE_UNCHANGED, CHANGE_INVALID, CHANGE_FAILED, CHANGE_STORED };

// A NAT flag set to value, stored and announced, unless it already held it.
ChangeVerdict change_nat_flag(UpnpNatPropertyId id, gboolean value, const char *what,
                              GError **error)
{
    value = value ? TRUE : FALSE;
    if (value == nat_flag(id))
        return CHANGE_UNCHANGED;
    if (!change_nat_value(id, yes_or_no(value), what, error))
        return CHANGE_FAILED;
    notify(nat_property_changed_callbacks, id);
    return CHANGE_STORED;
}

// The stored port named which ("maxport", "minport"); 0, logged, when the
// stored text is no port.
guint read_port(UpnpNatPropertyId id, const char *which)
{
    const char *text = upnp_nat_storage_get_property_value(id);
    g_autoptr(GError) error = NULL;
    guint port = 0;
    if (!upnp_validate_utils_port(text, &port, &error))
        UPNP_LOG_WARNING("%s[UPnP] Failed to convert %s value from string to int: %s %s", which,
                         text != NULL ? text : "", error->message);
    return port;
}

// A port setter's value once checked: stored, announced and applied, unless
// it is the one in force.
gboolean commit_port(UpnpNatPropertyId id, guint port, guint current, const char *what,
                     GError **error)
{
    if (port == current)
        return TRUE;
    g_autofree gchar *text = g_strdup_printf("%u", port);
    if (!change_nat_value(id, text, what, error))
        return FALSE;
    notify(nat_property_changed_callbacks, id);
    request_restart_if_nat_enabled();
    return TRUE;
}

// Shared shape of the two address setters; the caller logs the refusal.
ChangeVerdict set_nat_address(UpnpNatPropertyId id, const char *address, const char *what,
                              GError **error)
{
    if (g_strcmp0(address, upnp_nat_storage_get_property_value(id)) == 0)
        return CHANGE_UNCHANGED;
    if (address == NULL || !upnp_validate_utils_ipv4_address(address))
        return CHANGE_INVALID;
    if (!change_nat_value(id, address, what, error))
        return CHANGE_FAILED;
    notify(nat_property_changed_callbacks, id);
    return CHANGE_STORED;
}

// A default name that came after the start is a change like a client's:
// stored, announced and applied.
void on_default_name(const char *name)
{
    upnp_manager_set_friendlyname(name);
}

} // namespace

// A mapping never outlives the daemon that made it: Active and the external
// address kept in the file from an earlier run, or left by a daemon that has
// stopped, failed or failed to start, no longer hold.
void upnp_manager_nat_forget_status(void)
{
    upnp_manager_nat_set_active(FALSE);
    upnp_manager_nat_set_externalipaddress("");
}

gboolean upnp_manager_init(void)
{
    unread_settings = NULL;
    if (!pelo_held) {
        if (pelo_init() != 0) {
            // The misspelling is the line's fixed wording, which log readers match.
            UPNP_LOG_ERROR("%s[UPnP] Failed to initilize libpelo, aborting");
            return FALSE;
        }
        pelo_held = TRUE;
    }
    upnp_default_name_set_sink(on_default_name);
    if (!upnp_storage_setup()) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to read UPnP config file");
        unread_settings = upnp_paths_upnp_config();
        return FALSE;
    }
    if (!upnp_nat_storage_setup()) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to read UPnP NAT config file");
        unread_settings = upnp_paths_nat_config();
        return FALSE;
    }
    upnp_manager_nat_forget_status();
    upnp_service_jobs_watch();
    if (active_interface_subscription == 0)
        subscribe_active_interface_changed();
    subscribe_ipv4_address_events();
    handle_interface_change();
    upnp_manager_update_service(TRUE, FALSE);
    return TRUE;
}

const char *upnp_manager_unread_settings(void)
{
    return unread_settings;
}

void upnp_manager_teardown(void)
{
    cancel_interface_evaluation();
    unsubscribe_ipv4_address_events();
    if (active_interface_subscription != 0) {
        pelo_device_switching_event_unsubscribe(active_interface_subscription);
        active_interface_subscription = 0;
    }
    // With no network events left to add to them, the jobs still due (those
    // of the legacy object's last writes among them) go out now.
    upnp_service_jobs_teardown();
    g_clear_pointer(&nat_property_changed_callbacks, g_list_free);
    g_clear_pointer(&property_changed_callbacks, g_list_free);
    upnp_storage_teardown();
    upnp_nat_storage_teardown();
    if (pelo_held) {
        pelo_deinit();
        pelo_held = FALSE;
    }
}

guint upnp_manager_settings_generation(void)
{
    return upnp_settings_generation();
}

gboolean upnp_manager_get_enabled(void)
{
    return g_strcmp0(upnp_storage_get_property_value(UPNP_PROPERTY_ENABLED), YES) == 0;
}

const char *upnp_manager_get_friendlyname(void)
{
    return upnp_storage_get_property_value(UPNP_PROPERTY_FRIENDLYNAME);
}

gboolean upnp_manager_set_enabled(gboolean enabled, GError **error)
{
    enabled = enabled ? TRUE : FALSE;
    if (enabled == upnp_manager_get_enabled())
        return TRUE;
    if (!change_upnp_value(UPNP_PROPERTY_ENABLED, yes_or_no(enabled), "whether UPnP is enabled",
                           error))
        return FALSE;
    notify(property_changed_callbacks, UPNP_PROPERTY_ENABLED);
    upnp_manager_update_service(TRUE, FALSE);
    return TRUE;
}

gboolean upnp_manager_set_friendlyname(const char *name, GError **error)
{
    g_return_val_if_fail(name != NULL, FALSE);

    if (g_strcmp0(upnp_manager_get_friendlyname(), name) == 0)
        return TRUE;
    if (!upnp_validate_utils_friendlyname(name)) {
        UPNP_LOG_WARNING("%s[UPnP] Friendlyname is invalid");
        return FALSE;
    }
    if (!change_upnp_value(UPNP_PROPERTY_FRIENDLYNAME, name, "the friendly name", error))
        return FALSE;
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
    return nat_flag(UPNP_NAT_PROPERTY_ENABLED);
}

gboolean upnp_manager_nat_get_active(void)
{
    return nat_flag(UPNP_NAT_PROPERTY_ACTIVE);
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
    return read_port(UPNP_NAT_PROPERTY_MAXPORT, "maxport");
}

guint upnp_manager_nat_get_minport(void)
{
    return read_port(UPNP_NAT_PROPERTY_MINPORT, "minport");
}

void upnp_manager_nat_get_portrange(guint *min_port, guint *max_port)
{
    g_return_if_fail(min_port != NULL && max_port != NULL);

    *min_port = upnp_manager_nat_get_minport();
    *max_port = upnp_manager_nat_get_maxport();
}

gboolean upnp_manager_nat_set_enabled(gboolean enabled, GError **error)
{
    ChangeVerdict verdict = change_nat_flag(UPNP_NAT_PROPERTY_ENABLED, enabled,
                                            "whether NAT traversal is enabled", error);
    if (verdict == CHANGE_STORED)
        upnp_manager_update_service(TRUE, FALSE);
    return verdict != CHANGE_FAILED;
}

// Active tells of the daemon's state, so its change restarts nothing.
gboolean upnp_manager_nat_set_active(gboolean active, GError **error)
{
    return change_nat_flag(UPNP_NAT_PROPERTY_ACTIVE, active, "whether NAT traversal is active",
                           error) != CHANGE_FAILED;
}

gboolean upnp_manager_nat_set_router(const char *router, GError **error)
{
    ChangeVerdict verdict = set_nat_address(UPNP_NAT_PROPERTY_ROUTER, router, "the router", error);
    if (verdict == CHANGE_INVALID)
        UPNP_LOG_WARNING("%s[UPnP] Router value is invalid");
    return verdict == CHANGE_UNCHANGED || verdict == CHANGE_STORED;
}

gboolean upnp_manager_nat_set_externalipaddress(const char *address, GError **error)
{
    ChangeVerdict verdict = set_nat_address(UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS, address,
                                            "the external IP address", error);
    if (verdict == CHANGE_INVALID)
        UPNP_LOG_WARNING("%s[UPnP] ExternalIPAddress value is invalid");
    return verdict == CHANGE_UNCHANGED || verdict == CHANGE_STORED;
}

gboolean upnp_manager_nat_set_maxport(guint max_port, GError **error)
{
    guint current_max = upnp_manager_nat_get_maxport();
    guint current_min = upnp_manager_nat_get_minport();
    if (!upnp_port_in_range(max_port)) {
        UPNP_LOG_WARNING("%s[UPnP] Maxport value is out of bounds, %d", (int)max_port);
        return FALSE;
    }
    if (max_port < current_min) {
        UPNP_LOG_WARNING("%s[UPnP] Maxport value is less than minport, %d < %d", (int)max_port,
                         (int)current_min);
        return FALSE;
    }
    return commit_port(UPNP_NAT_PROPERTY_MAXPORT, max_port, current_max, "the highest port", error);
}

gboolean upnp_manager_nat_set_minport(guint min_port, GError **error)
{
    guint current_min = upnp_manager_nat_get_minport();
    guint current_max = upnp_manager_nat_get_maxport();
    if (!upnp_port_in_range(min_port)) {
        UPNP_LOG_WARNING("%s[UPnP] Minport value is out of bounds, %d", (int)min_port);
        return FALSE;
    }
    if (min_port > current_max) {
        UPNP_LOG_WARNING("%s[UPnP] Minport value is greater than maxport, %d > %d", (int)min_port,
                         (int)current_max);
        return FALSE;
    }
    return commit_port(UPNP_NAT_PROPERTY_MINPORT, min_port, current_min, "the lowest port", error);
}

gboolean upnp_manager_nat_set_portrange(guint min_port, guint max_port, GError **error)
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
    if (!change_nat_values(range, G_N_ELEMENTS(range), "the port range", error))
        return FALSE;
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
