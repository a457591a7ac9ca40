#include "upnp_dbus_legacy_shared.h"

namespace
{

UpnpPropertyChangedCallback changed_of(const UpnpDbusLegacyObject *object)
{
    return upnp_dbus_object_change_callback(object->object, object->object->interfaces[0].store);
}

} // namespace

gboolean upnp_dbus_legacy_own_name(const UpnpDbusLegacyObject *object,
                                   UpnpDbusConnectedHandler connected,
                                   UpnpDbusDisconnectedHandler disconnected)
{
    const UpnpDbusObject *o = object->object;
    upnp_dbus_common_set_disconnected_handler(disconnected, o->index);
    if (upnp_dbus_common_own_name(connected, NULL, o->bus_name, o->index))
        return TRUE;
    UPNP_LOG_ERROR("%s[UPnP] Failed to setup dbus legacy");
    return FALSE;
}

void upnp_dbus_legacy_connected(const UpnpDbusLegacyObject *object, UpnpDbusLegacyRecord *record,
                                const char *bus_name, UpnpDbusReadyCallback ready_callback)
{
    const UpnpDbusObject *o = object->object;
    if (g_strcmp0(bus_name, o->bus_name) != 0) {
        UPNP_LOG_WARNING("%s[UPnP] Unknown interface name: %s", bus_name);
        return;
    }
    g_assert(record != NULL);

    g_autoptr(GError) error = NULL;
    record->node_info = g_dbus_node_info_new_for_xml(o->interfaces[0].introspection, &error);
    if (record->node_info == NULL) {
        UPNP_LOG_ERROR("%s[UPnP] Introspection data is null: %s", error->message);
        return;
    }
    record->registration_id =
        upnp_dbus_common_register_object(o->path, record->node_info->interfaces[0],
                                         upnp_dbus_object_vtable(o), record, NULL, o->index);
    if (record->registration_id == 0) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to register legacy object");
        return;
    }
    object->watch(changed_of(object));
    if (ready_callback != NULL)
        ready_callback(TRUE);
}

void upnp_dbus_legacy_went_down(const UpnpDbusLegacyObject *object, UpnpDbusLegacyRecord *record,
                                UpnpDbusReadyCallback ready_callback)
{
    object->unwatch(changed_of(object));
    record->registration_id = 0;
    g_clear_pointer(&record->node_info, g_dbus_node_info_unref);
    if (ready_callback != NULL)
        ready_callback(FALSE);
}

void upnp_dbus_legacy_unregister(const UpnpDbusLegacyObject *object, UpnpDbusLegacyRecord *record)
{
    object->unwatch(changed_of(object));
    if (record->registration_id != 0 &&
        !upnp_dbus_common_unregister_object(record->registration_id, object->object->index))
        UPNP_LOG_ERROR("%s[UPnP] Failed to unregister upnp dbus object");
    record->registration_id = 0;
    g_clear_pointer(&record->node_info, g_dbus_node_info_unref);
}

void upnp_dbus_legacy_release(const UpnpDbusLegacyObject *object, UpnpDbusLegacyRecord **record,
                              UpnpDbusReadyCallback *ready_callback)
{
    upnp_dbus_common_report_torn_down(ready_callback);
    upnp_dbus_common_teardown(object->object->index);
    g_clear_pointer(record, g_free);
}
