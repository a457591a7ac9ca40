#pragma once

// liblumbo: durable, atomic replacement of small files. Used by the two stores
// and the options-file writer, from the main-loop thread; every call blocks
// until the data is on storage. Keeps no state; a GError set on failure
// belongs to the caller.

#include <glib.h>
#include <sys/types.h>

G_BEGIN_DECLS

// Replaces path with contents (length -1: up to the terminating NUL), owned by
// uid:gid with the given mode, synced to storage. A reader sees either the old
// or the new file, never a mix. Missing parent directories are created (0755).
// On failure returns FALSE with a G_FILE_ERROR naming the path and the cause,
// and leaves the old file as it was; only when the final sync of the directory
// fails is the new file already in place, though perhaps not yet durable.
// While the write runs, the new contents sit in a temporary file of the same
// directory named ".<name>.lumbo-" and six letters or digits, which a process
// killed part-way leaves behind (see lumbo_remove_temporary_files).
gboolean lumbo_set_file_contents_with_sync_full(const char *path, const char *contents,
                                                gssize length, uid_t uid, gid_t gid, mode_t mode,
                                                GError **error);

// The same, but the new file is created as open(2) creates one: owned by the
// calling process (group as the directory dictates) with mode less the umask.
gboolean lumbo_set_file_contents_with_sync(const char *path, const char *contents, gssize length,
                                           mode_t mode, GError **error);

// Removes the temporary files that writes of path cut short by a crash left in
// its directory: regular files of exactly the temporary form above for path's
// name, and nothing else. A missing directory holds none. On failure returns
// FALSE with a G_FILE_ERROR; what could be removed is removed.
gboolean lumbo_remove_temporary_files(const char *path, GError **error);

G_END_DECLS
