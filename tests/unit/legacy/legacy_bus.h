#pragma once

// One private dbus-daemon for the whole test program, with two connections of
// the test's own: "server" serves what is registered on it, "client" calls.
//
// GDBus hands a method handler its invocation only for a call that really
// arrived, so method handlers are driven through a forwarding object on the
// server: it passes any sender, path, interface and method on to the handler,
// which GDBus itself would never dispatch.

#include <gio/gio.h>

#include <string>

namespace legacy_bus
{

struct Reply {
    bool sent = false;      // false: no reply arrived in time
    std::string error_name; // empty for a success reply
    std::string message;
    std::string body; // g_variant_print (annotated) of a success reply
};

// False when the bus could not be started; why() says why.
bool available();
const std::string &why();
GDBusConnection *server();
GDBusConnection *client();

// The vtable's method handler, run with these arguments.
Reply call_handler(const GDBusInterfaceVTable *vtable, const char *sender, const char *path,
                   const char *interface, const char *method);
// A real call from the client to the server (parameters: floating or NULL).
Reply call(const char *path, const char *interface, const char *method, GVariant *parameters);

} // namespace legacy_bus
