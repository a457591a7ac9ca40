#pragma once

// How upnpctl shows the service's properties: aligned lines for a person, JSON
// for scripts. Pure functions of the values read from the bus; each returns a
// newly allocated text that the caller frees.

#include <glib.h>

// The status of both interfaces from their GetAll dictionaries (a{sv}), and
// the UPnP daemon's from its unit's (NULL: the service manager did not say).
// A property missing from a dictionary shows as "unknown" or null.
gchar *upnpctl_status_text(GVariant *upnp, GVariant *nat, GVariant *daemon);
gchar *upnpctl_status_json(GVariant *upnp, GVariant *nat, GVariant *daemon);

// One monitor line for one changed property, without the line feed.
gchar *upnpctl_change_text(const char *time, const char *interface, const char *property,
                           GVariant *value);
gchar *upnpctl_change_json(const char *time, const char *interface, const char *property,
                           GVariant *value);

// Appends text as a JSON string literal, quotes included.
void upnpctl_append_json_string(GString *out, const char *text);
