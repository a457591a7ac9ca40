#pragma once

// Property reads answered on GDBus's worker thread, as soon as they are read
// off the connection, with the reply the main loop last sent to the same read.
// Handing every read to the main loop and back costs the worker most of its
// time under many readers; answering there costs it a reply.
//
// A read is answered there only when all of these hold, and otherwise goes to
// the main loop as before:
// - the object's interfaces are registered on the connection (attach ...
//   close);
// - the main loop has answered the same Get (interface and property) since
//   the settings last changed: its reply is kept with the settings'
//   generation, and the generation has not moved since;
// - the caller has no other call on the connection still unanswered: a read
//   must not overtake the calls its caller sent before it. Every call handed
//   on is noted until its answer is written; a caller that sent a call asking
//   for no answer, or has more in flight than the bus lets a connection wait
//   for, leaves its reads to the main loop for good.
// Far more calls noted at once than the bus lets callers have in flight end
// the answering on that connection until it closes.
//
// Every function runs on the main loop's thread; the generation function is
// also called on GDBus's worker thread.

#include <gio/gio.h>

#include "upnp_dbus_common.h"

// Answers the object's reads on connection (its interfaces on path are
// registered from now on) while generation stays where it was when each
// reply was kept. Again on the same connection: answering resumes.
void upnp_dbus_reads_attach(UpnpDbusObjectIndex index, GDBusConnection *connection,
                            const char *path, UpnpDbusGeneration generation);
// The object's interfaces are going: no more answers, no kept replies. The
// calls in flight are still followed.
void upnp_dbus_reads_close(UpnpDbusObjectIndex index);
// The connection is going: nothing more is looked at on it.
void upnp_dbus_reads_detach(UpnpDbusObjectIndex index);

// TRUE when replies to reads are kept for the object, with the generation
// to keep the one about to be made with (taken before reading the value).
gboolean upnp_dbus_reads_generation(UpnpDbusObjectIndex index, guint *generation);
// The body of the reply the main loop sent to a Get of property_name.
void upnp_dbus_reads_keep(UpnpDbusObjectIndex index, const char *interface_name,
                          const char *property_name, guint generation, GVariant *body);
// Forgets every kept reply; once it returns, no read answered on the worker
// with an older value can still be queued behind what the caller sends next
// (a PropertiesChanged, say).
void upnp_dbus_reads_drop(UpnpDbusObjectIndex index);
// The main loop lets call go without an answer (its caller left).
void upnp_dbus_reads_forget(UpnpDbusObjectIndex index, GDBusMessage *call);
