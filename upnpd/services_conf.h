#pragma once

// The services a device maker chose to map through the router: upnpd's own
// key file, one group "[Service NAME]" per service, read at start and at
// reload. Nothing of the UPnP description is ever mapped.

#include <glib.h>

G_BEGIN_DECLS

typedef struct {
    char *name;     // the NAME of "[Service NAME]"
    char *protocol; // "TCP" or "UDP"
    guint internal_port;
    char *description; // never NULL; the name when the file gives none
} UpnpdService;

void upnpd_service_free(UpnpdService *service);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(UpnpdService, upnpd_service_free)

// The services of the file at `path`, in file order, as an array of
// UpnpdService that frees them. A missing file gives an empty array; an
// unreadable one an empty array and one warning; each malformed group is
// skipped with a warning naming it.
GPtrArray *upnpd_services_load(const char *path);

// TRUE when both lists hold the same services in the same order.
gboolean upnpd_services_equal(GPtrArray *a, GPtrArray *b);

G_END_DECLS
