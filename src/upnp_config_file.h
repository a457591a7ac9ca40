#pragma once

// What both stores share about their files, called at their set-up: the bounded
// reader and the clean-up after writes that a crash cut short. Keeps nothing.

#include <glib.h>

// Reads path whole, once it is known to be a regular file of at most
// UPNP_STORAGE_MAX_FILE_SIZE bytes; logs why when it is not. The caller frees
// *contents.
gboolean upnp_config_file_read(const char *path, gchar **contents, gsize *length);
// Removes what writes of path cut short by a crash left in its directory; logs
// why when that fails.
void upnp_config_file_remove_temporary_files(const char *path);
