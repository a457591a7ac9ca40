#pragma once

// Internal hooks of libdrel, for its own tests: a shorter wait and a count of
// the bus questions, to see the cache at work. Not exported from the shared
// library; tests link the internal static build of the same source.

#include <glib.h>

G_BEGIN_DECLS

// How long one question to the bus or to polkit may take (0: the built-in limit).
void drel_set_call_timeout(guint timeout_ms);
// The user granted the internal object's two actions (NULL: "upnp").
void drel_set_daemon_user(const char *name);
// How many times the bus has been asked for a caller's uid, ever (compare two readings).
guint drel_uid_questions(void);

G_END_DECLS
