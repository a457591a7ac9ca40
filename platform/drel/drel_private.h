#pragma once

// Internal hooks of libdrel, for its own tests: a shorter wait and a count of
// the bus questions, to see the cache at work. libdrel is a static archive
// linked into the plug-in, which exports none of its calls; in that archive
// these hooks also have hidden visibility. The tests link the internal archive
// of the same source, where they are ordinary calls.

#include <glib.h>

G_BEGIN_DECLS

// How long one question to the bus or to polkit may take (0: the built-in limit).
void drel_set_call_timeout(guint timeout_ms);
// The user granted the internal object's two actions (NULL: "upnp").
void drel_set_daemon_user(const char *name);
// How many times the bus has been asked for a caller's uid, ever (compare two readings).
guint drel_uid_questions(void);
// The bounds of the waiting checks (0: the built-in ones): per user, and of
// the questions out at once; abandoned: questions given up on one connection
// before new ones move to a fresh one.
void drel_set_limits(guint per_user, guint questions_out, guint abandoned);
// How many times a fresh connection was opened, ever (compare two readings).
guint drel_connections_opened(void);

G_END_DECLS
