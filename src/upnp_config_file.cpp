#include "upnp_config_file.h"

#include <glib/gstdio.h>
#include <sys/stat.h>

#include "lumbo.h"
#include "upnp_limits.h"
#include "upnp_log.h"

gboolean upnp_config_file_read(const char *path, gchar **contents, gsize *length)
{
    GStatBuf st;
    if (g_stat(path, &st) != 0) {
        // The comma belongs to the line's fixed wording, which log readers match.
        UPNP_LOG_ERROR("%s[UPnP] Failed to get file information for, %s", path);
        return FALSE;
    }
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
