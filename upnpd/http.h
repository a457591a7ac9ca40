#pragma once

// The description's HTTP server: on ADDRESS and the fixed port only, serving
// GET and HEAD of the description and nothing else, with bounds on the request
// head, the connections open at once and their idle time.

#include <gio/gio.h>

constexpr const char *UPNPD_DESCRIPTION_PATH = "/description.xml";

gboolean upnpd_http_start(GInetAddress *address, guint16 port, GError **error);
// The document served from now on (copied).
void upnpd_http_set_document(const char *document);
void upnpd_http_stop(void);
