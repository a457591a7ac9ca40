#pragma once

// A counter of the changes of both stores' values in memory (the UPnP store's
// and the NAT store's): a copy of a value taken at one count is still the
// value while the count stays. Moved by the stores on the main loop; read on
// any thread.

#include <glib.h>

inline gint upnp_settings_generation_count = 0;

inline guint upnp_settings_generation(void)
{
    return (guint)g_atomic_int_get(&upnp_settings_generation_count);
}

// Before a store's values change.
inline void upnp_settings_generation_move(void)
{
    g_atomic_int_inc(&upnp_settings_generation_count);
}
