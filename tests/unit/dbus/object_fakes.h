#pragma once

// Stand-ins for the common D-Bus layer and the managers, so that the objects'
// handlers can be driven and observed without a bus of their own.

#include <gio/gio.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_parts.h"
#include "upnp_dbus_common.h"
#include "upnp_types.h"

namespace object_fakes
{

using fake_parts::Registration;

struct Common {
    gboolean own_name_result = TRUE;
    std::string owned_name[UPNP_DBUS_OBJECT_COUNT];
    UpnpDbusConnectedHandler connected[UPNP_DBUS_OBJECT_COUNT] = {};
    UpnpDbusFailureHandler failure[UPNP_DBUS_OBJECT_COUNT] = {};
    UpnpDbusDisconnectedHandler disconnected[UPNP_DBUS_OBJECT_COUNT] = {};

    // Interfaces whose registration is refused.
    std::set<std::string> refused_interfaces;
    std::vector<Registration> registrations;
    gboolean emit_result = TRUE;
    // Each emitted body as g_variant_print() gives it, with its path.
    std::vector<std::string> signals;
    gboolean allow = TRUE;
    // "sender interface method" of every access check.
    std::vector<std::string> auth_checks;
    // own_name, register, unregister, emit and teardown calls, in order.
    std::vector<std::string> calls;
};

struct Manager {
    gboolean enabled = FALSE;
    std::optional<std::string> friendlyname;
    gboolean nat_enabled = FALSE;
    gboolean nat_active = FALSE;
    std::optional<std::string> router;
    std::optional<std::string> external_address;
    guint min_port = 0;
    guint max_port = 0;

    gboolean setter_result = TRUE;
    // Every setter call, e.g. "set_friendlyname(abc)", and callback (un)registration.
    std::vector<std::string> calls;
    std::vector<UpnpPropertyChangedCallback> upnp_callbacks;
    std::vector<UpnpPropertyChangedCallback> nat_callbacks;
};

Common &common();
Manager &manager();
// Drops all recorded state and scripted answers.
void reset();

// Runs every registered callback of one list with these ids.
void notify_upnp(const std::vector<int> &ids);
void notify_nat(const std::vector<int> &ids);

} // namespace object_fakes
