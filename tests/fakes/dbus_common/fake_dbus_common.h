#pragma once

// A scripted stand-in for upnp_dbus_common_call_method_sync. Every call is
// recorded; it answers with a new reference to the scripted reply (NULL: the
// call fails).

#include <glib.h>

// Forgets the scripted reply and the recorded call.
void fake_dbus_common_reset(void);
// Takes a reference (a floating value is sunk); NULL makes calls fail.
void fake_dbus_common_set_reply(GVariant *reply);
guint fake_dbus_common_call_count(void);
// The last call's arguments, borrowed; NULL before any call.
const char *fake_dbus_common_last_service(void);
const char *fake_dbus_common_last_path(void);
const char *fake_dbus_common_last_interface(void);
const char *fake_dbus_common_last_method(void);
GVariant *fake_dbus_common_last_parameters(void);
