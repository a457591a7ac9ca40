#pragma once

// libdrel: decides whether a D-Bus caller may perform an action: root and the
// process's own user always may; the UPnP daemon's user ("upnp") may call the
// internal object's SetActive and SetExternalIPAddress; anyone else as polkit
// says. Used by the common
// D-Bus layer, where each object holds one drel_init() from its set-up to its
// teardown. Keeps one private system-bus connection, opened by the first check
// that needs it, and a cache of callers' uids while initialised; a GError set
// belongs to the caller.

#include <gio/gio.h>

G_BEGIN_DECLS

typedef enum {
    DREL_CHECK_FLAGS_NONE = 0,
    // The call allowed interactive authorization: polkit may ask the caller's
    // authentication agent (a password prompt) before it answers, and is
    // given 25 s for it instead of the usual 5 s.
    DREL_CHECK_FLAGS_ALLOW_INTERACTION = 1 << 0,
} DrelCheckFlags;

// Errors of libdrel's own (other errors come from GIO and the bus).
#define DREL_ERROR (drel_error_quark())
typedef enum {
    // The caller's user already has as many checks waiting for polkit as one
    // user may: denied at once, without asking, so that one user's flood
    // cannot cost other users their answers.
    DREL_ERROR_BUSY = 1,
    // The caller left the bus before polkit was asked: there is nobody to
    // answer, and nothing was asked.
    DREL_ERROR_CALLER_GONE = 2,
} DrelError;
GQuark drel_error_quark(void);

// Reference-counted: every successful drel_init() is ended by one drel_release().
// Opens nothing: a bus that cannot be reached fails the checks, with the
// reason in their error. error stays for callers that may yet fail here.
gboolean drel_init(GError **error);
// sender: the caller's unique bus name. action: "<interface>.<method>", matched
// case-insensitively. Any error denies, with error set. Blocks until decided:
// the asynchronous check below, run to its end on a private main context (the
// caller's dispatches nothing meanwhile), never interactive, and trusting that
// the caller is on the system bus libdrel reaches (it has no call to compare
// buses by). A check still waiting its user's turn after three calls' time is
// given up.
gboolean drel_check_auth(const char *sender, const char *action, GError **error);
// The same decision without blocking; callback runs in the thread-default main
// context of this call, also when cancelled (then with G_IO_ERROR_CANCELLED).
// Fair between users: at most 16 checks of one user wait for polkit (more are
// denied with DREL_ERROR_BUSY), and at most 96 questions are out at once,
// asked for each user in turn. A question given up (its time passed, or
// cancelled) is withdrawn with polkit's CancelCheckAuthorization; once many
// were never answered, new ones go over a fresh connection, since the bus
// keeps a slot for each unanswered question until the asker goes. A check
// whose caller leaves the bus before it is asked ends with
// DREL_ERROR_CALLER_GONE.
// bus_guid: the GUID of the bus the caller is on (g_dbus_connection_get_guid()
// of the connection its call came in on), or NULL for the system bus. A caller
// on another bus than the one access control reaches is denied: its unique
// name would name someone else there.
void drel_check_auth_async(const char *sender, const char *bus_guid, const char *action,
                           DrelCheckFlags flags, GCancellable *cancellable,
                           GAsyncReadyCallback callback, gpointer user_data);
gboolean drel_check_auth_finish(GAsyncResult *result, GError **error);
void drel_release(void);

G_END_DECLS
