/*
 * Loads a settings file whole behind type and size checks, and turns a failed write's GLib error
 * code back into the text of an errno. The size is tested twice, on the file's metadata before
 * loading and on the byte count afterwards. The functions share no state and do not call each
 * other, so each can be used alone.
 */
#include "upnp_config_file.h"

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "lumbo.h"
#include "upnp_limits.h"
#include "upnp_log.h"

// Sets *contents and *length together, and only on TRUE; on FALSE both still hold what the caller
// put there.
gboolean upnp_config_file_read(const char *path, gchar **contents, gsize *length)
{
    GStatBuf st;
    if (g_stat(path, &st) != 0) {
        // The comma belongs to the line's fixed wording, which log readers match.
        UPNP_LOG_ERROR("%s[UPnP] Failed to get file information for, %s", path);
        return FALSE;
    }
    // A file of exactly the limit passes; one byte more is refused before anything is loaded.
    if (st.st_size > UPNP_STORAGE_MAX_FILE_SIZE) {
        UPNP_LOG_ERROR("%s[UPnP] UPnP config file is too large, %lld", (long long)st.st_size);
        return FALSE;
    }
    // Opening a pipe or device would block the host or never reach an end.
    if (!S_ISREG(st.st_mode)) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to open %s, %s", path, "Not a regular file");
        return FALSE;
    }
    g_autoptr(GError) error = NULL;
    g_autofree gchar *data = NULL;
    gsize read = 0;
    if (!g_file_get_contents(path, &data, &read, &error)) {
        UPNP_LOG_ERROR("%s[UPnP] Failed to open %s, %s", path, error->message);
        return FALSE;
    }
    // The file may have grown since it was examined.
    if (read > UPNP_STORAGE_MAX_FILE_SIZE) {
        UPNP_LOG_ERROR("%s[UPnP] UPnP config file is too large, %lld", (long long)read);
        return FALSE;
    }
    *contents = g_steal_pointer(&data);
    *length = read;
    return TRUE;
}

void upnp_config_file_remove_temporary_files(const char *path)
{
    g_autoptr(GError) error = NULL;
    if (!lumbo_remove_temporary_files(path, &error))
        UPNP_LOG_WARNING("%s[UPnP] Failed to remove temporary files of an interrupted write, %s",
                         error->message);
}

namespace
{

struct FileErrorCause {
    GFileError code;
    int errsv;
};

// The causes liblumbo reports, back to the errno g_file_error_from_errno()
// made them from.
const FileErrorCause FILE_ERROR_CAUSES[] = {
    {G_FILE_ERROR_NOSPC, ENOSPC},   {G_FILE_ERROR_ROFS, EROFS},
    {G_FILE_ERROR_IO, EIO},         {G_FILE_ERROR_ACCES, EACCES},
    {G_FILE_ERROR_PERM, EPERM},     {G_FILE_ERROR_NOENT, ENOENT},
    {G_FILE_ERROR_NOTDIR, ENOTDIR}, {G_FILE_ERROR_ISDIR, EISDIR},
    {G_FILE_ERROR_LOOP, ELOOP},     {G_FILE_ERROR_NAMETOOLONG, ENAMETOOLONG},
    {G_FILE_ERROR_NOMEM, ENOMEM},   {G_FILE_ERROR_MFILE, EMFILE},
    {G_FILE_ERROR_NFILE, ENFILE},   {G_FILE_ERROR_INVAL, EINVAL},
    {G_FILE_ERROR_EXIST, EEXIST},   {G_FILE_ERROR_TXTBSY, ETXTBSY},
    {G_FILE_ERROR_INTR, EINTR},     {G_FILE_ERROR_AGAIN, EAGAIN},
};

} // namespace

// The result is not the caller's to free. A text from g_strerror() stays valid, but error->message
// lives only as long as error, so use the result before freeing the error. Example:
// G_FILE_ERROR_ROFS finds EROFS in the table and gives the C library's text for it.
const char *upnp_config_file_write_reason(const GError *error)
{
    if (error->domain == G_FILE_ERROR) {
        for (const FileErrorCause &cause : FILE_ERROR_CAUSES) {
            if (cause.code == error->code)
                return g_strerror(cause.errsv);
        }
    }
    // Reached for another error domain and for file errors without a table row, such as
    // G_FILE_ERROR_FAILED.
    return error->message;
}
