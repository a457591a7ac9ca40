/*
 * Implements the common D-Bus layer and both managers in memory, so a test can script answers and
 * read back what the objects did. State sits in function-local statics reached through common(),
 * manager() and events(). Name, registration, callback, teardown and setter calls are noted in the
 * timeline, while signals and access checks are kept in common(). A manager setter passes
 * accepted(), then a range check for ports, then store(), which notifies the callbacks. reset()
 * must run between tests, because this state lasts for the whole program.
 */
#include "legacy_fakes.h"

#include <algorithm>

#include "upnp_manager.h"

namespace legacy_fakes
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

std::vector<std::string> &events()
{
    static std::vector<std::string> instance;
    return instance;
}

void note(const std::string &event)
{
    events().push_back(event);
}

void reset()
{
    // Has to come before the assignments below, which drop the ids, the connection and the info
    // pointers needed to release each registration.
    for (Registration &r : common().registrations) {
        // Without a connection the ids were made up here, so GDBus has nothing to unregister.
        if (common().serve != nullptr)
            g_dbus_connection_unregister_object(common().serve, r.id);
        g_dbus_interface_info_unref(r.info);
    }
    // This also sets serve back to nullptr, so a test that wants real registrations has to set it
    // again after a reset.
    common() = Common();
    manager() = Manager();
    events().clear();
}

namespace
{

// Records the call; FALSE when the setter is scripted to refuse.
bool accepted(const std::string &setter, const std::string &argument)
{
    // Noted before the refusal is decided, so refused calls show up in the timeline too.
    note(setter + "(" + argument + ")");
    return manager().refused.count(setter) == 0;
}

// Stores a value and notifies one callback list, picked by nat. Turning enabled from FALSE to TRUE
// notifies once; setting TRUE again returns TRUE without a callback.
template <typename T> gboolean store(T &slot, const T &value, bool nat, int id)
{
    if (slot == value)
        return TRUE;
    // Stored before notifying, so a callback that calls a getter sees the new value.
    slot = value;
    if (nat)
        notify_nat({id});
    else
        notify_upnp({id});
    return TRUE;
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

} // namespace legacy_fakes

using namespace legacy_fakes;
using fake_parts::or_null;
using fake_parts::remove_callback;

// The common D-Bus layer.

void upnp_dbus_common_set_disconnected_handler(UpnpDbusDisconnectedHandler handler,
                                               UpnpDbusObjectIndex index)
{
    common().disconnected[index] = handler;
}

gboolean upnp_dbus_common_own_name(UpnpDbusConnectedHandler connected,
                                   UpnpDbusFailureHandler failure, const char *name,
                                   UpnpDbusObjectIndex index)
{
    // Only records the request: no handler runs here, so a test has to call the stored connected
    // or failure handler itself.
    note("own_name(" + std::string(name) + "," + std::to_string(index) + ")");
    common().owned_name[index] = name;
    common().connected[index] = connected;
    common().failure[index] = failure;
    return common().own_name_result;
}

guint upnp_dbus_common_register_object(const char *path, GDBusInterfaceInfo *info,
                                       const GDBusInterfaceVTable *vtable, gpointer user_data,
                                       GDestroyNotify, UpnpDbusObjectIndex index)
{
    note("register(" + std::string(path) + "," + std::to_string(index) + ")");
    if (common().refuse_registration)
        return 0;
    // Made-up ids start at 100 for an empty list, which keeps them apart from 0, the answer for a
    // failed registration.
    guint id = 100 + (guint)common().registrations.size();
    if (common().serve != nullptr) {
        // The real id replaces the made-up one. If GDBus refuses, 0 is passed on and nothing is
        // recorded.
        id = g_dbus_connection_register_object(common().serve, path, info, vtable, user_data,
                                               nullptr, nullptr);
        if (id == 0)
            return 0;
    }
    // The record holds its own reference to info, so it stays valid after the object drops its
    // own; unregistering or reset() releases it.
    common().registrations.push_back(
        {path, g_dbus_interface_info_ref(info), vtable, user_data, index, id});
    return id;
}

gboolean upnp_dbus_common_unregister_object(guint registration_id, UpnpDbusObjectIndex index)
{
    // Noted even for an unknown id, which otherwise changes nothing.
    note("unregister(" + std::to_string(registration_id) + "," + std::to_string(index) + ")");
    auto &list = common().registrations;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Registration &r) { return r.id == registration_id; });
    if (it != list.end()) {
        if (common().serve != nullptr)
            g_dbus_connection_unregister_object(common().serve, it->id);
        // The reference must be dropped before erase destroys the record that holds the pointer.
        g_dbus_interface_info_unref(it->info);
        list.erase(it);
    }
    // The scripted result does not affect the removal above: with FALSE the record is gone all the
    // same.
    return common().unregister_result;
}

gboolean upnp_dbus_common_emit_property_changed_signal(const char *path, GVariant *parameters,
                                                       UpnpDbusObjectIndex index)
{
    // Takes over a floating reference, so a freshly built variant is freed on return, while a
    // caller that already owns one keeps it.
    g_autoptr(GVariant) body = g_variant_ref_sink(parameters);
    // TRUE adds type annotations, so a wrong integer type shows: an unsigned 5 prints as "uint32
    // 5", a signed one as "5".
    g_autofree gchar *text = g_variant_print(body, TRUE);
    common().signals.push_back({path, index, text});
    return common().emit_result;
}

gboolean upnp_dbus_common_check_auth(const char *sender, const char *interface_name,
                                     const char *method_name)
{
    std::string action = std::string(interface_name) + "." + method_name;
    // A null sender is written as "(null)", since a std::string cannot be built from a null
    // pointer. Denied checks are recorded as well.
    common().auth_checks.push_back(std::string(sender != nullptr ? sender : "(null)") + " " +
                                   action);
    return common().denied.count(action) == 0;
}

// Decides at once, as the synchronous check does.
void upnp_dbus_common_check_auth_async(GDBusMethodInvocation *invocation, const char *sender,
                                       const char *interface_name, const char *method_name,
                                       GVariant *parameters, UpnpDbusAuthorizedHandler authorized,
                                       gpointer user_data, UpnpDbusObjectIndex)
{
    // Going through the synchronous check means the same denied set applies and the request lands
    // in auth_checks too.
    fake_parts::decide_now(upnp_dbus_common_check_auth(sender, interface_name, method_name),
                           invocation, interface_name, method_name, parameters, authorized,
                           user_data);
}

void upnp_dbus_common_teardown(UpnpDbusObjectIndex index)
{
    // Leaves the registrations in place, so a test can still see an object that was never
    // unregistered.
    note("teardown(" + std::to_string(index) + ")");
}

// The UPnP manager.

gboolean upnp_manager_get_enabled(void)
{
    return manager().enabled;
}

const char *upnp_manager_get_friendlyname(void)
{
    return or_null(manager().friendlyname);
}

gboolean upnp_manager_set_enabled(gboolean enabled)
{
    if (!accepted("set_enabled", std::to_string(enabled)))
        return FALSE;
    return store(manager().enabled, enabled, false, UPNP_PROPERTY_ENABLED);
}

gboolean upnp_manager_set_friendlyname(const char *name)
{
    // The name becomes a std::string here, so it must not be null.
    if (!accepted("set_friendlyname", name))
        return FALSE;
    // Wrapped in an optional because store() needs both arguments to have the same type.
    return store(manager().friendlyname, std::optional<std::string>(name), false,
                 UPNP_PROPERTY_FRIENDLYNAME);
}

void upnp_manager_register_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    note("register_cb");
    manager().upnp_callbacks.push_back(callback);
}

void upnp_manager_unregister_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    note("unregister_cb");
    remove_callback(manager().upnp_callbacks, callback);
}

// The NAT traversal manager.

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
    return or_null(manager().router);
}

const char *upnp_manager_nat_get_externalIPaddress(void)
{
    return or_null(manager().external_address);
}

guint upnp_manager_nat_get_maxport(void)
{
    return manager().max_port;
}

guint upnp_manager_nat_get_minport(void)
{
    return manager().min_port;
}

gboolean upnp_manager_nat_set_enabled(gboolean enabled)
{
    if (!accepted("nat_set_enabled", std::to_string(enabled)))
        return FALSE;
    // The true here sends the change to the NAT callbacks instead of the UPnP ones.
    return store(manager().nat_enabled, enabled, true, UPNP_NAT_PROPERTY_ENABLED);
}

gboolean upnp_manager_nat_set_active(gboolean active)
{
    if (!accepted("nat_set_active", std::to_string(active)))
        return FALSE;
    return store(manager().nat_active, active, true, UPNP_NAT_PROPERTY_ACTIVE);
}

gboolean upnp_manager_nat_set_router(const char *router)
{
    if (!accepted("nat_set_router", router))
        return FALSE;
    return store(manager().router, std::optional<std::string>(router), true,
                 UPNP_NAT_PROPERTY_ROUTER);
}

gboolean upnp_manager_nat_set_externalipaddress(const char *address)
{
    if (!accepted("nat_set_externalipaddress", address))
        return FALSE;
    return store(manager().external_address, std::optional<std::string>(address), true,
                 UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS);
}

gboolean upnp_manager_nat_set_maxport(guint max_port)
{
    if (!accepted("nat_set_maxport", std::to_string(max_port)))
        return FALSE;
    // Equal ports are allowed: with a minimum of 3000, 3000 is accepted and 2999 refused. The call
    // is already in the timeline by then.
    if (max_port < manager().min_port || max_port > 65535)
        return FALSE;
    return store(manager().max_port, max_port, true, UPNP_NAT_PROPERTY_MAXPORT);
}

gboolean upnp_manager_nat_set_minport(guint min_port)
{
    if (!accepted("nat_set_minport", std::to_string(min_port)))
        return FALSE;
    // Checked against the current maximum, so the order of calls matters: moving 3000-4000 to
    // 5000-6000 works only with the maximum set first, as 5000 lies above 4000.
    if (min_port < 1 || min_port > manager().max_port)
        return FALSE;
    return store(manager().min_port, min_port, true, UPNP_NAT_PROPERTY_MINPORT);
}

void upnp_manager_nat_register_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    note("nat_register_cb");
    manager().nat_callbacks.push_back(callback);
}

void upnp_manager_nat_unregister_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    note("nat_unregister_cb");
    remove_callback(manager().nat_callbacks, callback);
}
