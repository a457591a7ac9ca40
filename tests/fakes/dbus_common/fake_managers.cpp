// The managers' side of the fake: the getters read fake_dbus::manager(), the
// setters go into the timeline and then behave as the model says.

#include <algorithm>

#include "fake_dbus_common.h"
#include "upnp_manager.h"

namespace
{

using fake_dbus::manager;
using fake_dbus::note;

// Records the call; FALSE when the setter is scripted to refuse, or (with
// error set) when its value is scripted not to fit in the file.
bool accepted(const std::string &setter, const std::string &argument, GError **error)
{
    // Recorded before any decision, so refused calls show up in the timeline too.
    note(setter + "(" + argument + ")");
    // unstorable is looked at first and is the one case that fills error; a setter listed in
    // refused fails with error untouched. Either way the callers return before they change the
    // model.
    if (manager().unstorable.count(setter) != 0) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOSPC,
                    "Cannot store %s: No space left on device", setter.c_str());
        return false;
    }
    return manager().refused.count(setter) == 0;
}

// Stores value and tells the callbacks of a real change.
template <typename T> gboolean store(T &slot, const T &value, bool nat, int id)
{
    // Setting the current value succeeds silently: with max_port at 65535, setting 65535 again
    // returns TRUE and runs no callback.
    if (slot == value)
        return TRUE;
    // Stored before the callbacks run, so one that calls a getter already sees the new value.
    slot = value;
    if (nat)
        fake_dbus::notify_nat({id});
    else
        fake_dbus::notify_upnp({id});
    return TRUE;
}

const char *or_null(const std::optional<std::string> &value)
{
    // An absent value gives NULL, while an empty string stays "". The pointer leads into the
    // model's own string, so it is good only until that value changes or reset() runs.
    return value ? value->c_str() : nullptr;
}

void add_callback(std::vector<UpnpPropertyChangedCallback> &list,
                  UpnpPropertyChangedCallback callback, const char *which)
{
    note(std::string("register_cb ") + which);
    // Duplicates are not filtered: a callback registered twice runs twice per change.
    list.push_back(callback);
}

void remove_callback(std::vector<UpnpPropertyChangedCallback> &list,
                     UpnpPropertyChangedCallback callback, const char *which)
{
    note(std::string("unregister_cb ") + which);
    // Drops every copy of the callback, even if it was added more than once; an unknown one leaves
    // the list as it was.
    list.erase(std::remove(list.begin(), list.end(), callback), list.end());
}

} // namespace

// The UPnP manager.

// The tests set the fake's values directly: every read looks at them anew.
guint upnp_manager_settings_generation(void)
{
    static gint count = 0;
    // The add returns the value from before it, so calls give 0, 1, 2 and so on, and two reads in
    // a row never see the same generation. The count lives outside Manager, so reset() does not
    // restart it.
    return (guint)g_atomic_int_add(&count, 1);
}

gboolean upnp_manager_get_enabled(void)
{
    return manager().enabled;
}

const char *upnp_manager_get_friendlyname(void)
{
    return or_null(manager().friendlyname);
}

gboolean upnp_manager_set_enabled(gboolean enabled, GError **error)
{
    if (!accepted("set_enabled", std::to_string(enabled), error))
        return FALSE;
    return store(manager().enabled, enabled, false, UPNP_PROPERTY_ENABLED);
}

gboolean upnp_manager_set_friendlyname(const char *name, GError **error)
{
    // The name becomes a std::string for the timeline, so it must not be NULL.
    if (!accepted("set_friendlyname", name, error))
        return FALSE;
    // Wrapped in an optional because store deduces T from the slot and the value alike; a plain
    // string would not match the slot's type.
    return store(manager().friendlyname, std::optional<std::string>(name), false,
                 UPNP_PROPERTY_FRIENDLYNAME);
}

void upnp_manager_register_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    add_callback(manager().upnp_callbacks, callback, "upnp");
}

void upnp_manager_unregister_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    remove_callback(manager().upnp_callbacks, callback, "upnp");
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

void upnp_manager_nat_get_portrange(guint *min_port, guint *max_port)
{
    *min_port = manager().min_port;
    *max_port = manager().max_port;
}

gboolean upnp_manager_nat_set_enabled(gboolean enabled, GError **error)
{
    if (!accepted("nat_set_enabled", std::to_string(enabled), error))
        return FALSE;
    // The true picks nat_callbacks, so callbacks registered only with the UPnP manager hear
    // nothing of this.
    return store(manager().nat_enabled, enabled, true, UPNP_NAT_PROPERTY_ENABLED);
}

gboolean upnp_manager_nat_set_active(gboolean active, GError **error)
{
    if (!accepted("nat_set_active", std::to_string(active), error))
        return FALSE;
    return store(manager().nat_active, active, true, UPNP_NAT_PROPERTY_ACTIVE);
}

gboolean upnp_manager_nat_set_router(const char *router, GError **error)
{
    if (!accepted("nat_set_router", router, error))
        return FALSE;
    return store(manager().router, std::optional<std::string>(router), true,
                 UPNP_NAT_PROPERTY_ROUTER);
}

gboolean upnp_manager_nat_set_externalipaddress(const char *address, GError **error)
{
    if (!accepted("nat_set_externalipaddress", address, error))
        return FALSE;
    return store(manager().external_address, std::optional<std::string>(address), true,
                 UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS);
}

gboolean upnp_manager_nat_set_maxport(guint max_port, GError **error)
{
    if (!accepted("nat_set_maxport", std::to_string(max_port), error))
        return FALSE;
    // With min_port at 2000, 1999 is refused and 2000 is taken, so a range of one port is allowed.
    // The refused try is still in the timeline, and error stays unset.
    if (max_port < manager().min_port || max_port > 65535)
        return FALSE;
    return store(manager().max_port, max_port, true, UPNP_NAT_PROPERTY_MAXPORT);
}

gboolean upnp_manager_nat_set_minport(guint min_port, GError **error)
{
    if (!accepted("nat_set_minport", std::to_string(min_port), error))
        return FALSE;
    // Checked against the current maximum, so the order of single calls matters: to move 2000-3000
    // up to 4000-5000, the maximum has to go first, as 4000 is above 3000.
    if (min_port < 1 || min_port > manager().max_port)
        return FALSE;
    return store(manager().min_port, min_port, true, UPNP_NAT_PROPERTY_MINPORT);
}

// Takes the pair as it comes: the objects' tests check what reaches here.
gboolean upnp_manager_nat_set_portrange(guint min_port, guint max_port, GError **error)
{
    if (!accepted("nat_set_portrange", std::to_string(min_port) + "," + std::to_string(max_port),
                  error))
        return FALSE;
    // Written directly and not through store, so no callback runs, and a move from 2000-3000 to
    // 4000-5000 takes one call.
    manager().min_port = min_port;
    manager().max_port = max_port;
    return TRUE;
}

void upnp_manager_nat_register_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    add_callback(manager().nat_callbacks, callback, "nat");
}

void upnp_manager_nat_unregister_property_changed_callback(UpnpPropertyChangedCallback callback)
{
    // Touches the NAT list alone: the same function registered with the UPnP manager stays there.
    remove_callback(manager().nat_callbacks, callback, "nat");
}
