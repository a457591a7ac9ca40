#pragma once

// Runs an object's GDBus method-call handler with any object path, interface,
// method and parameters, as GDBus itself never would (it dispatches only
// registered paths, interfaces, members and signatures), and returns the
// reply the handler sent back over a private bus.

#include <gio/gio.h>

#include <string>
#include <vector>

#include "test_bus.h"

namespace test
{

struct HandlerReply {
    bool sent = false;      // FALSE: no reply arrived in time
    std::string error_name; // empty for a success reply
    std::string message;
    std::string body; // g_variant_print of a success reply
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
    // parameters: GVariant text, e.g. "('abc',)" or "()".
    HandlerReply call(const GDBusInterfaceVTable *vtable, gpointer user_data, const char *sender,
                      const char *path, const char *interface, const char *method,
                      const char *parameters);

  private:
    static void forward(GDBusConnection *connection, const gchar *, const gchar *, const gchar *,
                        const gchar *, GVariant *parameters, GDBusMethodInvocation *invocation,
                        gpointer self);

    GDBusConnection *server_ = nullptr;
    GDBusConnection *client_ = nullptr;
    GDBusNodeInfo *node_ = nullptr;
    guint registration_ = 0;
    const GDBusInterfaceVTable *target_ = nullptr;
    gpointer target_data_ = nullptr;
};

// One line per member, e.g. "method SetPortRange(in u minport, in u maxport)",
// "property PortRange (uu) read", "signal Changed()".
std::vector<std::string> describe_interface(const GDBusInterfaceInfo *info);

} // namespace test
