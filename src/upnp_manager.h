#pragma once

// The managers: how the settings are read and changed, the change
// callbacks, and the following of the active interface; the service jobs on
// "upnp" they lead to are queued in upnp_service_jobs. Called on the main-loop thread by the
// plug-in frame (init, teardown) and the D-Bus objects (the rest). Getters hand out strings
// borrowed from the stores, valid until the next store of that setting; the id lists handed to
// callbacks belong to the manager and last for the call only.

#include <glib.h>

#include "upnp_types.h"

gboolean upnp_manager_init(void);
void upnp_manager_teardown(void);
// The settings file that the last init could not read (borrowed), or NULL
// when init failed for another reason or did not fail.
const char *upnp_manager_unread_settings(void);

// Setters return TRUE also when the value equals the stored one (then nothing
// happens, except for upnp_manager_nat_set_portrange, which stores, notifies
// and, with NAT traversal enabled, restarts every time). FALSE means the
// change was not made: a value refused as invalid (the reason logged, error
// left unset), or one the settings file could not take (error set, in
// G_FILE_ERROR, to "Cannot store <what>: <cause>"; the stored value stays in
// force, and nothing is notified or acted on).

// Moves whenever a value the getters of either manager return may change;
// read on any thread.
guint upnp_manager_settings_generation(void);

// UPnP settings
gboolean upnp_manager_get_enabled(void);
const char *upnp_manager_get_friendlyname(void);
gboolean upnp_manager_set_enabled(gboolean enabled, GError **error = NULL);
gboolean upnp_manager_set_friendlyname(const char *name, GError **error = NULL);
void upnp_manager_register_property_changed_callback(UpnpPropertyChangedCallback callback);
void upnp_manager_unregister_property_changed_callback(UpnpPropertyChangedCallback callback);

// NAT traversal settings
gboolean upnp_manager_nat_get_enabled(void);
gboolean upnp_manager_nat_get_active(void);
const char *upnp_manager_nat_get_router(void);
// Spelled as its callers have always called it.
const char *upnp_manager_nat_get_externalIPaddress(void);
guint upnp_manager_nat_get_maxport(void);
guint upnp_manager_nat_get_minport(void);
void upnp_manager_nat_get_portrange(guint *min_port, guint *max_port);
gboolean upnp_manager_nat_set_enabled(gboolean enabled, GError **error = NULL);
gboolean upnp_manager_nat_set_active(gboolean active, GError **error = NULL);
gboolean upnp_manager_nat_set_router(const char *router, GError **error = NULL);
gboolean upnp_manager_nat_set_externalipaddress(const char *address, GError **error = NULL);
gboolean upnp_manager_nat_set_maxport(guint max_port, GError **error = NULL);
gboolean upnp_manager_nat_set_minport(guint min_port, GError **error = NULL);
gboolean upnp_manager_nat_set_portrange(guint min_port, guint max_port, GError **error = NULL);
// No mapping outlives the daemon: Active false and the external address "",
// at start and whenever the daemon stops, fails or fails to start.
void upnp_manager_nat_forget_status(void);
void upnp_manager_nat_register_property_changed_callback(UpnpPropertyChangedCallback callback);
void upnp_manager_nat_unregister_property_changed_callback(UpnpPropertyChangedCallback callback);
