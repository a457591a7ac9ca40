/*
 * Turns a key file into an array of validated services and compares two such arrays.
 * upnpd_services_load reads the file through read_file, passes each group with the right prefix to
 * parse_group, and lets duplicate check the result against the services already accepted. A group
 * that fails a check is logged and left out while the rest still load. The strings of an accepted
 * service are its own copies, freed with the array.
 */
#include "services_conf.h"

#include "log.h"

#include <string.h>

namespace
{

const char GROUP_PREFIX[] = "Service ";
// A configuration file of a device maker is small; anything bigger is a mistake.
const gsize MAX_FILE_SIZE = 64 * 1024;
// Descriptions go into the gateway's table as they are; routers keep few bytes.
const gsize MAX_DESCRIPTION = 64;
const gsize MAX_NAME = 64;

// Walking byte by byte works for UTF-8 too: the bytes of a multi-byte character are above the
// ASCII range and never count as control characters. An empty text passes, so callers test for
// that themselves.
gboolean printable(const char *text)
{
    if (!g_utf8_validate(text, -1, NULL))
        return FALSE;
    for (const char *p = text; *p != '\0'; p++) {
        if (g_ascii_iscntrl(*p))
            return FALSE;
    }
    return TRUE;
}

// Why the group cannot be used, or NULL when it can; fills `service`.
const char *parse_group(GKeyFile *file, const char *group, UpnpdService *service)
{
    // The caller has checked the prefix, so this skips it: "Service web" gives "web". The pointer
    // lies inside group and is copied before it is kept.
    const char *name = group + strlen(GROUP_PREFIX);
    // The limit counts bytes, not characters: 21 three-byte characters (63 bytes) fit, 22 (66
    // bytes) do not.
    if (*name == '\0' || strlen(name) > MAX_NAME || !printable(name))
        return "the name is empty, too long or not printable";
    g_autofree gchar *protocol = g_key_file_get_string(file, group, "Protocol", NULL);
    // The comparison is case-sensitive, so "tcp" is refused; a missing key gives NULL, which is
    // refused as well.
    if (g_strcmp0(protocol, "TCP") != 0 && g_strcmp0(protocol, "UDP") != 0)
        return "Protocol is not TCP or UDP";
    g_autofree gchar *port_text = g_key_file_get_string(file, group, "InternalPort", NULL);
    guint64 port = 0;
    // The text must be digits throughout: "80" passes, while "0", "65536", "+80" and "80x" are
    // refused.
    if (port_text == NULL || !g_ascii_string_to_unsigned(port_text, 10, 1, 65535, &port, NULL))
        return "InternalPort is not a port from 1 to 65535";
    g_autofree gchar *description = g_key_file_get_string(file, group, "Description", NULL);
    if (description != NULL && (strlen(description) > MAX_DESCRIPTION || !printable(description)))
        return "Description is too long or not printable";

    // Filled only after every check has passed, so a refused group leaves the service zeroed.
    service->name = g_strdup(name);
    service->protocol = g_steal_pointer(&protocol);
    service->internal_port = (guint)port;
    // An empty Description counts as none and the name takes its place, which lets same_service
    // compare the strings without NULL checks.
    service->description = description != NULL && *description != '\0'
                               ? g_steal_pointer(&description)
                               : g_strdup(name);
    return NULL;
}

gboolean read_file(const char *path, GKeyFile *file)
{
    g_autofree gchar *contents = NULL;
    gsize length = 0;
    g_autoptr(GError) error = NULL;
    if (!g_file_get_contents(path, &contents, &length, &error)) {
        // A missing file is a normal setup and stays silent.
        if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            upnpd_log(LOG_WARNING, "NAT traversal: cannot read %s: %s", path, error->message);
        return FALSE;
    }
    // A file of exactly 65536 bytes is still accepted.
    if (length > MAX_FILE_SIZE) {
        upnpd_log(LOG_WARNING,
                  "NAT traversal: %s is larger than %" G_GSIZE_FORMAT " bytes, not read", path,
                  MAX_FILE_SIZE);
        return FALSE;
    }
    if (!g_key_file_load_from_data(file, contents, length, G_KEY_FILE_NONE, &error)) {
        upnpd_log(LOG_WARNING, "NAT traversal: cannot read %s: %s", path, error->message);
        return FALSE;
    }
    return TRUE;
}

gboolean same_service(const UpnpdService *a, const UpnpdService *b)
{
    return g_str_equal(a->name, b->name) && g_str_equal(a->protocol, b->protocol) &&
           a->internal_port == b->internal_port && g_str_equal(a->description, b->description);
}

// A second service on the same protocol and internal port would ask the
// gateway twice for one thing.
gboolean duplicate(GPtrArray *services, const UpnpdService *service)
{
    for (guint i = 0; i < services->len; i++) {
        const UpnpdService *other = static_cast<const UpnpdService *>(services->pdata[i]);
        // With "web" on TCP 80 accepted, "admin" on TCP 80 is a duplicate, and so is another "web"
        // on any port; "admin" on UDP 80 is not.
        if (g_str_equal(other->name, service->name) ||
            (g_str_equal(other->protocol, service->protocol) &&
             other->internal_port == service->internal_port))
            return TRUE;
    }
    return FALSE;
}

} // namespace

// Accepts a service that is zeroed or partly filled, since g_free ignores NULL; the loader relies
// on this when it drops a refused group.
void upnpd_service_free(UpnpdService *service)
{
    if (service == NULL)
        return;
    g_free(service->name);
    g_free(service->protocol);
    g_free(service->description);
    g_free(service);
}

GPtrArray *upnpd_services_load(const char *path)
{
    // The array owns its services and is returned on every path, so callers get an empty array
    // rather than NULL.
    GPtrArray *services = g_ptr_array_new_with_free_func((GDestroyNotify)upnpd_service_free);
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!read_file(path, file))
        return services;
    g_auto(GStrv) groups = g_key_file_get_groups(file, NULL);
    for (gchar **group = groups; *group != NULL; group++) {
        if (!g_str_has_prefix(*group, GROUP_PREFIX)) {
            upnpd_log(LOG_WARNING, "NAT traversal: group [%s] of %s is not a service, skipped",
                      *group, path);
            continue;
        }
        g_autoptr(UpnpdService) service = g_new0(UpnpdService, 1);
        const char *problem = parse_group(file, *group, service);
        // Only accepted services are compared, so the first of two clashing groups wins and a
        // malformed one blocks nothing.
        if (problem == NULL && duplicate(services, service))
            problem = "another service has the same name or protocol and port";
        if (problem != NULL) {
            upnpd_log(LOG_WARNING, "NAT traversal: service [%s] of %s skipped: %s", *group, path,
                      problem);
            continue;
        }
        // Ownership moves to the array; without the steal the automatic cleanup would free the
        // service while the array still points to it.
        g_ptr_array_add(services, g_steal_pointer(&service));
    }
    return services;
}

gboolean upnpd_services_equal(GPtrArray *a, GPtrArray *b)
{
    if (a->len != b->len)
        return FALSE;
    // Compared position by position, so the same services in another order count as different.
    for (guint i = 0; i < a->len; i++) {
        if (!same_service(static_cast<UpnpdService *>(a->pdata[i]),
                          static_cast<UpnpdService *>(b->pdata[i])))
            return FALSE;
    }
    return TRUE;
}
