#pragma once

#include <glib.h>

#include "upnp_types.h"

#define UPNP_STORAGE_MAX_FILE_SIZE 8192

gboolean upnp_storage_setup(void);
// Borrowed from the store; valid until the next store of the same id or teardown.
const char *upnp_storage_get_property_value(UpnpPropertyId id);
gboolean upnp_storage_store_property_value(UpnpPropertyId id, const char *value);
void upnp_storage_teardown(void);

// Reads a configuration file whole, once it is known to be a regular file of at
// most UPNP_STORAGE_MAX_FILE_SIZE bytes; logs why when it is not. Shared by
// both stores.
gboolean upnp_storage_read_config_file(const char *path, gchar **contents, gsize *length);
// Removes what writes of path cut short by a crash left in its directory;
// logs why when that fails. Shared by both stores, run at their set-up.
void upnp_storage_remove_temporary_files(const char *path);
