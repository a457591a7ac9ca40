#include "state.h"

#include "log.h"

#include <string.h>

namespace
{

constexpr const char *GROUP = "Device";
constexpr const char *STATE_FILE = "state";
// The key keeps the UDN from being a plain hash of the machine id or serial
// number, which could be looked up.
constexpr const char *UDN_KEY = "upnpd device UDN v1";

gchar *state_path = NULL;
GKeyFile *state = NULL;
gchar *udn = NULL;
gint32 boot_id = 0;

void save(void)
{
    if (state_path == NULL)
        return;
    gsize length = 0;
    g_autofree gchar *data = g_key_file_to_data(state, &length, NULL);
    g_autoptr(GError) error = NULL;
    if (!g_file_set_contents_full(state_path, data, (gssize)length, G_FILE_SET_CONTENTS_CONSISTENT,
                                  0644, &error))
        upnpd_log(LOG_WARNING, "could not keep the device state: %s", error->message);
}

gboolean udn_usable(const char *text)
{
    return text != NULL && g_str_has_prefix(text, "uuid:") && strlen(text) == 41 &&
           g_uuid_string_is_valid(text + 5);
}

gchar *machine_id(const char *path)
{
    gchar *contents = NULL;
    if (path == NULL || !g_file_get_contents(path, &contents, NULL, NULL))
        return NULL;
    g_strstrip(contents);
    if (contents[0] == '\0')
        g_clear_pointer(&contents, g_free);
    return contents;
}

gchar *choose_udn(const char *serial_number, const char *machine_id_path)
{
    if (serial_number != NULL && serial_number[0] != '\0' &&
        g_utf8_validate(serial_number, -1, NULL))
        return upnpd_state_udn_from(serial_number);
    g_autofree gchar *id = machine_id(machine_id_path);
    if (id != NULL)
        return upnpd_state_udn_from(id);
    // Neither is known: a random one, kept like any other.
    g_autofree gchar *random = g_uuid_string_random();
    return g_strconcat("uuid:", random, NULL);
}

} // namespace

gchar *upnpd_state_udn_from(const char *seed)
{
    g_autoptr(GHmac) hmac = g_hmac_new(G_CHECKSUM_SHA256, (const guchar *)UDN_KEY, strlen(UDN_KEY));
    g_hmac_update(hmac, (const guchar *)seed, -1);
    guint8 digest[32];
    gsize length = sizeof(digest);
    g_hmac_get_digest(hmac, digest, &length);
    // A version 5-style UUID: name-based, variant bits of RFC 4122.
    digest[6] = (guint8)((digest[6] & 0x0f) | 0x50);
    digest[8] = (guint8)((digest[8] & 0x3f) | 0x80);
    GString *out = g_string_new("uuid:");
    for (guint i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            g_string_append_c(out, '-');
        g_string_append_printf(out, "%02x", digest[i]);
    }
    return g_string_free(out, FALSE);
}

gboolean upnpd_state_open(const char *dir, const char *serial_number, const char *machine_id_path)
{
    state = g_key_file_new();
    gboolean ok = dir != NULL && g_file_test(dir, G_FILE_TEST_IS_DIR);
    if (ok) {
        state_path = g_build_filename(dir, STATE_FILE, NULL);
        // A missing or damaged file is a first start: what it held is chosen anew.
        g_key_file_load_from_file(state, state_path, G_KEY_FILE_NONE, NULL);
    } else {
        upnpd_log(LOG_WARNING, "no state directory (%s): the UDN and boot id last only this run",
                  dir != NULL ? dir : "STATE_DIRECTORY is not set");
    }
    udn = g_key_file_get_string(state, GROUP, "UDN", NULL);
    if (!udn_usable(udn)) {
        g_free(udn);
        udn = choose_udn(serial_number, machine_id_path);
        g_key_file_set_string(state, GROUP, "UDN", udn);
    }
    gint64 previous = g_key_file_get_int64(state, GROUP, "BootId", NULL);
    // BOOTID.UPNP.ORG is a non-negative 31-bit number.
    boot_id = (previous < 0 || previous >= G_MAXINT32) ? 1 : (gint32)previous + 1;
    g_key_file_set_int64(state, GROUP, "BootId", boot_id);
    save();
    return ok;
}

const char *upnpd_state_udn(void)
{
    return udn;
}

gint32 upnpd_state_boot_id(void)
{
    return boot_id;
}

guint32 upnpd_state_config_id(const char *body)
{
    g_autofree gchar *digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, body, -1);
    g_autofree gchar *stored = g_key_file_get_string(state, GROUP, "Description", NULL);
    gint64 id = g_key_file_get_int64(state, GROUP, "ConfigId", NULL);
    if (id < 0 || id >= UPNPD_CONFIG_ID_LIMIT)
        id = 0;
    if (g_strcmp0(stored, digest) == 0)
        return (guint32)id;
    id = (id + 1) % UPNPD_CONFIG_ID_LIMIT;
    g_key_file_set_int64(state, GROUP, "ConfigId", id);
    g_key_file_set_string(state, GROUP, "Description", digest);
    save();
    return (guint32)id;
}

void upnpd_state_close(void)
{
    g_clear_pointer(&state, g_key_file_unref);
    g_clear_pointer(&state_path, g_free);
    g_clear_pointer(&udn, g_free);
}
