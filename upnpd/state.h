#pragma once

// What the device keeps across starts, in the unit's state directory: its
// UDN, BOOTID.UPNP.ORG (raised at every start) and CONFIGID.UPNP.ORG (raised
// whenever the description changes).

#include <glib.h>

constexpr guint32 UPNPD_CONFIG_ID_LIMIT = 16777216; // CONFIGID.UPNP.ORG is 0-16777215

// Reads the state file in dir, chooses the UDN if there is none yet (from
// serial_number when it is usable, else from machine_id_path), raises the boot
// id and writes the file back. FALSE with a logged reason when the directory
// cannot hold the state; the daemon then serves with what it has.
gboolean upnpd_state_open(const char *dir, const char *serial_number, const char *machine_id_path);
const char *upnpd_state_udn(void);
gint32 upnpd_state_boot_id(void);
// The config id for this description body: the stored one while the body is
// unchanged, else the next one, stored with the body's digest.
guint32 upnpd_state_config_id(const char *body);
void upnpd_state_close(void);

// "uuid:" and a UUID formed from a keyed hash of seed. New string.
gchar *upnpd_state_udn_from(const char *seed);
