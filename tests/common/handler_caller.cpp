/*
 * Sends a method call across the private bus and turns what comes back into a HandlerReply. call()
 * parks the handler and its parameters in the target_ fields and sends the routing strings to the
 * forwarder; forward() runs the parked handler with the live invocation, and its answer travels
 * back to send(). call_server() uses send() directly, without the forwarder. describe_interface()
 * stands apart and renders introspection data as text.
 */
#include "handler_caller.h"

#include "test_support.h"

namespace test
{

namespace
{

constexpr const char *kForwardPath = "/test/Forward";
constexpr const char *kForwardInterface = "com.tesk.Test.Forward";
// GDBus checks incoming calls against this text, so its four strings must match the "(ssss)" built
// in call() and the "(&s&s&s&s)" read in forward().
constexpr const char *kForwardXml = "<node>"
                                    " <interface name='com.tesk.Test.Forward'>"
                                    "  <method name='Call'>"
                                    "   <arg name='sender' type='s' direction='in'/>"
                                    "   <arg name='path' type='s' direction='in'/>"
                                    "   <arg name='interface' type='s' direction='in'/>"
                                    "   <arg name='method' type='s' direction='in'/>"
                                    "  </method>"
                                    " </interface>"
                                    "</node>";
constexpr int kCallTimeoutMs = 5000;

// Lives on send()'s stack and is filled by on_reply(); once done is true, either result or error
// is set.
struct Pending {
    bool done = false;
    GVariant *result = nullptr;
    GError *error = nullptr;
};

void on_reply(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *pending = static_cast<Pending *>(data);
    pending->result =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &pending->error);
    pending->done = true;
}

HandlerReply reply_of(Pending &pending)
{
    HandlerReply reply;
    reply.sent = true;
    if (pending.error != nullptr) {
        // The name is read before the strip: for an error that GDBus has no mapping for, it is
        // parsed from the message prefix that the strip removes. An error with no D-Bus name at
        // all is marked "(local)", followed by its own message.
        g_autofree gchar *name = g_dbus_error_get_remote_error(pending.error);
        reply.error_name =
            name != nullptr ? name : "(local) " + std::string(pending.error->message);
        g_dbus_error_strip_remote_error(pending.error);
        reply.message = pending.error->message;
        g_clear_error(&pending.error);
    }
    if (pending.result != nullptr) {
        g_autofree gchar *text = g_variant_print(pending.result, TRUE);
        reply.body = text;
        g_clear_pointer(&pending.result, g_variant_unref);
    }
    return reply;
}

} // namespace

HandlerCaller::HandlerCaller(PrivateBus &bus)
{
    if (!bus.ok()) {
        error_ = bus.error();
        return;
    }
    // Both connections stay owned by the bus and are not released here, so the bus must outlive
    // this object; the destructor still uses server_.
    server_ = bus.client();
    client_ = bus.client();
    if (server_ == nullptr || client_ == nullptr) {
        error_ = bus.error();
        return;
    }
    node_ = g_dbus_node_info_new_for_xml(kForwardXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&HandlerCaller::forward, nullptr, nullptr, {}};
    g_autoptr(GError) error = nullptr;
    // GDBus keeps this object's address as user data until the destructor unregisters it, so the
    // object must not move.
    registration_ = g_dbus_connection_register_object(server_, kForwardPath, node_->interfaces[0],
                                                      &vtable, this, nullptr, &error);
    if (registration_ == 0)
        error_ = std::string("cannot register the forwarder: ") + error->message;
}

HandlerCaller::~HandlerCaller()
{
    if (registration_ != 0)
        g_dbus_connection_unregister_object(server_, registration_);
    g_clear_pointer(&node_, g_dbus_node_info_unref);
}

void HandlerCaller::forward(GDBusConnection *connection, const gchar *, const gchar *,
                            const gchar *, const gchar *, GVariant *parameters,
                            GDBusMethodInvocation *invocation, gpointer self)
{
    auto *caller = static_cast<HandlerCaller *>(self);
    // Reached when something calls the forwarder while call() is not running; without an answer
    // that caller would wait for its time-out.
    if (caller->target_ == nullptr || caller->target_parameters_ == nullptr) {
        g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                      "no call to forward");
        return;
    }
    const char *sender = nullptr;
    const char *path = nullptr;
    const char *interface = nullptr;
    const char *method = nullptr;
    g_variant_get(parameters, "(&s&s&s&s)", &sender, &path, &interface, &method);
    // The handler takes over the invocation and has to answer it; the parameters are only lent.
    caller->target_->method_call(connection, sender, path, interface, method,
                                 caller->target_parameters_, invocation, caller->target_data_);
}

HandlerReply HandlerCaller::send(const char *path, const char *interface, const char *method,
                                 GVariant *parameters)
{
    Pending pending;
    // Addressed to server_'s unique name, so the daemon routes the call back into this process.
    // The null reply type accepts any reply signature.
    g_dbus_connection_call(client_, g_dbus_connection_get_unique_name(server_), path, interface,
                           method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                           nullptr, on_reply, &pending);
    // The call's own time-out always ends it well within this wait; the
    // callback writes into pending, so returning earlier is not an option.
    if (!wait_until([&] { return pending.done; }, 2 * kCallTimeoutMs))
        g_error("no reply and no time-out from GDBus");
    return reply_of(pending);
}

HandlerReply HandlerCaller::call(const GDBusInterfaceVTable *vtable, gpointer user_data,
                                 const char *sender, const char *path, const char *interface,
                                 const char *method, const char *parameters)
{
    HandlerReply reply;
    g_autoptr(GError) error = nullptr;
    // Parsed first, so a mistake in the test's text yields sent == false and the parser's message
    // without touching the bus.
    g_autoptr(GVariant) inner = g_variant_parse(nullptr, parameters, nullptr, nullptr, &error);
    if (inner == nullptr) {
        reply.message = std::string("unparsable parameters: ") + error->message;
        return reply;
    }
    if (!ok()) {
        reply.message = error_;
        return reply;
    }
    // Set just for the span of send(): inner is released on return, so forward() must not find it
    // later.
    target_ = vtable;
    target_data_ = user_data;
    target_parameters_ = inner;
    reply = send(kForwardPath, kForwardInterface, "Call",
                 g_variant_new("(ssss)", sender, path, interface, method));
    target_ = nullptr;
    target_data_ = nullptr;
    target_parameters_ = nullptr;
    return reply;
}

HandlerReply HandlerCaller::call_server(const char *path, const char *interface, const char *method,
                                        GVariant *parameters)
{
    if (!ok()) {
        // Sinking the floating reference and dropping it frees the parameters, so they are
        // consumed although nothing was sent.
        if (parameters != nullptr)
            g_variant_unref(g_variant_ref_sink(parameters));
        HandlerReply reply;
        reply.message = error_;
        return reply;
    }
    return send(path, interface, method, parameters);
}

namespace
{

// Joins the arguments as "in u minport, in u maxport"; an empty direction, as used for signals,
// gives just "u minport".
std::string describe_args(GDBusArgInfo **args, const char *direction)
{
    std::string out;
    for (int i = 0; args != nullptr && args[i] != nullptr; i++) {
        if (!out.empty())
            out += ", ";
        if (direction[0] != '\0')
            out += std::string(direction) + " ";
        out += std::string(args[i]->signature) + " " + args[i]->name;
    }
    return out;
}

const char *access_text(GDBusPropertyInfoFlags flags)
{
    const bool read = flags & G_DBUS_PROPERTY_INFO_FLAGS_READABLE;
    const bool write = flags & G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE;
    return read && write ? "readwrite" : read ? "read" : write ? "write" : "none";
}

} // namespace

std::vector<std::string> describe_interface(const GDBusInterfaceInfo *info)
{
    std::vector<std::string> lines;
    for (int i = 0; info->methods != nullptr && info->methods[i] != nullptr; i++) {
        const GDBusMethodInfo *m = info->methods[i];
        std::string in = describe_args(m->in_args, "in");
        std::string out = describe_args(m->out_args, "out");
        // A comma goes only between two non-empty halves: "(in u a, out s b)", but "(out s b)"
        // without in arguments.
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
