#pragma once

// liblumbo: durable, atomic replacement of small files.

#include <glib.h>
#include <sys/types.h>

G_BEGIN_DECLS

// Replaces path with contents (length -1: up to the terminating NUL), owned by
// uid:gid with the given mode, synced to storage. A reader sees either the old
// or the new file, never a mix. Missing parent directories are created (0755).
// On failure returns FALSE with a G_FILE_ERROR naming the path and the cause,
// and leaves the old file as it was; only when the final sync of the directory
// fails is the new file already in place, though perhaps not yet durable.
gboolean lumbo_set_file_contents_with_sync_full(const char *path, const char *contents,
                                                gssize length, uid_t uid, gid_t gid, mode_t mode,
                                                GError **error);

G_END_DECLS
