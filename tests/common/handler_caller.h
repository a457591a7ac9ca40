#pragma once

// Runs an object's GDBus method-call handler with any sender, object path,
// interface, method and parameters, as GDBus itself never would (it dispatches
// only registered paths, interfaces, members and signatures), and returns the
// reply the handler sent.
//
// GDBus hands a handler an invocation only for a call that really arrived, so
// the call travels over a private bus to a forwarding object, which passes it
// on to the handler. The same two connections also carry real calls, to
// objects a test registers on server().

#include <gio/gio.h>

#include <string>
#include <vector>

#include "test_bus.h"

namespace test
{

struct HandlerReply {
    bool sent = false;      // false: no reply (no bus, or nothing came in time)
    std::string error_name; // empty for a success reply
    std::string message;
    std::string body; // g_variant_print with type annotations, of a success reply
};

class HandlerCaller
{
  public:
    // Uses two client connections of the bus: one serves, one calls.
    explicit HandlerCaller(PrivateBus &bus);
    ~HandlerCaller();
    HandlerCaller(const HandlerCaller &) = delete;
    HandlerCaller &operator=(const HandlerCaller &) = delete;

    bool ok() const
    {
        return registration_ != 0;
    }
    // Why ok() is false.
    const std::string &error() const
    {
        return error_;
    }
    // Serves the forwarder, and whatever a test registers on it.
    GDBusConnection *server() const
    {
        return server_;
    }
    GDBusConnection *client() const
    {
        return client_;
    }

    // The vtable's method handler, run with these arguments; parameters in
    // GVariant text, e.g. "('abc',)" or "()". The forwarding method declares no
    // reply arguments, so GDBus accepts only an empty success reply, which is
    // what every method of ours sends.
    HandlerReply call(const GDBusInterfaceVTable *vtable, gpointer user_data, const char *sender,
                      const char *path, const char *interface, const char *method,
                      const char *parameters = "()");
    // A real call from client() to server(); parameters (floating, or nullptr)
    // are consumed.
    HandlerReply call_server(const char *path, const char *interface, const char *method,
                             GVariant *parameters);

  private:
    static void forward(GDBusConnection *connection, const gchar *, const gchar *, const gchar *,
                        const gchar *, GVariant *parameters, GDBusMethodInvocation *invocation,
                        gpointer self);
    HandlerReply send(const char *path, const char *interface, const char *method,
                      GVariant *parameters);

    GDBusConnection *server_ = nullptr;
    GDBusConnection *client_ = nullptr;
    GDBusNodeInfo *node_ = nullptr;
    guint registration_ = 0;
    std::string error_;
    // The call being forwarded.
    const GDBusInterfaceVTable *target_ = nullptr;
    gpointer target_data_ = nullptr;
    GVariant *target_parameters_ = nullptr;
};

// One line per member, e.g. "method SetPortRange(in u minport, in u maxport)",
// "property PortRange (uu) read", "signal Changed()".
std::vector<std::string> describe_interface(const GDBusInterfaceInfo *info);

} // namespace test
