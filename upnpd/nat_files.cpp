#include "nat_files.h"

#include "log.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <errno.h>

namespace
{

const char PERMANENT_FILE[] = "nat-permanent-mappings";
const gsize MAX_FILE_SIZE = 64 * 1024;

// NULL when the daemon runs without a runtime directory (not from its unit).
gchar *runtime_path(void)
{
    const char *dir = g_getenv("RUNTIME_DIRECTORY");
    if (dir == NULL || *dir == '\0')
        return NULL;
    // systemd lists several directories separated by colons; ours is the first.
    g_auto(GStrv) dirs = g_strsplit(dir, ":", 2);
    return g_build_filename(dirs[0], UPNPD_NAT_MAPPINGS_FILE, NULL);
}

// Replaces the file as a whole, so a reader never sees half of it.
void write_file(const char *path, GKeyFile *file, int mode)
{
    gsize length = 0;
    g_autofree gchar *data = g_key_file_to_data(file, &length, NULL);
    g_autoptr(GError) error = NULL;
    // The unit's umask would narrow the mode given at creation.
    if (!g_file_set_contents_full(path, data, (gssize)length, G_FILE_SET_CONTENTS_CONSISTENT, mode,
                                  &error) ||
        g_chmod(path, mode) != 0) {
        upnpd_log(LOG_WARNING, "NAT traversal: cannot write %s: %s", path,
                  error != NULL ? error->message : g_strerror(errno));
    }
}

void remove_file(const char *path)
{
    if (g_unlink(path) != 0 && errno != ENOENT)
        upnpd_log(LOG_WARNING, "NAT traversal: cannot remove %s: %s", path, g_strerror(errno));
}

gboolean read_port(GKeyFile *file, const char *group, const char *key, guint *port)
{
    g_autofree gchar *text = g_key_file_get_string(file, group, key, NULL);
    guint64 value = 0;
    if (text == NULL || !g_ascii_string_to_unsigned(text, 10, 1, 65535, &value, NULL))
        return FALSE;
    *port = (guint)value;
    return TRUE;
}

UpnpdPermanentMapping *read_permanent(GKeyFile *file, const char *group)
{
    g_autofree gchar *protocol = g_key_file_get_string(file, group, "Protocol", NULL);
    g_autofree gchar *client = g_key_file_get_string(file, group, "InternalClient", NULL);
    guint external = 0, internal = 0;
    if ((g_strcmp0(protocol, "TCP") != 0 && g_strcmp0(protocol, "UDP") != 0) || client == NULL ||
        !g_hostname_is_ip_address(client) || !read_port(file, group, "ExternalPort", &external) ||
        !read_port(file, group, "InternalPort", &internal))
        return NULL;
    UpnpdPermanentMapping *mapping = g_new0(UpnpdPermanentMapping, 1);
    mapping->protocol = g_steal_pointer(&protocol);
    mapping->external_port = external;
    mapping->internal_client = g_steal_pointer(&client);
    mapping->internal_port = internal;
    return mapping;
}

} // namespace

void upnpd_permanent_mapping_free(UpnpdPermanentMapping *mapping)
{
    if (mapping == NULL)
        return;
    g_free(mapping->protocol);
    g_free(mapping->internal_client);
    g_free(mapping);
}

GPtrArray *upnpd_nat_files_load_permanent(const char *state_dir)
{
    GPtrArray *mappings =
        g_ptr_array_new_with_free_func((GDestroyNotify)upnpd_permanent_mapping_free);
    g_autofree gchar *path = g_build_filename(state_dir, PERMANENT_FILE, NULL);
    g_autofree gchar *data = NULL;
    gsize length = 0;
    if (!g_file_get_contents(path, &data, &length, NULL) || length > MAX_FILE_SIZE)
        return mappings;
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_data(file, data, length, G_KEY_FILE_NONE, NULL))
        return mappings;
    g_auto(GStrv) groups = g_key_file_get_groups(file, NULL);
    for (gchar **group = groups; *group != NULL; group++) {
        UpnpdPermanentMapping *mapping = read_permanent(file, *group);
        if (mapping != NULL)
            g_ptr_array_add(mappings, mapping);
    }
    return mappings;
}

void upnpd_nat_files_save_permanent(const char *state_dir, GPtrArray *mappings)
{
    g_autofree gchar *path = g_build_filename(state_dir, PERMANENT_FILE, NULL);
    if (mappings == NULL || mappings->len == 0) {
        remove_file(path);
        return;
    }
    g_autoptr(GKeyFile) file = g_key_file_new();
    for (guint i = 0; i < mappings->len; i++) {
        const UpnpdPermanentMapping *mapping =
            static_cast<const UpnpdPermanentMapping *>(mappings->pdata[i]);
        g_autofree gchar *group =
            g_strdup_printf("Mapping %s %u", mapping->protocol, mapping->external_port);
        g_key_file_set_string(file, group, "Protocol", mapping->protocol);
        g_key_file_set_uint64(file, group, "ExternalPort", mapping->external_port);
        g_key_file_set_string(file, group, "InternalClient", mapping->internal_client);
        g_key_file_set_uint64(file, group, "InternalPort", mapping->internal_port);
    }
    write_file(path, file, 0600);
}

void upnpd_nat_files_publish(const UpnpdPublishedMapping *mappings, guint count)
{
    g_autofree gchar *path = runtime_path();
    if (path == NULL)
        return;
    if (count == 0) {
        remove_file(path);
        return;
    }
    g_autoptr(GKeyFile) file = g_key_file_new();
    for (guint i = 0; i < count; i++) {
        g_autofree gchar *group = g_strdup_printf("Mapping %s", mappings[i].name);
        g_key_file_set_string(file, group, "Protocol", mappings[i].protocol);
        g_key_file_set_uint64(file, group, "InternalPort", mappings[i].internal_port);
        g_key_file_set_uint64(file, group, "ExternalPort", mappings[i].external_port);
        g_key_file_set_uint64(file, group, "Lease", mappings[i].lease);
        g_key_file_set_int64(file, group, "Renewed", mappings[i].renewed);
    }
    // The operator's client reads it as any user; it names only ports.
    write_file(path, file, 0644);
}
