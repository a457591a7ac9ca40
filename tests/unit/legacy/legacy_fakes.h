#pragma once

// Stand-ins for the common D-Bus layer and the two managers, for driving the
// legacy objects' handlers and watching what they do.
//
// Everything the objects do to these fakes (and what the tests add with
// note()) goes into one timeline, so orders across both can be asserted.

#include <gio/gio.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_parts.h"
#include "upnp_dbus_common.h"
#include "upnp_types.h"

namespace legacy_fakes
{

using fake_parts::Registration;

struct Signal {
    std::string path;
    UpnpDbusObjectIndex index;
    std::string body; // g_variant_print with type annotations
};

struct Common {
    gboolean own_name_result = TRUE;
    std::string owned_name[UPNP_DBUS_OBJECT_COUNT];
    UpnpDbusConnectedHandler connected[UPNP_DBUS_OBJECT_COUNT] = {};
    UpnpDbusFailureHandler failure[UPNP_DBUS_OBJECT_COUNT] = {};
    UpnpDbusDisconnectedHandler disconnected[UPNP_DBUS_OBJECT_COUNT] = {};

    gboolean refuse_registration = FALSE;
    std::vector<Registration> registrations;
    // When set, registrations are also made on this connection for real, so
    // GDBus itself can be called; the real ids are handed out then.
    GDBusConnection *serve = nullptr;
    gboolean unregister_result = TRUE;

    gboolean emit_result = TRUE;
    std::vector<Signal> signals;

    // Actions ("interface.method") that the access check refuses.
    std::set<std::string> denied;
    // "sender interface.method" of every access check.
    std::vector<std::string> auth_checks;
};

// A small model of the managers: setters store, notify the registered
// callbacks of a real change, and refuse what is scripted (or a port range
// whose minimum would lie above its maximum).
struct Manager {
    gboolean enabled = FALSE;
    std::optional<std::string> friendlyname = "Lobby";

    gboolean nat_enabled = FALSE;
    gboolean nat_active = FALSE;
    std::optional<std::string> router = "192.168.1.1";
    std::optional<std::string> external_address = "";
    guint min_port = 1;
    guint max_port = 65535;

    // Setter names ("set_friendlyname", "nat_set_router", ...) that refuse.
    std::set<std::string> refused;
    std::vector<UpnpPropertyChangedCallback> upnp_callbacks;
    std::vector<UpnpPropertyChangedCallback> nat_callbacks;
};

Common &common();
Manager &manager();
// Every call made to the fakes, in order, e.g. "nat_set_minport(3000)",
// "register_cb", "unregister(7,2)", "teardown(2)".
std::vector<std::string> &events();
void note(const std::string &event);
// Drops all recorded state and scripted answers.
void reset();

// Runs every registered callback of one list with these ids.
void notify_upnp(const std::vector<int> &ids);
void notify_nat(const std::vector<int> &ids);

} // namespace legacy_fakes
