#include "legacy_bus.h"

#include <gtest/gtest.h>

#include <memory>

#include "test_bus.h"
#include "test_support.h"

namespace legacy_bus
{

namespace
{

constexpr const char *kForwardPath = "/test/Forward";
constexpr const char *kForwardInterface = "com.tesk.Test.Forward";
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

struct State {
    std::unique_ptr<test::PrivateBus> bus;
    GDBusConnection *server = nullptr;
    GDBusConnection *client = nullptr;
    GDBusNodeInfo *forward_node = nullptr;
    guint forward_id = 0;
    const GDBusInterfaceVTable *target = nullptr;
    std::string why;
    bool tried = false;
};

State &state()
{
    static State instance;
    return instance;
}

void forward(GDBusConnection *connection, const gchar *, const gchar *, const gchar *,
             const gchar *, GVariant *parameters, GDBusMethodInvocation *invocation, gpointer)
{
    const char *sender = nullptr;
    const char *path = nullptr;
    const char *interface = nullptr;
    const char *method = nullptr;
    g_variant_get(parameters, "(&s&s&s&s)", &sender, &path, &interface, &method);
    g_autoptr(GVariant) none = g_variant_ref_sink(g_variant_new("()"));
    state().target->method_call(connection, sender, path, interface, method, none, invocation,
                                nullptr);
}

void start()
{
    State &s = state();
    s.tried = true;
    s.bus = std::make_unique<test::PrivateBus>();
    if (!s.bus->ok()) {
        s.why = s.bus->error();
        return;
    }
    s.server = s.bus->client();
    s.client = s.bus->client();
    if (s.server == nullptr || s.client == nullptr) {
        s.why = s.bus->error();
        return;
    }
    s.forward_node = g_dbus_node_info_new_for_xml(kForwardXml, nullptr);
    static const GDBusInterfaceVTable vtable = {forward, nullptr, nullptr, {}};
    s.forward_id = g_dbus_connection_register_object(
        s.server, kForwardPath, s.forward_node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
}

// Stops the bus once all tests have run.
class BusEnvironment : public ::testing::Environment
{
  public:
    void TearDown() override
    {
        State &s = state();
        if (s.forward_id != 0)
            g_dbus_connection_unregister_object(s.server, s.forward_id);
        g_clear_pointer(&s.forward_node, g_dbus_node_info_unref);
        s.bus.reset();
    }
};

::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

} // namespace

bool available()
{
    if (!state().tried)
        start();
    return state().forward_id != 0;
}

const std::string &why()
{
    return state().why;
}

GDBusConnection *server()
{
    return available() ? state().server : nullptr;
}

GDBusConnection *client()
{
    return available() ? state().client : nullptr;
}

namespace
{

Reply send(const char *path, const char *interface, const char *method, GVariant *parameters)
{
    Reply reply;
    struct Pending {
        bool done = false;
        GVariant *result = nullptr;
        GError *error = nullptr;
    } pending;
    g_dbus_connection_call(
        state().client, g_dbus_connection_get_unique_name(state().server), path, interface, method,
        parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            auto *p = static_cast<Pending *>(data);
            p->result = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &p->error);
            p->done = true;
        },
        &pending);
    // The call's own 5 s time-out always ends it within this wait; the
    // callback writes into pending, so returning earlier is not an option.
    if (!test::wait_until([&] { return pending.done; }, 10000))
        g_error("no reply and no time-out from GDBus");

    reply.sent = true;
    if (pending.error != nullptr) {
        g_autofree gchar *name = g_dbus_error_get_remote_error(pending.error);
        reply.error_name = name != nullptr ? name : "(local)";
        g_dbus_error_strip_remote_error(pending.error);
        reply.message = pending.error->message;
        g_error_free(pending.error);
    }
    if (pending.result != nullptr) {
        g_autofree gchar *text = g_variant_print(pending.result, TRUE);
        reply.body = text;
        g_variant_unref(pending.result);
    }
    return reply;
}

} // namespace

Reply call_handler(const GDBusInterfaceVTable *vtable, const char *sender, const char *path,
                   const char *interface, const char *method)
{
    if (!available())
        return Reply();
    state().target = vtable;
    return send(kForwardPath, kForwardInterface, "Call",
                g_variant_new("(ssss)", sender, path, interface, method));
}

Reply call(const char *path, const char *interface, const char *method, GVariant *parameters)
{
    if (!available()) {
        if (parameters != nullptr)
            g_variant_unref(g_variant_ref_sink(parameters));
        return Reply();
    }
    return send(path, interface, method, parameters);
}

} // namespace legacy_bus
