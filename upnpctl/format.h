#pragma once

// How upnpctl shows the service's properties: aligned lines for a person, JSON
// for scripts. Pure functions of the values read from the bus.

#include <glib.h>

#include <string>

namespace upnpctl
{

// The status of both interfaces from their GetAll dictionaries (a{sv}).
// A property missing from a dictionary shows as "unknown" or null.
std::string status_text(GVariant *upnp, GVariant *nat);
std::string status_json(GVariant *upnp, GVariant *nat);

// One monitor line for one changed property, without the line feed.
std::string change_text(const char *time, const char *interface, const char *property,
                        GVariant *value);
std::string change_json(const char *time, const char *interface, const char *property,
                        GVariant *value);

// text as a JSON string literal, quotes included.
std::string json_string(const char *text);

} // namespace upnpctl
