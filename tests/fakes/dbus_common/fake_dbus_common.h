#pragma once

// One stand-in for the common D-Bus layer and the two managers, for the tests
// of the D-Bus objects and of the modules that make the one synchronous call.
// Everything done to it goes into one timeline, a line per call, in order:
//   own_name <bus name> <index>           register <path> <interface> <index>
//   unregister <id> <index>               teardown <index>
//   check <sender> <interface>.<method>   emit <path> <index> <type> <body>
//   call <service> <path> <interface> <method> <parameters>
//   set_enabled(1), nat_set_router(10.0.0.1), ...   (every manager setter)
//   register_cb upnp, unregister_cb nat, ...        (change callbacks)
// and whatever a test adds with note(). Values are printed with their types.
//
// The layer's functions are in the fake-dbus-common library, the managers' in
// fake-managers, so that tests of the real managers can take the layer alone.

#include <gio/gio.h>

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "upnp_dbus_common.h"
#include "upnp_dbus_peer.h"
#include "upnp_types.h"

namespace fake_dbus
{

using Lines = std::vector<std::string>;

struct Registration {
    std::string path;
    GDBusInterfaceInfo *info; // a reference of our own
    const GDBusInterfaceVTable *vtable;
    gpointer user_data;
    UpnpDbusObjectIndex index;
    guint id;
};

// The layer's state and its scripted answers.
struct Common {
    gboolean own_name_result = TRUE; // FALSE runs the failure handler, as the layer does
    UpnpDbusConnectedHandler connected[UPNP_DBUS_OBJECT_COUNT] = {};
    UpnpDbusFailureHandler failure[UPNP_DBUS_OBJECT_COUNT] = {};
    UpnpDbusDisconnectedHandler disconnected[UPNP_DBUS_OBJECT_COUNT] = {};

    // Interface names whose registration is refused.
    std::set<std::string> refused_interfaces;
    // Live registrations, oldest first; ids count from 100.
    std::vector<Registration> registrations;
    guint next_id = 100;
    // When set, registrations are also made on this connection for real, so
    // GDBus itself can be called; the real ids are handed out then.
    GDBusConnection *serve = nullptr;
    gboolean unregister_result = TRUE;
    gboolean emit_result = TRUE;
    // Actions ("interface.method") that the access check refuses.
    std::set<std::string> denied;
    // The answer to every call (a reference of our own); NULL makes the
    // calls fail.
    GVariant *reply = nullptr;
    // The service that upnp_dbus_peer follows, and its appearance handler
    // while it does (a test may run it to make the service appear again).
    std::string peer_service;
    UpnpDbusPeerAppearedHandler peer_appeared = nullptr;
};

// A small model of the managers: setters store and notify the registered
// callbacks of a real change, and refuse what is scripted (or a single port
// that would cross the other one).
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
    // Setters (by the name in the timeline) whose value the settings file
    // cannot take: they fail as the real manager does then, with an error
    // "Cannot store <setter>: No space left on device".
    std::set<std::string> unstorable;
    std::vector<UpnpPropertyChangedCallback> upnp_callbacks;
    std::vector<UpnpPropertyChangedCallback> nat_callbacks;
};

Common &common();
Manager &manager();
Lines &events();
void note(const std::string &event);
// Drops the timeline, all state and all scripted answers.
void reset();
// Takes a reference (a floating value is sunk) to the synchronous calls' answer.
void set_reply(GVariant *reply);

// Views of the timeline: the lines of these kinds (first words), or all others.
Lines only(std::initializer_list<const char *> kinds);
Lines except(std::initializer_list<const char *> kinds);
// The lines of one kind without their first word.
Lines of_kind(const char *kind);
// The layer's object calls: own_name, register, unregister, emit, teardown.
Lines layer_calls();
// What the layer did not record: the managers' calls and the test's notes.
Lines manager_calls();

// Runs every registered callback of one list with these ids, as the managers do.
void notify_upnp(const std::vector<int> &ids);
void notify_nat(const std::vector<int> &ids);

} // namespace fake_dbus
