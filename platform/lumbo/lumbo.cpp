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

gboolean fail_with_errno(GError **error, int saved_errno, const char *what, const char *path)
{
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno), "Failed to %s '%s': %s",
                what, path, g_strerror(saved_errno));
    return FALSE;
}

bool write_all(int fd, const char *data, gsize length)
{
    while (length > 0) {
        ssize_t written = write(fd, data, MIN(length, (gsize)G_MAXSSIZE));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        data += written;
        length -= (gsize)written;
    }
    return true;
}

bool close_checked(int fd)
{
    // Linux releases the descriptor even when close() reports EINTR.
    return close(fd) == 0 || errno == EINTR;
}

// Writes the temporary file completely; on failure errno tells why and the
// descriptor is closed.
bool fill_temp_file(int fd, const char *contents, gsize length, uid_t uid, gid_t gid, mode_t mode)
{
    if (fchown(fd, uid, gid) != 0 || fchmod(fd, mode) != 0 || !write_all(fd, contents, length) ||
        fsync(fd) != 0) {
        int saved_errno = errno;
        close(fd);
        errno = saved_errno;
        return false;
    }
    return close_checked(fd);
}

bool sync_directory(const char *directory)
{
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool synced = fsync(fd) == 0;
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return synced;
}

} // namespace

gboolean lumbo_set_file_contents_with_sync_full(const char *path, const char *contents,
                                                gssize length, uid_t uid, gid_t gid, mode_t mode,
                                                GError **error)
{
    g_return_val_if_fail(path != NULL && *path != '\0', FALSE);
    g_return_val_if_fail(contents != NULL || length == 0, FALSE);
    g_return_val_if_fail(error == NULL || *error == NULL, FALSE);

    gsize size = length < 0 ? strlen(contents) : (gsize)length;
    g_autofree gchar *directory = g_path_get_dirname(path);
    if (g_mkdir_with_parents(directory, PARENT_DIRECTORY_MODE) != 0)
        return fail_with_errno(error, errno, "create the directory of", path);

    g_autofree gchar *temp_path = g_strconcat(path, ".XXXXXX", NULL);
    int fd = g_mkstemp_full(temp_path, O_WRONLY | O_CLOEXEC, TEMP_FILE_MODE);
    if (fd < 0)
        return fail_with_errno(error, errno, "create a temporary file for", path);
    if (!fill_temp_file(fd, contents != NULL ? contents : "", size, uid, gid, mode)) {
        int saved_errno = errno;
        g_unlink(temp_path);
        return fail_with_errno(error, saved_errno, "write", path);
    }
    if (rename(temp_path, path) != 0) {
        int saved_errno = errno;
        g_unlink(temp_path);
        return fail_with_errno(error, saved_errno, "replace", path);
    }
    if (!sync_directory(directory))
        return fail_with_errno(error, errno, "sync the directory of", path);
    return TRUE;
}
