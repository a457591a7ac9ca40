#pragma once

// Internal hooks of libdrel, for its own tests: a shorter wait and a count of
// the bus questions, to see the cache at work. Not exported from the shared
// library; tests link the internal static build of the same source.

#include <glib.h>

G_BEGIN_DECLS

// How long one question to the bus or to polkit may take (0: the built-in limit).
void drel_set_call_timeout(guint timeout_ms);
// How many times the bus has been asked for a caller's uid, ever (compare two readings).
guint drel_uid_questions(void);
// The bounds of the waiting checks (0: the built-in ones): per user, and of
// the questions out at once; abandoned: questions given up on one connection
// before new ones move to a fresh one.
void drel_set_limits(guint per_user, guint questions_out, guint abandoned);
// How many times a fresh connection was opened, ever (compare two readings).
guint drel_connections_opened(void);

G_END_DECLS
