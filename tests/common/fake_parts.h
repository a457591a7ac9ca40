#pragma once

// Pieces that the stand-ins of the common D-Bus layer and the managers share:
// the record of one object registration and the lists of change callbacks.
// What the stand-ins do with them differs on purpose and stays with each.

#include <gio/gio.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "upnp_dbus_common.h"
#include "upnp_types.h"

namespace fake_parts
{

struct Registration {
    std::string path;
    GDBusInterfaceInfo *info; // a reference of our own
    const GDBusInterfaceVTable *vtable;
    gpointer user_data;
    UpnpDbusObjectIndex index;
    guint id;
};

using Callbacks = std::vector<UpnpPropertyChangedCallback>;

// Runs every callback with one list of these ids, as the managers do.
inline void notify(const Callbacks &callbacks, const std::vector<int> &ids)
{
    GList *list = nullptr;
    for (int id : ids)
        list = g_list_append(list, GINT_TO_POINTER(id));
    // A copy: a callback may change the registrations.
    Callbacks copy = callbacks;
    for (UpnpPropertyChangedCallback cb : copy)
        cb(list);
    g_list_free(list);
}

// The asynchronous access check's outcome, given at once: the call goes on,
// or is denied as the common layer denies it.
inline void decide_now(gboolean allowed, GDBusMethodInvocation *invocation,
                       const char *interface_name, const char *method_name, GVariant *parameters,
                       UpnpDbusAuthorizedHandler authorized, gpointer user_data)
{
    if (allowed)
        authorized(invocation, interface_name, method_name, parameters, user_data);
    else
        g_dbus_method_invocation_return_error_literal(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "Operation not allowed");
}

inline void remove_callback(Callbacks &list, UpnpPropertyChangedCallback cb)
{
    list.erase(std::remove(list.begin(), list.end(), cb), list.end());
}

// A getter's borrowed text: NULL for a value the manager does not have.
inline const char *or_null(const std::optional<std::string> &value)
{
    return value ? value->c_str() : nullptr;
}

} // namespace fake_parts
