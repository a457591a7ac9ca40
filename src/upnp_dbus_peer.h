#pragma once

// Another service on the system bus that the plug-in asks, followed without
// holding the main loop: the device-information service, for the default
// friendly name. One service at a time, over a private connection of the
// module's own (GIO's shared one would end the host when the bus restarts),
// opened again after a lost connection. Runs on the main-loop thread.

#include <gio/gio.h>

// Called once the connection is up (the service may be there already, or be
// started by a call) and again each time the service gets a new owner.
typedef void (*UpnpDbusPeerAppearedHandler)(void);
// The reply to one call, or NULL when it failed (logged); borrowed.
typedef void (*UpnpDbusPeerReplyHandler)(GVariant *reply, gpointer user_data);

// Starts following service; appeared runs from the main loop, never from here.
void upnp_dbus_peer_follow(const char *service, UpnpDbusPeerAppearedHandler appeared);
// One call to the followed service (at most the common layer's 30 s); reply
// runs from the main loop, unless the follow has ended by then. Consumes
// parameters. Without a connection, reply gets NULL at once.
void upnp_dbus_peer_call(const char *path, const char *interface, const char *method,
                         GVariant *parameters, UpnpDbusPeerReplyHandler reply, gpointer user_data);
// Ends the follow: the connection is closed and no handler runs any more.
void upnp_dbus_peer_stop(void);
