#pragma once

#include <glib.h>

// Bounds shared by the stores, the managers and the D-Bus objects; each is
// defined here only.

// Both configuration files, read and written.
#define UPNP_STORAGE_MAX_FILE_SIZE 8192
