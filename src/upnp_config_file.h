#pragma once

// What both stores share about their files: the bounded reader and the
// clean-up after writes that a crash cut short, called at their set-up, and
// the cause of a failed write in the words a caller is shown. Keeps nothing.

#include <glib.h>

// Reads path whole, once it is known to be a regular file of at most
// UPNP_STORAGE_MAX_FILE_SIZE bytes; logs why when it is not. The caller frees
// *contents.
gboolean upnp_config_file_read(const char *path, gchar **contents, gsize *length);
// Removes what writes of path cut short by a crash left in its directory; logs
// why when that fails.
void upnp_config_file_remove_temporary_files(const char *path);
// The cause of a failed write from liblumbo's G_FILE_ERROR in the C library's
// words ("No space left on device"); the whole message when it names none.
const char *upnp_config_file_write_reason(const GError *error);
