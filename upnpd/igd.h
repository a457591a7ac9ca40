#pragma once

// The gateway's side of NAT traversal: its description and its SOAP control
// requests, over a session bound to the device's own address. Every answer is
// bounded in size and every request in time, redirects are refused, and a
// gateway's control URL must lie on the host that served its description, so
// a hostile or broken gateway can cost at most one bounded request at a time.

#include <gio/gio.h>
#include <libsoup/soup.h>

G_BEGIN_DECLS

#define UPNPD_IGD_ERROR (upnpd_igd_error_quark())
GQuark upnpd_igd_error_quark(void);

// Codes of UPNPD_IGD_ERROR other than these are the gateway's own UPnP error
// codes (718 ConflictInMappingEntry, 725 OnlyPermanentLeasesSupported, ...).
enum {
    UPNPD_IGD_ERROR_HTTP = 1,      // an HTTP status other than the expected ones
    UPNPD_IGD_ERROR_TOO_LARGE = 2, // an answer over the size bound
    UPNPD_IGD_ERROR_MALFORMED = 3, // not a description or SOAP answer we can read
    UPNPD_IGD_ERROR_NO_SERVICE = 4 // no WAN connection service in the description
};

enum {
    UPNPD_IGD_CONFLICT = 718,
    UPNPD_IGD_NO_SUCH_ENTRY = 714,
    UPNPD_IGD_ONLY_PERMANENT_LEASES = 725,
};

// How long one request may take, in seconds.
#define UPNPD_IGD_REQUEST_TIMEOUT 10

// A session for the gateway's requests, its connections leaving from `address`.
SoupSession *upnpd_igd_session_new(const char *address);

typedef struct {
    char *location;     // the description's URL
    char *host;         // its host, as the URL writes it
    char *service_type; // e.g. "urn:schemas-upnp-org:service:WANIPConnection:2"
    char *control_url;  // absolute
    guint version;      // WANIPConnection's version, 0 for WANPPPConnection:1
} UpnpdIgd;

void upnpd_igd_free(UpnpdIgd *igd);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(UpnpdIgd, upnpd_igd_free)

// Fetches and reads the description at `location`; the result is an UpnpdIgd
// (a pointer, owned by the caller) or an error.
void upnpd_igd_describe_async(SoupSession *session, const char *location, GCancellable *cancellable,
                              GAsyncReadyCallback callback, gpointer user_data);
UpnpdIgd *upnpd_igd_describe_finish(GAsyncResult *result, GError **error);

// One control request: `args` is a NULL-terminated list of name, value pairs
// in the order the action declares them. The result holds the answer's out
// arguments by name (a table of strings, owned by the caller).
void upnpd_igd_call_async(SoupSession *session, const UpnpdIgd *igd, const char *action,
                          const char *const *args, GCancellable *cancellable,
                          GAsyncReadyCallback callback, gpointer user_data);
GHashTable *upnpd_igd_call_finish(GAsyncResult *result, GError **error);

// Exposed for the tests: what a description and a SOAP answer are read as.
UpnpdIgd *upnpd_igd_parse_description(const char *location, const char *data, gsize length,
                                      GError **error);
GHashTable *upnpd_igd_parse_answer(const char *action, guint status, const char *data, gsize length,
                                   GError **error);

G_END_DECLS
