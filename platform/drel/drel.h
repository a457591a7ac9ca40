#pragma once

// libdrel: decides whether a D-Bus caller may perform an action.

#include <glib.h>

G_BEGIN_DECLS

// Reference-counted: every successful drel_init() is ended by one drel_release().
gboolean drel_init(GError **error);
// sender: the caller's unique bus name. action: "<interface>.<method>", matched
// case-insensitively. Any error denies, with error set.
gboolean drel_check_auth(const char *sender, const char *action, GError **error);
void drel_release(void);

G_END_DECLS
