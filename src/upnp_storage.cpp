#include "upnp_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "lumbo.h"
#include "upnp_config_file.h"
#include "upnp_default_name.h"
#include "upnp_limits.h"
#include "upnp_log.h"
#include "upnp_settings_generation.h"
#include "upnp_paths.h"
#include "upnp_validate_utils.h"

namespace
{

// The entry owns both strings; storage_entry_free releases them together with it.
struct UpnpStorageEntry {
    gchar *key;
    gchar *value;
};

void storage_entry_free(UpnpStorageEntry *entry)
{
    if (entry == NULL)
        return;
    g_free(entry->key);
    g_free(entry->value);
    g_free(entry);
}

G_DEFINE_AUTOPTR_CLEANUP_FUNC(UpnpStorageEntry, storage_entry_free)

const guint STORAGE_SLOT_COUNT = 2;
// Indexed by UpnpPropertyId, and also the exact spelling looked for in the file.
const char *const STORAGE_KEYS[STORAGE_SLOT_COUNT] = {"UPNP_ENABLED", "UPNP_FRIENDLYNAME"};
const mode_t STORAGE_FILE_MODE = 0640;

UpnpStorageEntry *storage_table[STORAGE_SLOT_COUNT];

gboolean is_quote(char c)
{
    return c == '\'' || c == '"';
}

// One surrounding pair of quotes (not necessarily matching) is removed.
gchar *strip_quotes(const char *s)
{
    size_t len = strlen(s);
    // A lone quote is its own first and last character, and len - 2 would wrap around for it. So '
    // stays as it is, '' becomes empty and "TV' becomes TV.
    if (len < 2)
        return g_strdup(s);
    if (is_quote(s[0]) && is_quote(s[len - 1]))
        return g_strndup(s + 1, len - 2);
    return g_strdup(s);
}

// Takes entry over and frees the one it replaces, so of two lines with the same key the later one
// counts.
void storage_put_entry(UpnpPropertyId id, UpnpStorageEntry *entry)
{
    storage_entry_free(storage_table[id]);
    storage_table[id] = entry;
}

// Returns the joined lines, or NULL when the write has to be given up.
gchar *storage_build_contents(void)
{
    g_autoptr(GPtrArray) lines = g_ptr_array_new_with_free_func(g_free);
    gsize total = 0;
    for (guint i = 0; i < STORAGE_SLOT_COUNT; i++) {
        const UpnpStorageEntry *entry = storage_table[i];
        if (entry == NULL)
            continue;
        if (entry->key == NULL || entry->value == NULL) {
            UPNP_LOG_ERROR("%s[UPnP] Invalid properties values");
            return NULL;
        }
        // Old quotes come off before new ones go on, so a value stored as 'TV' is written as 'TV'
        // and not as ''TV''. The entry in memory keeps its quotes.
        g_autofree gchar *stripped = strip_quotes(entry->value);
        gchar *line = g_strdup_printf("%s='%s'", entry->key, stripped);
        // Counts the bytes of the lines without the newlines that join them. Reaching the limit
        // exactly is already too much.
        total += strlen(line);
        g_ptr_array_add(lines, line);
        if (total >= UPNP_STORAGE_MAX_FILE_SIZE) {
            // The total is capped at G_MAXINT so that the cast for %d cannot turn it negative.
            UPNP_LOG_ERROR(
                "%s[UPnP] Configuration data is greater than max configuration file size: %d, "
                "aborting",
                (int)MIN(total, (gsize)G_MAXINT));
            return NULL;
        }
    }
    // g_strjoinv needs the closing NULL. The result has no newline after its last line.
    g_ptr_array_add(lines, NULL);
    return g_strjoinv("\n", (gchar **)lines->pdata);
}

// Puts a copy of value into the slot and hands back the value it held
// (NULL when it held none); the caller owns it.
gchar *storage_swap_value(UpnpPropertyId id, const char *value)
{
    if (storage_table[id] == NULL)
        storage_table[id] = g_new0(UpnpStorageEntry, 1);
    UpnpStorageEntry *entry = storage_table[id];
    if (entry->key == NULL)
        entry->key = g_strdup(STORAGE_KEYS[id]);
    // Copy first: the caller may hand back the string borrowed from this slot.
    gchar *old = entry->value;
    entry->value = g_strdup(value);
    return old;
}

// Takes old back into the slot, or empties the slot when it held nothing.
void storage_restore_value(UpnpPropertyId id, gchar *old)
{
    if (old == NULL) {
        g_clear_pointer(&storage_table[id], storage_entry_free);
        return;
    }
    g_free(storage_table[id]->value);
    storage_table[id]->value = old;
}

// Writes the slots as they stand; a write that fails or is given up is
// logged, and its cause goes into error.
gboolean storage_write(GError **error)
{
    g_autofree gchar *contents = storage_build_contents();
    if (contents == NULL) {
        g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                            "the settings do not fit in the file");
        return FALSE;
    }
    g_autoptr(GError) local = NULL;
    if (lumbo_set_file_contents_with_sync_full(upnp_paths_upnp_config(), contents, -1, getuid(),
                                               getgid(), STORAGE_FILE_MODE, &local))
        return TRUE;
    UPNP_LOG_ERROR("%s[UPnP] Failed to write UPnP config file, %s", local->message);
    g_set_error_literal(error, G_FILE_ERROR, local->code, upnp_config_file_write_reason(local));
    return FALSE;
}

gboolean storage_read_file(gchar **contents)
{
    g_autofree gchar *data = NULL;
    gsize length = 0;
    if (!upnp_config_file_read(upnp_paths_upnp_config(), &data, &length))
        return FALSE;
    // A file of zero length counts as a failure, so set-up stops before any slot is filled.
    if (length == 0) {
        UPNP_LOG_ERROR("%s[UPnP] UPNP config file is empty");
        return FALSE;
    }
    *contents = g_steal_pointer(&data);
    return TRUE;
}

void storage_parse_line(const char *line)
{
    // Splits at the first equals sign, so UPNP_FRIENDLYNAME='a=b' gives the name a=b. Lines
    // without one are skipped silently.
    const char *equals = strchr(line, '=');
    if (equals == NULL)
        return;
    g_autofree gchar *key = g_strndup(line, equals - line);
    UpnpPropertyId id;
    // Nothing is trimmed: "UPNP_ENABLED =yes" has a key ending in a space and is reported as
    // unhandled.
    if (strcmp(key, STORAGE_KEYS[UPNP_PROPERTY_ENABLED]) == 0) {
        id = UPNP_PROPERTY_ENABLED;
    } else if (strcmp(key, STORAGE_KEYS[UPNP_PROPERTY_FRIENDLYNAME]) == 0) {
        id = UPNP_PROPERTY_FRIENDLYNAME;
    } else {
        g_autofree gchar *shown = upnp_log_escape(key);
        UPNP_LOG_WARNING("%s[UPnP] Unhandled property id in config file: %s", shown);
        return;
    }

    g_autoptr(UpnpStorageEntry) entry = g_new0(UpnpStorageEntry, 1);
    entry->key = g_steal_pointer(&key);
    entry->value = strip_quotes(equals + 1);
    // Invalid values are replaced in memory only; the file keeps its text until the next store.
    // The empty name makes set-up ask for a default one.
    if (id == UPNP_PROPERTY_ENABLED && !upnp_validate_utils_yes_or_no(entry->value)) {
        UPNP_LOG_WARNING("%s[UPnP] Invalid enabled value in config");
        g_free(entry->value);
        entry->value = g_strdup("no");
    } else if (id == UPNP_PROPERTY_FRIENDLYNAME &&
               !upnp_validate_utils_friendlyname(entry->value)) {
        UPNP_LOG_WARNING("%s[UPnP] Invalid friendlyname in config");
        g_free(entry->value);
        entry->value = g_strdup("");
    }
    storage_put_entry(id, g_steal_pointer(&entry));
}

} // namespace

gboolean upnp_storage_setup(void)
{
    upnp_settings_generation_move();
    upnp_config_file_remove_temporary_files(upnp_paths_upnp_config());
    g_autofree gchar *contents = NULL;
    if (!storage_read_file(&contents))
        return FALSE;

    g_auto(GStrv) lines = g_strsplit(contents, "\n", -1);
    for (guint i = 0; lines[i] != NULL; i++)
        storage_parse_line(lines[i]);
    g_clear_pointer(&contents, g_free);

    if (!upnp_validate_utils_yes_or_no(upnp_storage_get_property_value(UPNP_PROPERTY_ENABLED)))
        upnp_storage_store_property_value(UPNP_PROPERTY_ENABLED, "no");
    if (upnp_default_name_needed(upnp_storage_get_property_value(UPNP_PROPERTY_FRIENDLYNAME)))
        upnp_default_name_generate();
    return TRUE;
}

const char *upnp_storage_get_property_value(UpnpPropertyId id)
{
    if ((guint)id >= STORAGE_SLOT_COUNT || storage_table[id] == NULL)
        return NULL;
    return storage_table[id]->value;
}

gboolean upnp_storage_store_property_value(UpnpPropertyId id, const char *value)
{
    upnp_settings_generation_move();
    if ((guint)id >= STORAGE_SLOT_COUNT)
        return FALSE;
    g_return_val_if_fail(value != NULL, FALSE);

    // The value is stored from here on: a write that fails or is given up is
    // logged, and the value stays in memory until the next store writes it.
    g_free(storage_swap_value(id, value));
    storage_write(NULL);
    return TRUE;
}

gboolean upnp_storage_change_property_value(UpnpPropertyId id, const char *value, GError **error)
{
    upnp_settings_generation_move();
    if ((guint)id >= STORAGE_SLOT_COUNT) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "no such setting: %d", (int)id);
        return FALSE;
    }
    g_return_val_if_fail(value != NULL, FALSE);

    gchar *old = storage_swap_value(id, value);
    if (storage_write(error)) {
        g_free(old);
        return TRUE;
    }
    storage_restore_value(id, old);
    return FALSE;
}

void upnp_storage_teardown(void)
{
    upnp_settings_generation_move();
    upnp_default_name_teardown();
    for (guint i = 0; i < STORAGE_SLOT_COUNT; i++)
        g_clear_pointer(&storage_table[i], storage_entry_free);
}
