#pragma once

// What NAT traversal keeps on disk. In the state directory: the mappings made
// with a permanent lease (a gateway that takes no other), so that one left by
// a crash is removed at the next start. In the runtime directory, readable by
// all: the mappings as they stand, for upnpctl.

#include <glib.h>

G_BEGIN_DECLS

// The runtime file's name; its directory is the unit's RuntimeDirectory
// (systemd's $RUNTIME_DIRECTORY, /run/upnpd). Run without one (by hand),
// the daemon publishes nothing.
#define UPNPD_NAT_MAPPINGS_FILE "nat-mappings"

typedef struct {
    char *protocol;
    guint external_port;
    char *internal_client;
    guint internal_port;
} UpnpdPermanentMapping;

void upnpd_permanent_mapping_free(UpnpdPermanentMapping *mapping);

// The permanent mappings recorded in `state_dir` (an array that frees them).
GPtrArray *upnpd_nat_files_load_permanent(const char *state_dir);
// Replaces the record with `mappings` (UpnpdPermanentMapping); none removes it.
void upnpd_nat_files_save_permanent(const char *state_dir, GPtrArray *mappings);

typedef struct {
    const char *name;
    const char *protocol;
    guint internal_port;
    guint external_port;
    guint lease;    // seconds, 0 for permanent
    gint64 renewed; // wall-clock seconds of the last add or renewal
} UpnpdPublishedMapping;

// Writes the runtime file with these mappings (an empty list removes it).
void upnpd_nat_files_publish(const UpnpdPublishedMapping *mappings, guint count);

G_END_DECLS
