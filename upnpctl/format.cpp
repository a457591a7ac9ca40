/*
 * Turns the property dictionaries of the service and the daemon's unit into status text or JSON,
 * and single property changes into one line of either. Values are looked up by key and type; one
 * that is absent or of another type reads "unknown" in the text and null in the JSON, so partial
 * data still gives complete output. Tables decide which values appear and in what order, and the
 * port mappings come ready formatted from the mappings module. The returned strings belong to the
 * caller, who releases them with g_free.
 */
#include "format.h"

#include "mappings.h"

#include <cstring>

namespace
{

const char UNKNOWN[] = "unknown";

// A property of the expected type from a GetAll dictionary; NULL when absent.
GVariant *lookup(GVariant *dict, const char *key, const GVariantType *type)
{
    // A NULL dictionary stands for a source that could not be read, so callers need no check of
    // their own. The result is a new reference, which is why they hold it in g_autoptr.
    if (dict == NULL)
        return NULL;
    return g_variant_lookup_value(dict, key, type);
}

// Returns one of the caller's strings or UNKNOWN, none of them allocated, so the result must not
// be freed.
const char *flag_text(GVariant *dict, const char *key, const char *yes, const char *no)
{
    g_autoptr(GVariant) value = lookup(dict, key, G_VARIANT_TYPE_BOOLEAN);
    if (value == NULL)
        return UNKNOWN;
    return g_variant_get_boolean(value) ? yes : no;
}

// An empty address reads "-".
gchar *address_text(GVariant *dict, const char *key)
{
    g_autoptr(GVariant) value = lookup(dict, key, G_VARIANT_TYPE_STRING);
    if (value == NULL)
        return g_strdup(UNKNOWN);
    // The text lies inside value, which is released on return; hence the copy.
    const char *text = g_variant_get_string(value, NULL);
    return g_strdup(*text ? text : "-");
}

// The values of the status lines, each from the dictionaries.
typedef gchar *(*StatusValue)(GVariant *upnp, GVariant *nat, GVariant *daemon);

gchar *upnp_value(GVariant *upnp, GVariant *, GVariant *)
{
    return g_strdup(flag_text(upnp, "Enabled", "enabled", "disabled"));
}

gchar *name_value(GVariant *upnp, GVariant *, GVariant *)
{
    g_autoptr(GVariant) value = lookup(upnp, "FriendlyName", G_VARIANT_TYPE_STRING);
    // Unlike an address, an empty name is printed as it is.
    return g_strdup(value ? g_variant_get_string(value, NULL) : UNKNOWN);
}

gchar *nat_value(GVariant *, GVariant *nat, GVariant *)
{
    // For example "enabled (not active)" when traversal is switched on but not working at the
    // moment.
    return g_strdup_printf("%s (%s)", flag_text(nat, "Enabled", "enabled", "disabled"),
                           flag_text(nat, "Active", "active", "not active"));
}

gchar *router_value(GVariant *, GVariant *nat, GVariant *)
{
    return address_text(nat, "Router");
}

gchar *external_value(GVariant *, GVariant *nat, GVariant *)
{
    return address_text(nat, "ExternalIPAddress");
}

gchar *range_value(GVariant *, GVariant *nat, GVariant *)
{
    g_autoptr(GVariant) value = lookup(nat, "PortRange", G_VARIANT_TYPE("(uu)"));
    if (value == NULL)
        return g_strdup(UNKNOWN);
    guint32 min = 0;
    guint32 max = 0;
    g_variant_get(value, "(uu)", &min, &max);
    // The tuple (1024, 65535) reads "1024-65535".
    return g_strdup_printf("%" G_GUINT32_FORMAT "-%" G_GUINT32_FORMAT, min, max);
}

// "active (running)", "inactive (dead)", "failed (failed)"; a unit the
// service manager has no file for is "not installed".
gchar *daemon_value(GVariant *, GVariant *, GVariant *daemon)
{
    if (daemon == NULL)
        return g_strdup("unknown (no service manager)");
    g_autoptr(GVariant) load = lookup(daemon, "LoadState", G_VARIANT_TYPE_STRING);
    // Checked before the other states, because systemd reports a unit without a file as inactive
    // and dead, which would look like a stopped daemon.
    if (load != NULL && g_strcmp0(g_variant_get_string(load, NULL), "not-found") == 0)
        return g_strdup("not installed");
    g_autoptr(GVariant) active = lookup(daemon, "ActiveState", G_VARIANT_TYPE_STRING);
    g_autoptr(GVariant) sub = lookup(daemon, "SubState", G_VARIANT_TYPE_STRING);
    const char *state = active != NULL ? g_variant_get_string(active, NULL) : UNKNOWN;
    // Without a sub-state the state stands alone, with no empty brackets after it.
    if (sub == NULL)
        return g_strdup(state);
    return g_strdup_printf("%s (%s)", state, g_variant_get_string(sub, NULL));
}

struct StatusLine {
    const char *label;
    StatusValue value;
};

// Lines are printed in this order. upnpctl_status_text looks for the label "Port range" to place
// the mappings, so renaming it here alone would drop them from the text.
const StatusLine STATUS_LINES[] = {
    {"UPnP", upnp_value},
    {"Friendly name", name_value},
    {"NAT traversal", nat_value},
    {"Router", router_value},
    {"External address", external_value},
    {"Port range", range_value},
    {"UPnP daemon", daemon_value},
};

// A member of a JSON object and the type it has on the bus.
struct JsonMember {
    const char *key;
    // A GVariant type string. It selects the value in the lookup, so a wrong one gives null and
    // not an error.
    const char *type;
};

const JsonMember UPNP_MEMBERS[] = {{"Enabled", "b"}, {"FriendlyName", "s"}};
const JsonMember DAEMON_MEMBERS[] = {{"LoadState", "s"}, {"ActiveState", "s"}, {"SubState", "s"}};
const JsonMember NAT_MEMBERS[] = {
    {"Enabled", "b"},           {"Active", "b"},       {"Router", "s"},
    {"ExternalIPAddress", "s"}, {"PortRange", "(uu)"},
};

// text as a JSON string literal, quotes included.
void append_json_string(GString *out, const char *text)
{
    g_string_append_c(out, '"');
    for (const char *p = text; *p; p++) {
        // Plain char may be signed; bytes of UTF-8 text from 0x80 up would then be negative, pass
        // the test below 0x20 and be escaped as control characters.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            g_string_append_c(out, '\\');
            g_string_append_c(out, *p);
        } else if (c == '\n') {
            g_string_append(out, "\\n");
        } else if (c == '\t') {
            g_string_append(out, "\\t");
        } else if (c < 0x20) {
            g_string_append_printf(out, "\\u%04x", c);
        } else {
            g_string_append_c(out, *p);
        }
    }
    g_string_append_c(out, '"');
}

// Declared ahead because append_json and append_json_items call each other for nested values.
void append_json(GString *out, GVariant *value);

// Writes any container as a JSON array, so the port range (1024, 65535) becomes [1024, 65535] and
// an empty container []. A dictionary would come out as an array of [key, value] pairs, not as an
// object.
void append_json_items(GString *out, GVariant *container)
{
    g_string_append(out, "[");
    gsize count = g_variant_n_children(container);
    for (gsize i = 0; i < count; i++) {
        g_autoptr(GVariant) child = g_variant_get_child_value(container, i);
        if (i > 0)
            g_string_append(out, ", ");
        append_json(out, child);
    }
    g_string_append(out, "]");
}

void append_json(GString *out, GVariant *value)
{
    if (value == NULL) {
        g_string_append(out, "null");
        return;
    }
    // Must come before the container test: GLib counts a variant as a container too, and it would
    // be printed as an array of one item.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        g_autoptr(GVariant) inner = g_variant_get_variant(value);
        append_json(out, inner);
        return;
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        g_string_append(out, g_variant_get_boolean(value) ? "true" : "false");
        return;
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        append_json_string(out, g_variant_get_string(value, NULL));
        return;
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        g_string_append_printf(out, "%" G_GUINT32_FORMAT, g_variant_get_uint32(value));
        return;
    }
    if (g_variant_is_container(value)) {
        append_json_items(out, value);
        return;
    }
    // No other type comes from the service; keep it readable all the same.
    g_autofree gchar *printed = g_variant_print(value, FALSE);
    // The printed form goes in as a string, so a signed 5 becomes "5" in quotes and the output
    // stays valid JSON.
    append_json_string(out, printed);
}

// The members named, each with its type, as "key": value pairs.
void append_json_members(GString *out, GVariant *dict, const JsonMember *members, gsize count)
{
    for (gsize i = 0; i < count; i++) {
        g_autoptr(GVariant) value = lookup(dict, members[i].key, G_VARIANT_TYPE(members[i].type));
        if (i > 0)
            g_string_append(out, ", ");
        // The key is written even when the value is missing, so readers find the same members
        // every time. Braces, and any comma before the first member, are left to the caller.
        append_json_string(out, members[i].key);
        g_string_append(out, ": ");
        append_json(out, value);
    }
}

} // namespace

gchar *upnpctl_status_text(GVariant *upnp, GVariant *nat, GVariant *daemon)
{
    // The first pass finds the longest label, "External address" with 16 characters. The second
    // pads the others on the left to that width, so that the colons line up; "UPnP" gets 12
    // blanks.
    int width = 0;
    for (gsize i = 0; i < G_N_ELEMENTS(STATUS_LINES); i++)
        width = MAX(width, static_cast<int>(strlen(STATUS_LINES[i].label)));
    GString *out = g_string_new(NULL);
    for (gsize i = 0; i < G_N_ELEMENTS(STATUS_LINES); i++) {
        g_autofree gchar *value = STATUS_LINES[i].value(upnp, nat, daemon);
        g_string_append_printf(out, "%*s: %s\n", width, STATUS_LINES[i].label, value);
        // The mappings follow the NAT traversal settings, the daemon's line stays last.
        if (g_str_equal(STATUS_LINES[i].label, "Port range")) {
            // Gets the same width so that its lines align with these, and the present time in
            // seconds, as g_get_real_time counts microseconds.
            g_autofree gchar *mappings =
                upnpctl_mappings_text(width, g_get_real_time() / G_USEC_PER_SEC);
            g_string_append(out, mappings);
        }
    }
    // FALSE frees the GString but hands its buffer to the caller.
    return g_string_free(out, FALSE);
}

gchar *upnpctl_status_json(GVariant *upnp, GVariant *nat, GVariant *daemon)
{
    GString *out = g_string_new("{");
    append_json_members(out, upnp, UPNP_MEMBERS, G_N_ELEMENTS(UPNP_MEMBERS));
    g_string_append(out, ", \"NATTraversal\": {");
    append_json_members(out, nat, NAT_MEMBERS, G_N_ELEMENTS(NAT_MEMBERS));
    g_autofree gchar *mappings = upnpctl_mappings_json(g_get_real_time() / G_USEC_PER_SEC);
    // Nothing is written between PortRange and this text, so upnpctl_mappings_json has to bring
    // its own leading comma.
    g_string_append(out, mappings);
    g_string_append(out, "}, \"Daemon\": ");
    // A null daemon means that no service manager answered; an object with null members means that
    // it answered without those properties.
    if (daemon == NULL) {
        g_string_append(out, "null");
    } else {
        g_string_append(out, "{");
        append_json_members(out, daemon, DAEMON_MEMBERS, G_N_ELEMENTS(DAEMON_MEMBERS));
        g_string_append(out, "}");
    }
    g_string_append(out, "}\n");
    return g_string_free(out, FALSE);
}

// Opens the file-local escaping to other sources, so that all JSON strings follow the same rules.
void upnpctl_append_json_string(GString *out, const char *text)
{
    append_json_string(out, text);
}

gchar *upnpctl_change_text(const char *time, const char *interface, const char *property,
                           GVariant *value)
{
    // FALSE leaves out type annotations; strings keep their GVariant quotes, as in 'Lobby', while
    // a boolean reads true.
    g_autofree gchar *printed = g_variant_print(value, FALSE);
    return g_strdup_printf("%s %s %s %s", time, interface, property, printed);
}

// One object on one line, without a line feed at the end, unlike upnpctl_status_json. The value
// keeps its JSON type, so a boolean is true and not "true".
gchar *upnpctl_change_json(const char *time, const char *interface, const char *property,
                           GVariant *value)
{
    GString *out = g_string_new("{\"time\": ");
    append_json_string(out, time);
    g_string_append(out, ", \"interface\": ");
    append_json_string(out, interface);
    g_string_append(out, ", \"property\": ");
    append_json_string(out, property);
    g_string_append(out, ", \"value\": ");
    append_json(out, value);
    g_string_append(out, "}");
    return g_string_free(out, FALSE);
}
