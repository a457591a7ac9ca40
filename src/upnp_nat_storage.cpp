#include "upnp_nat_storage.h"

#include <cstring>

#include "lumbo.h"
#include "upnp_config_file.h"
#include "upnp_log.h"
#include "upnp_settings_generation.h"
#include "upnp_paths.h"
#include "upnp_validate_utils.h"

namespace
{

// Both strings are heap copies owned by the entry and go with it.
struct UpnpNatStorageEntry {
    gchar *key;
    gchar *value;
};

// Accepts NULL, because nat_put_entry passes whatever the slot holds, and that may be nothing yet.
void nat_entry_free(UpnpNatStorageEntry *entry)
{
    if (entry == NULL)
        return;
    g_free(entry->key);
    g_free(entry->value);
    g_free(entry);
}

G_DEFINE_AUTOPTR_CLEANUP_FUNC(UpnpNatStorageEntry, nat_entry_free)

const char NAT_GROUP[] = "Network.UPnP.NATTraversal";
// As GLib's key-file save creates the file: the process's owner, this less the
// umask. The host's unit sets UMask=0027, so there the file is 0640; a host
// started with a looser umask (e.g. 022) writes it 0644. The UPnP file and the
// options file set their 0640 themselves.
const mode_t NAT_FILE_MODE = 0666;

// Indexed by UpnpNatPropertyId.
const char *const NAT_KEYS[UPNP_NAT_PROPERTY_COUNT] = {
    "Enabled", "Active", "Router", "ExternalIPAddress", "MaxPort", "MinPort",
};

// A NULL slot means no value is known: the getter returns NULL for it and the writer skips it.
UpnpNatStorageEntry *nat_table[UPNP_NAT_PROPERTY_COUNT];

// The match is exact and case-sensitive. An unknown key gives UPNP_NAT_PROPERTY_COUNT, which is
// not a valid index, so callers must test for it before touching the table.
UpnpNatPropertyId get_nat_property_id_from_key(const char *key)
{
    // The keys all differ, so this order affects the number of comparisons, not the result.
    static const UpnpNatPropertyId trial_order[] = {
        UPNP_NAT_PROPERTY_ENABLED, UPNP_NAT_PROPERTY_ACTIVE,  UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS,
        UPNP_NAT_PROPERTY_ROUTER,  UPNP_NAT_PROPERTY_MAXPORT, UPNP_NAT_PROPERTY_MINPORT,
    };
    for (UpnpNatPropertyId id : trial_order) {
        if (g_strcmp0(key, NAT_KEYS[id]) == 0)
            return id;
    }
    return UPNP_NAT_PROPERTY_COUNT;
}

// Writes the slots as they stand; a failed write is logged, and its cause
// goes into error.
gboolean write_nat_config_data(GError **error)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    for (guint id = 0; id < UPNP_NAT_PROPERTY_COUNT; id++) {
        const UpnpNatStorageEntry *entry = nat_table[id];
        if (entry == NULL)
            continue;
        if (get_nat_property_id_from_key(entry->key) == UPNP_NAT_PROPERTY_COUNT) {
            UPNP_LOG_WARNING("%s[UPnP] Unknown key in data to write to config, stopping");
            break;
        }
        g_key_file_set_string(key_file, NAT_GROUP, entry->key, entry->value);
    }
    gsize length = 0;
    g_autofree gchar *contents = g_key_file_to_data(key_file, &length, NULL);
    g_autoptr(GError) local = NULL;
    if (lumbo_set_file_contents_with_sync(upnp_paths_nat_config(), contents, (gssize)length,
                                          NAT_FILE_MODE, &local))
        return TRUE;
    UPNP_LOG_ERROR("%s[UPnP] Failed to write UPnP NAT config file, %s", local->message);
    g_set_error_literal(error, G_FILE_ERROR, local->code, upnp_config_file_write_reason(local));
    return FALSE;
}

// Takes entry over and frees the slot's former one, which also ends any string borrowed from it.
void nat_put_entry(UpnpNatPropertyId id, UpnpNatStorageEntry *entry)
{
    nat_entry_free(nat_table[id]);
    nat_table[id] = entry;
}

// The slot takes value over and hands back the value it held (NULL when it
// held none); the caller owns it.
gchar *nat_swap_value(UpnpNatPropertyId id, gchar *value)
{
    if (nat_table[id] == NULL) {
        nat_table[id] = g_new0(UpnpNatStorageEntry, 1);
        nat_table[id]->key = g_strdup(NAT_KEYS[id]);
    }
    gchar *old = nat_table[id]->value;
    nat_table[id]->value = value;
    return old;
}

// Takes old back into the slot, or empties the slot when it held nothing.
void nat_restore_value(UpnpNatPropertyId id, gchar *old)
{
    if (old == NULL) {
        g_clear_pointer(&nat_table[id], nat_entry_free);
        return;
    }
    g_free(nat_swap_value(id, old));
}

gboolean nat_values_valid(const UpnpNatStorageValue *values, guint count)
{
    for (guint i = 0; i < count; i++) {
        if ((guint)values[i].id >= UPNP_NAT_PROPERTY_COUNT)
            return FALSE;
        g_return_val_if_fail(values[i].value != NULL, FALSE);
    }
    return TRUE;
}

// Puts copies of the values into their slots, in order, and hands back what
// the slots held, for nat_restore_values().
GPtrArray *nat_swap_values(const UpnpNatStorageValue *values, guint count)
{
    // Copy all first: a value may be the string borrowed from a slot stored before it.
    g_autoptr(GPtrArray) copies = g_ptr_array_new_full(count, g_free);
    for (guint i = 0; i < count; i++)
        g_ptr_array_add(copies, g_strdup(values[i].value));
    GPtrArray *olds = g_ptr_array_new_full(count, g_free);
    for (guint i = 0; i < count; i++)
        g_ptr_array_add(olds,
                        nat_swap_value(values[i].id, (gchar *)g_steal_pointer(&copies->pdata[i])));
    return olds;
}

// Undoes nat_swap_values() in reverse order, so that an id given twice ends
// with the value it had first.
void nat_restore_values(const UpnpNatStorageValue *values, guint count, GPtrArray *olds)
{
    for (guint i = count; i-- > 0;)
        nat_restore_value(values[i].id, (gchar *)g_steal_pointer(&olds->pdata[i]));
}

void nat_load_group(GKeyFile *key_file, const char *group)
{
    // When the group yields no keys the slots stay empty, and the check that follows fills in all
    // six.
    gsize count = 0;
    g_auto(GStrv) keys = g_key_file_get_keys(key_file, group, &count, NULL);
    if (keys == NULL) {
        UPNP_LOG_WARNING("%s[UPnP] Failed to get any keys from keyfile");
        return;
    }
    for (gsize i = 0; i < count; i++) {
        UpnpNatPropertyId id = get_nat_property_id_from_key(keys[i]);
        if (id == UPNP_NAT_PROPERTY_COUNT) {
            g_autofree gchar *shown = upnp_log_escape(keys[i]);
            UPNP_LOG_WARNING("%s[UPnP] Unhandled NAT property id in config file: %s", shown);
            continue;
        }
        gchar *value = g_key_file_get_value(key_file, group, keys[i], NULL);
        if (value == NULL)
            continue;
        g_autoptr(UpnpNatStorageEntry) entry = g_new0(UpnpNatStorageEntry, 1);
        entry->key = g_strdup(keys[i]);
        entry->value = value;
        // The slot owns the entry from here; stealing the pointer keeps g_autoptr from freeing it
        // as well.
        nat_put_entry(id, g_steal_pointer(&entry));
    }
}

// A key missing from the file is repaired like an invalid value, so every slot
// holds an entry after set-up; the message then shows the empty text.
void nat_check_yes_or_no(UpnpNatPropertyId id)
{
    const char *value = upnp_nat_storage_get_property_value(id);
    if (value != NULL && upnp_validate_utils_yes_or_no(value))
        return;
    // value is borrowed from the slot, so its text is escaped and logged before the store below
    // frees it.
    g_autofree gchar *shown = upnp_log_escape(value != NULL ? value : "");
    UPNP_LOG_WARNING("%s[UPnP] NAT config file contains an invalid value, %d %s", (int)id, shown);
    upnp_nat_storage_store_property_value(id, "no");
}

// A bad address also switches Enabled to "no", so the feature does not stay on with an address
// that was blanked. Each of the two stores writes the file.
void nat_check_address(UpnpNatPropertyId id)
{
    const char *value = upnp_nat_storage_get_property_value(id);
    if (value != NULL && upnp_validate_utils_ipv4_address(value))
        return;
    g_autofree gchar *shown = upnp_log_escape(value != NULL ? value : "");
    UPNP_LOG_WARNING("%s[UPnP] NAT config file contains an invalid ip address, %d %s", (int)id,
                     shown);
    upnp_nat_storage_store_property_value(id, "");
    upnp_nat_storage_store_property_value(UPNP_NAT_PROPERTY_ENABLED, "no");
}

// Works like the address check, but puts in the caller's default. repair is stored without a
// check, so it has to be a valid port itself.
void nat_check_port(UpnpNatPropertyId id, const char *repair)
{
    const char *value = upnp_nat_storage_get_property_value(id);
    // Only the verdict matters; the conversion error is dropped.
    if (value != NULL && upnp_validate_utils_port(value, NULL, NULL))
        return;
    g_autofree gchar *shown = upnp_log_escape(value != NULL ? value : "");
    UPNP_LOG_WARNING("%s[UPnP] NAT config file contains an invalid port value, %d %s", (int)id,
                     shown);
    upnp_nat_storage_store_property_value(id, repair);
    upnp_nat_storage_store_property_value(UPNP_NAT_PROPERTY_ENABLED, "no");
}

// Enabled is checked first, yet the address and port checks may still turn it off. A file with
// Enabled=yes that lacks only MinPort ends up with MinPort 32768 and Enabled "no".
void nat_check_and_repair(void)
{
    nat_check_yes_or_no(UPNP_NAT_PROPERTY_ENABLED);
    nat_check_yes_or_no(UPNP_NAT_PROPERTY_ACTIVE);
    nat_check_address(UPNP_NAT_PROPERTY_ROUTER);
    nat_check_address(UPNP_NAT_PROPERTY_EXTERNAL_IP_ADDRESS);
    nat_check_port(UPNP_NAT_PROPERTY_MAXPORT, "65535");
    nat_check_port(UPNP_NAT_PROPERTY_MINPORT, "32768");
}

// FALSE is returned before any slot is touched, so no defaults are filled in then. Once the file
// parses the result is TRUE, however many values needed repair.
gboolean read_nat_config_file(void)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    const char *path = upnp_paths_nat_config();
    g_autofree gchar *contents = NULL;
    gsize length = 0;
    if (!upnp_config_file_read(path, &contents, &length))
        return FALSE;
    g_autoptr(GError) error = NULL;
    if (!g_key_file_load_from_data(key_file, contents, length, G_KEY_FILE_NONE, &error)) {
        // The parser's message quotes the offending line.
        g_autofree gchar *shown = upnp_log_escape(error->message);
        UPNP_LOG_ERROR("%s[UPnP] Failed to open %s, %s", path, shown);
        return FALSE;
    }

    // The first group is taken whatever its name; the next write puts its values under NAT_GROUP.
    g_auto(GStrv) groups = g_key_file_get_groups(key_file, NULL);
    if (groups == NULL || groups[0] == NULL)
        UPNP_LOG_WARNING("%s[UPnP] Failed to get any groups from keyfile");
    else
        nat_load_group(key_file, groups[0]);

    nat_check_and_repair();
    return TRUE;
}

} // namespace

gboolean upnp_nat_storage_setup(void)
{
    upnp_settings_generation_move();
    upnp_config_file_remove_temporary_files(upnp_paths_nat_config());
    return read_nat_config_file();
}

void upnp_nat_storage_teardown(void)
{
    upnp_settings_generation_move();
    for (guint id = 0; id < UPNP_NAT_PROPERTY_COUNT; id++)
        g_clear_pointer(&nat_table[id], nat_entry_free);
}

const char *upnp_nat_storage_get_property_value(UpnpNatPropertyId id)
{
    // The cast turns a negative id into a large number, so one comparison covers both ends of the
    // range.
    if ((guint)id >= UPNP_NAT_PROPERTY_COUNT || nat_table[id] == NULL)
        return NULL;
    return nat_table[id]->value;
}

gboolean upnp_nat_storage_store_property_value(UpnpNatPropertyId id, const char *value)
{
    upnp_settings_generation_move();
    // Checked here as well: an id outside the enum must not be copied as one.
    if ((guint)id >= UPNP_NAT_PROPERTY_COUNT)
        return FALSE;
    const UpnpNatStorageValue one = {id, value};
    return upnp_nat_storage_store_property_values(&one, 1);
}

gboolean upnp_nat_storage_store_property_values(const UpnpNatStorageValue *values, guint count)
{
    upnp_settings_generation_move();
    if (!nat_values_valid(values, count))
        return FALSE;
    // The old values are not needed back; clang refuses an unread g_autoptr.
    g_ptr_array_unref(nat_swap_values(values, count));
    // Stored also when the write fails (logged there): memory holds the values.
    write_nat_config_data(NULL);
    return TRUE;
}

gboolean upnp_nat_storage_change_property_values(const UpnpNatStorageValue *values, guint count,
                                                 GError **error)
{
    upnp_settings_generation_move();
    if (!nat_values_valid(values, count)) {
        g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "no such setting");
        return FALSE;
    }
    g_autoptr(GPtrArray) olds = nat_swap_values(values, count);
    if (write_nat_config_data(error))
        return TRUE;
    nat_restore_values(values, count, olds);
    return FALSE;
}
