#pragma once

// The NAT mappings the UPnP daemon holds, as it publishes them in its runtime
// directory (a key file readable by all, gone when the daemon stops), shown
// beside the status. The directory is /run/upnpd, or UPNPD_RUNTIME_DIRECTORY.

#include <glib.h>

// The mappings' lines for the text status ("" when there are none), aligned
// to a label column of `width`; `now` in wall-clock seconds.
gchar *upnpctl_mappings_text(int width, gint64 now);
// The JSON member ", \"Mappings\": [...]" ("" when there are none).
gchar *upnpctl_mappings_json(gint64 now);
