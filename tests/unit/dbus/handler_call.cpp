/*
 * Runs a D-Bus method handler with a sender, path, interface and method of the test's choosing,
 * while giving it a real invocation to answer. The wanted values travel as string arguments of a
 * genuine call from one private-bus connection to another, where forward() unpacks them and calls
 * the handler under test. The handler's answer returns as the reply to that call and is turned
 * into plain text. A separate helper renders interface descriptions as lines that a test can
 * compare.
 */
#include "handler_call.h"

#include "test_support.h"

namespace test
{

namespace
{

constexpr const char *kForwardPath = "/test/Forward";
constexpr const char *kForwardInterface = "com.tesk.Test.Forward";
// The five string arguments must stay in step with the "(sssss)" packed in call() and the format
// unpacked in forward().
constexpr const char *kForwardXml = "<node>"
                                    " <interface name='com.tesk.Test.Forward'>"
                                    "  <method name='Call'>"
                                    "   <arg name='sender' type='s' direction='in'/>"
                                    "   <arg name='path' type='s' direction='in'/>"
                                    "   <arg name='interface' type='s' direction='in'/>"
                                    "   <arg name='method' type='s' direction='in'/>"
                                    "   <arg name='parameters' type='s' direction='in'/>"
                                    "  </method>"
                                    " </interface>"
                                    "</node>";

} // namespace

HandlerCaller::HandlerCaller(PrivateBus &bus)
{
    server_ = bus.client();
    client_ = bus.client();
    // With either connection missing nothing is registered, and call() relies on ok() to notice.
    if (server_ == nullptr || client_ == nullptr)
        return;
    node_ = g_dbus_node_info_new_for_xml(kForwardXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&HandlerCaller::forward, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(server_, kForwardPath, node_->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
}

HandlerCaller::~HandlerCaller()
{
    // Unregistering comes first because the registration holds this object as its user data.
    if (registration_ != 0)
        g_dbus_connection_unregister_object(server_, registration_);
    g_clear_pointer(&node_, g_dbus_node_info_unref);
}

// The sender, path and names that GDBus passes in belong to the carrying call and are ignored. The
// invocation still describes that carrying call, so a handler asking it for the sender would see
// client_'s bus name, not the chosen one.
void HandlerCaller::forward(GDBusConnection *connection, const gchar *, const gchar *,
                            const gchar *, const gchar *, GVariant *parameters,
                            GDBusMethodInvocation *invocation, gpointer self)
{
    auto *caller = static_cast<HandlerCaller *>(self);
    const char *sender = nullptr;
    const char *path = nullptr;
    const char *interface = nullptr;
    const char *method = nullptr;
    const char *text = nullptr;
    // The "&s" strings are borrowed from parameters and are not freed here.
    g_variant_get(parameters, "(&s&s&s&s&s)", &sender, &path, &interface, &method, &text);
    // Sent as text: D-Bus itself cannot carry an empty tuple.
    g_autoptr(GVariant) inner = g_variant_parse(nullptr, text, nullptr, nullptr, nullptr);
    // call() has already parsed the same text before sending it, so inner is a valid value here.
    // The handler must answer the invocation, or the caller waits until its time-out.
    caller->target_->method_call(connection, sender, path, interface, method, inner, invocation,
                                 caller->target_data_);
}

HandlerReply HandlerCaller::call(const GDBusInterfaceVTable *vtable, gpointer user_data,
                                 const char *sender, const char *path, const char *interface,
                                 const char *method, const char *parameters)
{
    // Passed through members because forward() receives only this object. One call runs at a time;
    // a nested one would overwrite the target.
    target_ = vtable;
    target_data_ = user_data;
    HandlerReply reply;
    g_autoptr(GVariant) inner = g_variant_parse(nullptr, parameters, nullptr, nullptr, nullptr);
    // Unparsable parameters or an unusable caller end here, before sent is set, so a test can tell
    // this from a handler's error.
    if (inner == nullptr || !ok())
        return reply;

    struct Pending {
        bool done = false;
        GVariant *result = nullptr;
        GError *error = nullptr;
    } pending;
    // Asynchronous because forward() is dispatched from the main context of this same process; a
    // blocking call would keep it from ever running. No reply type is given, so a reply of any
    // signature is accepted.
    g_dbus_connection_call(
        client_, g_dbus_connection_get_unique_name(server_), kForwardPath, kForwardInterface,
        "Call", g_variant_new("(sssss)", sender, path, interface, method, parameters), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            auto *p = static_cast<Pending *>(data);
            p->result = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &p->error);
            p->done = true;
        },
        &pending);
    // The call's own 5 s time-out always ends it well within this wait; the
    // callback writes into pending, so returning earlier is not an option.
    if (!wait_until([&] { return pending.done; }, 10000))
        g_error("no reply and no time-out from GDBus");

    // Set for error replies too: it says the call went out, not that it succeeded.
    reply.sent = true;
    if (pending.error != nullptr) {
        // Read before the prefix is stripped, since the name is taken from the message for
        // unregistered errors. "GDBus.Error:a.b.Failed: no" gives the name "a.b.Failed" and the
        // message "no". Errors without a remote name, such as the time-out, are marked "(local)".
        g_autofree gchar *name = g_dbus_error_get_remote_error(pending.error);
        reply.error_name =
            name != nullptr ? name : "(local) " + std::string(pending.error->message);
        g_dbus_error_strip_remote_error(pending.error);
        reply.message = pending.error->message;
        g_error_free(pending.error);
    }
    if (pending.result != nullptr) {
        // Printed without type annotations, so a uint32 5 and an int32 5 both read "(5,)". An
        // empty reply reads "()".
        g_autofree gchar *text = g_variant_print(pending.result, FALSE);
        reply.body = text;
        g_variant_unref(pending.result);
    }
    return reply;
}

namespace
{

// The array ends with NULL and may itself be NULL, which gives "". An empty direction still leaves
// its space, so a signal argument reads " s value".
std::string describe_args(GDBusArgInfo **args, const char *direction)
{
    std::string out;
    for (int i = 0; args != nullptr && args[i] != nullptr; i++) {
        if (!out.empty())
            out += ", ";
        out += std::string(direction) + " " + args[i]->signature + " " + args[i]->name;
    }
    return out;
}

const char *access_text(GDBusPropertyInfoFlags flags)
{
    // The flags are tested one by one, as a property may have both, either or neither.
    const bool read = flags & G_DBUS_PROPERTY_INFO_FLAGS_READABLE;
    const bool write = flags & G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE;
    return read && write ? "readwrite" : read ? "read" : write ? "write" : "none";
}

} // namespace

// Lists methods, then signals, then properties, each in the order of the info's arrays, so a
// changed order shows up in a comparison too. A method may read "method Get(in s key, out s
// value)".
std::vector<std::string> describe_interface(const GDBusInterfaceInfo *info)
{
    std::vector<std::string> lines;
    for (int i = 0; info->methods != nullptr && info->methods[i] != nullptr; i++) {
        const GDBusMethodInfo *m = info->methods[i];
        std::string in = describe_args(m->in_args, "in");
        std::string out = describe_args(m->out_args, "out");
        // The comma is needed only when both sides have arguments; otherwise the line would start
        // or end with a stray one.
        std::string sep = !in.empty() && !out.empty() ? ", " : "";
        lines.push_back("method " + std::string(m->name) + "(" + in + sep + out + ")");
    }
    for (int i = 0; info->signals != nullptr && info->signals[i] != nullptr; i++)
        lines.push_back("signal " + std::string(info->signals[i]->name) + "(" +
                        describe_args(info->signals[i]->args, "") + ")");
    for (int i = 0; info->properties != nullptr && info->properties[i] != nullptr; i++) {
        const GDBusPropertyInfo *p = info->properties[i];
        lines.push_back("property " + std::string(p->name) + " " + p->signature + " " +
                        access_text(p->flags));
    }
    return lines;
}

} // namespace test
