#pragma once

// ABI between the plug-in host and a plug-in library. The host owns the table
// and hands it to the library's create_plugin(), which fills in its operations.

#include <glib.h>

G_BEGIN_DECLS

typedef struct {
    void (*dbus_setup)(void);
    void (*start)(void);
    gboolean (*is_ready)(void);
    // Belongs to the host; a plug-in leaves it as it found it.
    gpointer host_data;
    void (*dbus_teardown)(void);
    void (*stop)(void);
    // Reserved; a plug-in sets it to NULL.
    gpointer reserved;
} PluginInterface;

#define PLUGIN_ENTRY_POINT "create_plugin"

typedef void (*CreatePluginFunc)(PluginInterface *iface);

G_END_DECLS
