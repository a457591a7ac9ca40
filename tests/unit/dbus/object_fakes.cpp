/*
 * Replaces the D-Bus layer and the UPnP manager at link level with functions that record their
 * calls and answer from scripted values. Two process-wide records hold it all: common() for the
 * bus side and manager() for the managers. A test scripts the answers, drives the object under
 * test, then reads the recorded calls, registrations and signals back. Nothing here runs a
 * connected handler or changes a manager property by itself, so the test has to do both. Since the
 * records outlive a test, reset() has to run between tests.
 */
#include "object_fakes.h"

#include "upnp_manager.h"

namespace object_fakes
{

Common &common()
{
    static Common instance;
    return instance;
}

Manager &manager()
{
    static Manager instance;
    return instance;
}

void reset()
{
    // The references taken at registration are dropped first, because the assignment below
    // discards the only pointers to them.
    for (Registration &r : common().registrations)
        g_dbus_interface_info_unref(r.info);
    common() = Common();
    manager() = Manager();
}

namespace
{

// The call is recorded even when setter_result is FALSE, and the property fields stay as they are.
// After set_enabled(TRUE), upnp_manager_get_enabled() still gives the scripted value.
gboolean record_setter(const std::string &call)
{
    manager().calls.push_back(call);
    return manager().setter_result;
}

} // namespace

void notify_upnp(const std::vector<int> &ids)
{
    fake_parts::notify(manager().upnp_callbacks, ids);
}

void notify_nat(const std::vector<int> &ids)
{
    fake_parts::notify(manager().nat_callbacks, ids);
}

} // namespace object_fakes

using object_fakes::common;
using object_fakes::manager;

void upnp_dbus_common_set_disconnected_handler(UpnpDbusDisconnectedHandler handler,
                                               UpnpDbusObjectIndex index)
{
    // The index goes unchecked into an array of UPNP_DBUS_OBJECT_COUNT entries, here and in
    // own_name, so it has to be below that count.
    common().disconnected[index] = handler;
}

gboolean upnp_dbus_common_own_name(UpnpDbusConnectedHandler connected,
                                   UpnpDbusFailureHandler failure, const char *name,
                                   UpnpDbusObjectIndex index)
{
    common().calls.push_back(std::string("own_name ") + name);
    common().owned_name[index] = name;
    common().connected[index] = connected;
    common().failure[index] = failure;
    // A scripted failure runs the handler before FALSE is returned, after the slots above are
    // filled. On success the connected handler is only stored, for the test to call through
    // common().connected.
    if (!common().own_name_result && failure != nullptr)
        failure();
    return common().own_name_result;
}

guint upnp_dbus_common_register_object(const char *path, GDBusInterfaceInfo *info,
                                       const GDBusInterfaceVTable *vtable, gpointer user_data,
                                       GDestroyNotify, UpnpDbusObjectIndex index)
{
    common().calls.push_back(std::string("register ") + info->name);
    // 0 is the value for a refused registration. The attempt is already in calls, but it uses up
    // no id and leaves no entry in registrations.
    if (common().refused_interfaces.count(info->name) != 0)
        return 0;
    // Ids run 100, 101, 102 and on for the whole process. reset() does not restart them, so a test
    // should compare with the recorded id, not with a fixed number.
    static guint next_id = 100;
    guint id = next_id++;
    // The record holds its own reference to the info, so it stays readable if the object frees its
    // introspection data; reset() gives it back.
    common().registrations.push_back(
        {path, g_dbus_interface_info_ref(info), vtable, user_data, index, id});
    return id;
}

gboolean upnp_dbus_common_unregister_object(guint registration_id, UpnpDbusObjectIndex index)
{
    // Only the call is noted, e.g. "unregister 100 0" for id 100 and index 0. The entry in
    // registrations remains until reset().
    common().calls.push_back("unregister " + std::to_string(registration_id) + " " +
                             std::to_string(index));
    return TRUE;
}

gboolean upnp_dbus_common_emit_property_changed_signal(const char *path, GVariant *parameters,
                                                       UpnpDbusObjectIndex index)
{
    // Takes over a floating body as a consuming call would, so the caller need not free it. It is
    // released on return, after its text has been stored.
    g_autoptr(GVariant) body = g_variant_ref_sink(parameters);
    // TRUE adds type annotations, so an empty string array prints as "@as []" and not as "[]".
    g_autofree gchar *text = g_variant_print(body, TRUE);
    common().calls.push_back("emit " + std::to_string(index));
    common().signals.push_back(std::string(path) + " " + g_variant_get_type_string(body) + " " +
                               text);
    return common().emit_result;
}

GVariant *upnp_dbus_common_call_method_sync(const char *, const char *, const char *, const char *,
                                            GVariant *parameters)
{
    // Sinking and then releasing frees a floating argument tuple that nobody else owns. The call
    // itself is not recorded, and the null result stands for a call that failed.
    if (parameters != nullptr)
        g_variant_unref(g_variant_ref_sink(parameters));
    return nullptr;
}

gboolean upnp_dbus_common_check_auth(const char *sender, const char *interface_name,
                                     const char *method_name)
{
    common().auth_checks.push_back(std::string(sender) + " " + interface_name + " " + method_name);
    return common().allow;
}

// Decides at once, as the synchronous check does.
void upnp_dbus_common_check_auth_async(GDBusMethodInvocation *invocation, const char *sender,
                                       const char *interface_name, const char *method_name,
                                       GVariant *parameters, UpnpDbusAuthorizedHandler authorized,
                                       gpointer user_data, UpnpDbusObjectIndex)
{
    // Goes through the synchronous fake, so both kinds of check end up in auth_checks and obey the
    // same allow switch.
    fake_parts::decide_now(upnp_dbus_common_check_auth(sender, interface_name, method_name),
                           invocation, interface_name, method_name, parameters, authorized,
                           user_data);
}

void upnp_dbus_common_teardown(UpnpDbusObjectIndex index)
{
    common().calls.push_back("teardown " + std::to_string(index));
}

gboolean upnp_manager_init(void)
{
    return TRUE;
}

void upnp_manager_teardown(void) {}

gboolean upnp_manager_get_enabled(void)
{
    return manager().enabled;
}

const char *upnp_manager_get_friendlyname(void)
{
    return fake_parts::or_null(manager().friendlyname);
}

gboolean upnp_manager_set_enabled(gboolean enabled)
{
    // A gboolean is an int, so TRUE is recorded as "set_enabled(1)" and FALSE as "set_enabled(0)".
    return object_fakes::record_setter("set_enabled(" + std::to_string(enabled) + ")");
}

gboolean upnp_manager_set_friendlyname(const char *name)
{
    // The name is appended to a std::string, so it must not be null; an empty one gives
    // "set_friendlyname()".
    return object_fakes::record_setter(std::string("set_friendlyname(") + name + ")");
}

void upnp_manager_register_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    manager().calls.push_back("register upnp callback");
    // Duplicates are kept, so a callback registered twice is listed twice.
    manager().upnp_callbacks.push_back(callback);
}

void upnp_manager_unregister_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    // Recorded before the removal, so the call shows up whether or not the callback was in the
    // list.
    manager().calls.push_back("unregister upnp callback");
    fake_parts::remove_callback(manager().upnp_callbacks, callback);
}

gboolean upnp_manager_nat_get_enabled(void)
{
    return manager().nat_enabled;
}

gboolean upnp_manager_nat_get_active(void)
{
    return manager().nat_active;
}

const char *upnp_manager_nat_get_router(void)
{
    return fake_parts::or_null(manager().router);
}

const char *upnp_manager_nat_get_externalIPaddress(void)
{
    return fake_parts::or_null(manager().external_address);
}

guint upnp_manager_nat_get_maxport(void)
{
    return manager().max_port;
}

guint upnp_manager_nat_get_minport(void)
{
    return manager().min_port;
}

// Both pointers are written without a check, so neither may be null.
void upnp_manager_nat_get_portrange(guint *min_port, guint *max_port)
{
    *min_port = manager().min_port;
    *max_port = manager().max_port;
}

gboolean upnp_manager_nat_set_enabled(gboolean enabled)
{
    return object_fakes::record_setter("nat_set_enabled(" + std::to_string(enabled) + ")");
}

gboolean upnp_manager_nat_set_active(gboolean active)
{
    return object_fakes::record_setter("nat_set_active(" + std::to_string(active) + ")");
}

gboolean upnp_manager_nat_set_router(const char *router)
{
    return object_fakes::record_setter(std::string("nat_set_router(") + router + ")");
}

gboolean upnp_manager_nat_set_externalipaddress(const char *address)
{
    return object_fakes::record_setter(std::string("nat_set_externalipaddress(") + address + ")");
}

gboolean upnp_manager_nat_set_maxport(guint max_port)
{
    return object_fakes::record_setter("nat_set_maxport(" + std::to_string(max_port) + ")");
}

gboolean upnp_manager_nat_set_minport(guint min_port)
{
    return object_fakes::record_setter("nat_set_minport(" + std::to_string(min_port) + ")");
}

gboolean upnp_manager_nat_set_portrange(guint min_port, guint max_port)
{
    // There is no space after the comma: 1024 and 2048 give "nat_set_portrange(1024,2048)".
    return object_fakes::record_setter("nat_set_portrange(" + std::to_string(min_port) + "," +
                                       std::to_string(max_port) + ")");
}

void upnp_manager_nat_register_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    manager().calls.push_back("register nat callback");
    manager().nat_callbacks.push_back(callback);
}

void upnp_manager_nat_unregister_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    manager().calls.push_back("unregister nat callback");
    fake_parts::remove_callback(manager().nat_callbacks, callback);
}
