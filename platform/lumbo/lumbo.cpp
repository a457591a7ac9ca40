/*
 * Replaces a file by filling a temporary beside it, syncing that, renaming it over the target and
 * syncing the directory. Both public writers go through replace_file and differ only in whether
 * they pass an Owner. Helpers report failure through errno, which fail_with_errno turns into a
 * GError, so errno has to survive any cleanup in between. The removal function recognises
 * leftovers by the same prefix and suffix length that the writer builds names from, so the two
 * must change together.
 */
#include "lumbo.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const int PARENT_DIRECTORY_MODE = 0755;
const int TEMP_FILE_MODE = 0600;

// A leading dot and a marker of this library's own: no file a user keeps next
// to the target (such as "<name>.backup") has this form, so leftovers can be
// told apart from everything else in the directory.
const char TEMP_MARKER[] = ".lumbo-";
// The template g_mkstemp_full fills in; is_temp_name also takes the expected suffix length from
// it.
const char TEMP_RANDOM[] = "XXXXXX";

// Who owns the new file; without one it keeps what creating it gave.
struct Owner {
    uid_t uid;
    gid_t gid;
};

// Returns FALSE in every case, so that callers can return its result directly.
gboolean fail_with_errno(GError **error, int saved_errno, const char *what, const char *path)
{
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno), "Failed to %s '%s': %s",
                what, path, g_strerror(saved_errno));
    return FALSE;
}

gboolean write_all(int fd, const char *data, gsize length)
{
    while (length > 0) {
        // A write may take only part of the data, so the loop advances by what was accepted. The
        // cap keeps the request within what ssize_t can report back.
        ssize_t written = write(fd, data, MIN(length, (gsize)G_MAXSSIZE));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return FALSE;
        data += written;
        length -= (gsize)written;
    }
    return TRUE;
}

gboolean close_checked(int fd)
{
    // Linux releases the descriptor even when close() reports EINTR.
    return close(fd) == 0 || errno == EINTR;
}

// The owner comes first because fchown may clear set-id bits that fchmod then restores. fchmod
// ignores the umask, so mode applies exactly.
gboolean set_owner(int fd, const Owner *owner, mode_t mode)
{
    return owner == NULL || (fchown(fd, owner->uid, owner->gid) == 0 && fchmod(fd, mode) == 0);
}

// Writes the temporary file completely; on failure errno tells why and the
// descriptor is closed.
gboolean fill_temp_file(int fd, const char *contents, gsize length, const Owner *owner, mode_t mode)
{
    // The fsync comes last so that it covers owner, mode and data together.
    if (!set_owner(fd, owner, mode) || !write_all(fd, contents, length) || fsync(fd) != 0) {
        int saved_errno = errno;
        close(fd);
        errno = saved_errno;
        return FALSE;
    }
    return close_checked(fd);
}

gboolean sync_directory(const char *directory)
{
    // A rename changes the directory, so syncing the file alone would not make the new name
    // durable.
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return FALSE;
    gboolean synced = fsync(fd) == 0;
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return synced;
}

// ".<name>.lumbo-", the part of a temporary's name that its target fixes.
gchar *temp_prefix(const char *path)
{
    // For "/etc/a.conf" this gives ".a.conf.lumbo-".
    g_autofree gchar *name = g_path_get_basename(path);
    return g_strconcat(".", name, TEMP_MARKER, NULL);
}

gboolean is_temp_name(const char *name, const char *prefix)
{
    if (!g_str_has_prefix(name, prefix))
        return FALSE;
    const char *random = name + strlen(prefix);
    // With the prefix ".a.conf.lumbo-", "x7Kq2Z" after it passes, while "x7Kq2" is one character
    // short.
    if (strlen(random) != strlen(TEMP_RANDOM))
        return FALSE;
    for (const char *p = random; *p != '\0'; p++) {
        if (!g_ascii_isalnum(*p))
            return FALSE;
    }
    return TRUE;
}

// Removes one leftover; anything but a regular file is not ours.
gboolean remove_if_temp_file(const char *directory, const char *name, const char *prefix,
                             GError **error)
{
    if (!is_temp_name(name, prefix))
        return TRUE;
    g_autofree gchar *path = g_build_filename(directory, name, NULL);
    GStatBuf st;
    // lstat judges a symbolic link as the link itself, so one with a matching name is kept.
    if (g_lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return TRUE;
    // ENOENT means that someone else removed it first, which serves as well.
    if (g_unlink(path) == 0 || errno == ENOENT)
        return TRUE;
    // Only the first failure is reported, since a GError already set must not be overwritten.
    if (error != NULL && *error == NULL)
        fail_with_errno(error, errno, "remove", path);
    return FALSE;
}

gboolean replace_file(const char *path, const char *contents, gssize length, const Owner *owner,
                      mode_t mode, GError **error)
{
    g_return_val_if_fail(path != NULL && *path != '\0', FALSE);
    g_return_val_if_fail(contents != NULL || length == 0, FALSE);
    g_return_val_if_fail(error == NULL || *error == NULL, FALSE);

    // NULL contents get here only with length 0, which writes an empty file.
    gsize size = length < 0 ? strlen(contents) : (gsize)length;
    g_autofree gchar *directory = g_path_get_dirname(path);
    if (g_mkdir_with_parents(directory, PARENT_DIRECTORY_MODE) != 0)
        return fail_with_errno(error, errno, "create the directory of", path);

    g_autofree gchar *prefix = temp_prefix(path);
    g_autofree gchar *temp_name = g_strconcat(prefix, TEMP_RANDOM, NULL);
    // g_mkstemp_full rewrites the X's in place, so temp_path names the real file afterwards. It
    // shares the target's directory because rename cannot cross file systems.
    g_autofree gchar *temp_path = g_build_filename(directory, temp_name, NULL);
    // With an owner to set, nobody else may read the contents before it is set.
    int fd = g_mkstemp_full(temp_path, O_WRONLY | O_CLOEXEC, owner != NULL ? TEMP_FILE_MODE : mode);
    if (fd < 0)
        return fail_with_errno(error, errno, "create a temporary file for", path);
    if (!fill_temp_file(fd, contents != NULL ? contents : "", size, owner, mode)) {
        int saved_errno = errno;
        g_unlink(temp_path);
        return fail_with_errno(error, saved_errno, "write", path);
    }
    // The data is already synced, so a crash cannot leave the name on a half-written file.
    if (rename(temp_path, path) != 0) {
        int saved_errno = errno;
        g_unlink(temp_path);
        return fail_with_errno(error, saved_errno, "replace", path);
    }
    // The temporary has become the target by now, so there is nothing to unlink on failure.
    if (!sync_directory(directory))
        return fail_with_errno(error, errno, "sync the directory of", path);
    return TRUE;
}

} // namespace

gboolean lumbo_set_file_contents_with_sync_full(const char *path, const char *contents,
                                                gssize length, uid_t uid, gid_t gid, mode_t mode,
                                                GError **error)
{
    const Owner owner = {uid, gid};
    return replace_file(path, contents, length, &owner, mode, error);
}

gboolean lumbo_set_file_contents_with_sync(const char *path, const char *contents, gssize length,
                                           mode_t mode, GError **error)
{
    // Without an owner the umask applies: mode 0666 under umask 022 gives 0644.
    return replace_file(path, contents, length, NULL, mode, error);
}

// Must not run during a write of the same path: the live temporary matches too, and its rename
// would then fail.
gboolean lumbo_remove_temporary_files(const char *path, GError **error)
{
    g_return_val_if_fail(path != NULL && *path != '\0', FALSE);
    g_return_val_if_fail(error == NULL || *error == NULL, FALSE);

    g_autofree gchar *directory = g_path_get_dirname(path);
    g_autofree gchar *prefix = temp_prefix(path);
    g_autoptr(GError) open_error = NULL;
    g_autoptr(GDir) dir = g_dir_open(directory, 0, &open_error);
    if (dir == NULL && g_error_matches(open_error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
        return TRUE;
    if (dir == NULL) {
        g_propagate_error(error, g_steal_pointer(&open_error));
        return FALSE;
    }
    // One file that cannot be removed does not stop the others from being tried.
    gboolean removed_all = TRUE;
    while (const char *name = g_dir_read_name(dir)) {
        if (!remove_if_temp_file(directory, name, prefix, error))
            removed_all = FALSE;
    }
    return removed_all;
}
