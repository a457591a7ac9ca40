/*
 * Stands in for the D-Bus layer with one process-wide state: a layer call that is recorded adds
 * its line to the event list, then acts on what the test scripted in common(). No bus is needed
 * unless serve is set. Failure, peer and authorization handlers run inside the call that triggers
 * them, while connected and disconnected handlers are just stored for a test to run. The state
 * outlives a single test, so reset() has to run between tests that must not see each other's
 * lines. The filters read the list back by the first word of each line.
 */
#include "fake_dbus_common.h"

#include <algorithm>

namespace fake_dbus
{

// Built on first use and kept until the process ends. reset() assigns over this same object, so a
// reference taken earlier stays good.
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

Lines &events()
{
    static Lines instance;
    return instance;
}

void note(const std::string &event)
{
    events().push_back(event);
}

void reset()
{
    // Registrations go first, while serve and the info pointers are still there: assigning a fresh
    // Common() below drops both without releasing anything.
    for (Registration &r : common().registrations) {
        if (common().serve != nullptr)
            g_dbus_connection_unregister_object(common().serve, r.id);
        g_dbus_interface_info_unref(r.info);
    }
    g_clear_pointer(&common().reply, g_variant_unref);
    common() = Common();
    manager() = Manager();
    events().clear();
}

void set_reply(GVariant *reply)
{
    g_clear_pointer(&common().reply, g_variant_unref);
    if (reply != nullptr)
        common().reply = g_variant_ref_sink(reply);
}

namespace
{

std::string kind_of(const std::string &line)
{
    // A line without a space is its own kind, because find gives npos and substr then takes
    // everything: "set_enabled(1)" has the kind "set_enabled(1)", argument included.
    return line.substr(0, line.find(' '));
}

bool is_one_of(const std::string &line, std::initializer_list<const char *> kinds)
{
    std::string kind = kind_of(line);
    // Whole words are compared, so "register" does not pick up "register_cb upnp".
    return std::any_of(kinds.begin(), kinds.end(), [&](const char *k) { return kind == k; });
}

std::string printed(GVariant *value)
{
    if (value == nullptr)
        return "none";
    g_autofree gchar *text = g_variant_print(value, TRUE);
    return text;
}

// The callbacks share one list, with the ids packed into its data pointers in the given order. It
// is freed after the last callback, so none may keep it; with no ids they get a NULL list.
void notify(const std::vector<UpnpPropertyChangedCallback> &callbacks, const std::vector<int> &ids)
{
    GList *list = nullptr;
    for (int id : ids)
        list = g_list_append(list, GINT_TO_POINTER(id));
    // A copy: a callback may change the registrations.
    std::vector<UpnpPropertyChangedCallback> copy = callbacks;
    for (UpnpPropertyChangedCallback cb : copy)
        cb(list);
    g_list_free(list);
}

std::string index_text(UpnpDbusObjectIndex index)
{
    return std::to_string((int)index);
}

} // namespace

Lines only(std::initializer_list<const char *> kinds)
{
    Lines out;
    for (const std::string &line : events())
        if (is_one_of(line, kinds))
            out.push_back(line);
    return out;
}

Lines except(std::initializer_list<const char *> kinds)
{
    Lines out;
    for (const std::string &line : events())
        if (!is_one_of(line, kinds))
            out.push_back(line);
    return out;
}

Lines of_kind(const char *kind)
{
    Lines out;
    for (const std::string &line : only({kind}))
        out.push_back(line.substr(line.find(' ') + 1));
    return out;
}

Lines layer_calls()
{
    return only({"own_name", "register", "unregister", "emit", "teardown"});
}

Lines manager_calls()
{
    // Works by exclusion: a new kind of layer line must be added here too, or it turns up among
    // the managers' calls.
    return except({"own_name", "register", "unregister", "emit", "teardown", "check", "call"});
}

void notify_upnp(const std::vector<int> &ids)
{
    notify(manager().upnp_callbacks, ids);
}

void notify_nat(const std::vector<int> &ids)
{
    notify(manager().nat_callbacks, ids);
}

} // namespace fake_dbus

using fake_dbus::common;
using fake_dbus::index_text;
using fake_dbus::note;
using fake_dbus::printed;
using fake_dbus::Registration;

void upnp_dbus_common_keep_reads(UpnpDbusGeneration, UpnpDbusObjectIndex) {}

void upnp_dbus_common_set_disconnected_handler(UpnpDbusDisconnectedHandler handler,
                                               UpnpDbusObjectIndex index)
{
    common().disconnected[index] = handler;
}

gboolean upnp_dbus_common_own_name(UpnpDbusConnectedHandler connected,
                                   UpnpDbusFailureHandler failure, const char *name,
                                   UpnpDbusObjectIndex index)
{
    note("own_name " + std::string(name) + " " + index_text(index));
    common().connected[index] = connected;
    common().failure[index] = failure;
    // The handlers are stored first, and failure runs before this function returns, so the caller
    // must be ready for it by then.
    if (!common().own_name_result && failure != nullptr)
        failure();
    return common().own_name_result;
}

guint upnp_dbus_common_register_object(const char *path, GDBusInterfaceInfo *info,
                                       const GDBusInterfaceVTable *vtable, gpointer user_data,
                                       GDestroyNotify, UpnpDbusObjectIndex index)
{
    note("register " + std::string(path) + " " + info->name + " " + index_text(index));
    // The attempt is already in the timeline here, but a refused one uses up no id and leaves no
    // registration.
    if (common().refused_interfaces.count(info->name) != 0)
        return 0;
    // Without serve the first two ids are 100 and 101. With it the counter still moves on, but the
    // id from GDBus replaces its value; 0 means failure in both cases.
    guint id = common().next_id++;
    if (common().serve != nullptr) {
        id = g_dbus_connection_register_object(common().serve, path, info, vtable, user_data,
                                               nullptr, nullptr);
        if (id == 0)
            return 0;
    }
    // The entry holds its own reference to info, given back on unregistering or in reset(). The
    // vtable and user_data are bare pointers and must outlive the entry.
    common().registrations.push_back(
        {path, g_dbus_interface_info_ref(info), vtable, user_data, index, id});
    return id;
}

gboolean upnp_dbus_common_unregister_object(guint registration_id, UpnpDbusObjectIndex index)
{
    note("unregister " + std::to_string(registration_id) + " " + index_text(index));
    auto &list = common().registrations;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Registration &r) { return r.id == registration_id; });
    // An unknown id removes nothing, yet its line is recorded and the scripted result is returned
    // all the same.
    if (it != list.end()) {
        if (common().serve != nullptr)
            g_dbus_connection_unregister_object(common().serve, it->id);
        g_dbus_interface_info_unref(it->info);
        list.erase(it);
    }
    return common().unregister_result;
}

gboolean upnp_dbus_common_emit_property_changed_signal(const char *path, GVariant *parameters,
                                                       UpnpDbusObjectIndex index)
{
    // Sinking takes over a floating value, so a body built right in the call's argument is freed
    // on return.
    g_autoptr(GVariant) body = g_variant_ref_sink(parameters);
    note("emit " + std::string(path) + " " + index_text(index) + " " +
         g_variant_get_type_string(body) + " " + printed(body));
    return common().emit_result;
}

GVariant *upnp_dbus_common_call_method_sync(const char *service, const char *path,
                                            const char *interface, const char *method,
                                            GVariant *parameters)
{
    g_autoptr(GVariant) args = parameters != nullptr ? g_variant_ref_sink(parameters) : nullptr;
    note("call " + std::string(service) + " " + path + " " + interface + " " + method + " " +
         printed(args));
    // The caller gets a reference of its own to release, so one scripted reply can answer many
    // calls.
    return common().reply != nullptr ? g_variant_ref(common().reply) : nullptr;
}

// The followed service is there at once and answers every call at once,
// with the scripted reply, as "call" lines of the timeline.
void upnp_dbus_peer_follow(const char *service, UpnpDbusPeerAppearedHandler appeared)
{
    common().peer_service = service;
    common().peer_appeared = appeared;
    // Comes last because the handler may make peer calls at once, and those read peer_service for
    // their lines.
    appeared();
}

void upnp_dbus_peer_call(const char *path, const char *interface, const char *method,
                         GVariant *parameters, UpnpDbusPeerReplyHandler reply, gpointer user_data)
{
    g_autoptr(GVariant) args = parameters != nullptr ? g_variant_ref_sink(parameters) : nullptr;
    note("call " + common().peer_service + " " + path + " " + interface + " " + method + " " +
         printed(args));
    // The reply is only lent: the handler gets the stored pointer, or NULL, without a new
    // reference.
    reply(common().reply, user_data);
}

void upnp_dbus_peer_stop(void)
{
    // peer_service is kept, so a later peer call is still recorded under that name.
    common().peer_appeared = nullptr;
}

gboolean upnp_dbus_common_check_auth(const char *sender, const char *interface_name,
                                     const char *method_name)
{
    std::string action = std::string(interface_name) + "." + method_name;
    note("check " + std::string(sender != nullptr ? sender : "(null)") + " " + action);
    // The key joins both names with a dot: "a.b.Iface" and "Get" are refused if denied holds
    // "a.b.Iface.Get".
    return common().denied.count(action) == 0;
}

// Decides at once: the call goes on, or is denied as the layer denies it.
void upnp_dbus_common_check_auth_async(GDBusMethodInvocation *invocation, const char *sender,
                                       const char *interface_name, const char *method_name,
                                       GVariant *parameters, UpnpDbusAuthorizedHandler authorized,
                                       gpointer user_data, UpnpDbusObjectIndex)
{
    // Goes through the synchronous check, so both forms leave the same "check" line, and it comes
    // before anything the authorized handler records.
    if (upnp_dbus_common_check_auth(sender, interface_name, method_name))
        authorized(invocation, interface_name, method_name, parameters, user_data);
    else
        g_dbus_method_invocation_return_error_literal(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "Operation not allowed");
}

void upnp_dbus_common_teardown(UpnpDbusObjectIndex index)
{
    // Only records the call: registrations stay listed until they are unregistered or reset()
    // runs.
    note("teardown " + index_text(index));
}
