#include "mappings.h"

#include "format.h"

#include <string.h>

namespace
{

const char FILE_NAME[] = "nat-mappings";
const char DEFAULT_DIR[] = "/run/upnpd";
const gsize MAX_FILE_SIZE = 64 * 1024;

struct Mapping {
    gchar *name;
    gchar *protocol;
    guint64 internal_port;
    guint64 external_port;
    guint64 lease;
    gint64 renewed;
};

void mapping_clear(gpointer data)
{
    Mapping *m = static_cast<Mapping *>(data);
    g_free(m->name);
    g_free(m->protocol);
}

// The daemon's file; what cannot be read shows as no mapping.
GArray *load(void)
{
    GArray *list = g_array_new(FALSE, TRUE, sizeof(Mapping));
    g_array_set_clear_func(list, mapping_clear);
    const char *dir = g_getenv("UPNPD_RUNTIME_DIRECTORY");
    g_autofree gchar *path =
        g_build_filename(dir != NULL && *dir != '\0' ? dir : DEFAULT_DIR, FILE_NAME, NULL);
    g_autofree gchar *data = NULL;
    gsize length = 0;
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_file_get_contents(path, &data, &length, NULL) || length > MAX_FILE_SIZE ||
        !g_key_file_load_from_data(file, data, length, G_KEY_FILE_NONE, NULL))
        return list;
    g_auto(GStrv) groups = g_key_file_get_groups(file, NULL);
    for (gchar **group = groups; *group != NULL; group++) {
        if (!g_str_has_prefix(*group, "Mapping "))
            continue;
        Mapping m = {g_strdup(*group + strlen("Mapping ")),
                     g_key_file_get_string(file, *group, "Protocol", NULL),
                     g_key_file_get_uint64(file, *group, "InternalPort", NULL),
                     g_key_file_get_uint64(file, *group, "ExternalPort", NULL),
                     g_key_file_get_uint64(file, *group, "Lease", NULL),
                     g_key_file_get_int64(file, *group, "Renewed", NULL)};
        if (m.protocol == NULL || m.external_port == 0) {
            mapping_clear(&m);
            continue;
        }
        g_array_append_val(list, m);
    }
    return list;
}

// "lease 3600 s, 1800 s left" or "permanent".
gchar *lease_text(const Mapping *m, gint64 now)
{
    if (m->lease == 0)
        return g_strdup("permanent lease");
    gint64 left = m->renewed + (gint64)m->lease - now;
    return g_strdup_printf("lease %" G_GUINT64_FORMAT " s, %" G_GINT64_FORMAT " s left", m->lease,
                           MAX(left, 0));
}

} // namespace

gchar *upnpctl_mappings_text(int width, gint64 now)
{
    g_autoptr(GArray) list = load();
    GString *out = g_string_new(NULL);
    for (guint i = 0; i < list->len; i++) {
        const Mapping *m = &g_array_index(list, Mapping, i);
        g_autofree gchar *lease = lease_text(m, now);
        g_autofree gchar *name = g_strescape(m->name, NULL);
        g_string_append_printf(out,
                               "%*s: %s %" G_GUINT64_FORMAT " -> %" G_GUINT64_FORMAT " (%s), %s\n",
                               width, i == 0 ? "External ports" : "", m->protocol, m->external_port,
                               m->internal_port, name, lease);
    }
    return g_string_free(out, FALSE);
}

gchar *upnpctl_mappings_json(gint64 now)
{
    g_autoptr(GArray) list = load();
    if (list->len == 0)
        return g_strdup("");
    GString *out = g_string_new(", \"Mappings\": [");
    for (guint i = 0; i < list->len; i++) {
        const Mapping *m = &g_array_index(list, Mapping, i);
        gint64 left = m->lease == 0 ? 0 : MAX(m->renewed + (gint64)m->lease - now, 0);
        g_string_append(out, i == 0 ? "{\"Name\": " : ", {\"Name\": ");
        upnpctl_append_json_string(out, m->name);
        g_string_append(out, ", \"Protocol\": ");
        upnpctl_append_json_string(out, m->protocol);
        g_string_append_printf(
            out,
            ", \"ExternalPort\": %" G_GUINT64_FORMAT ", \"InternalPort\": %" G_GUINT64_FORMAT
            ", \"Lease\": %" G_GUINT64_FORMAT ", \"LeaseLeft\": %" G_GINT64_FORMAT "}",
            m->external_port, m->internal_port, m->lease, left);
    }
    g_string_append(out, "]");
    return g_string_free(out, FALSE);
}
