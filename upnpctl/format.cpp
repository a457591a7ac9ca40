#include "format.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace upnpctl
{

namespace
{

const char *const UNKNOWN = "unknown";

// A property of the expected type from a GetAll dictionary; nullptr when absent.
GVariant *lookup(GVariant *dict, const char *key, const GVariantType *type)
{
    if (dict == nullptr)
        return nullptr;
    return g_variant_lookup_value(dict, key, type);
}

std::string flag_text(GVariant *dict, const char *key, const char *yes, const char *no)
{
    g_autoptr(GVariant) value = lookup(dict, key, G_VARIANT_TYPE_BOOLEAN);
    if (value == nullptr)
        return UNKNOWN;
    return g_variant_get_boolean(value) ? yes : no;
}

// An empty address reads "-".
std::string address_text(GVariant *dict, const char *key)
{
    g_autoptr(GVariant) value = lookup(dict, key, G_VARIANT_TYPE_STRING);
    if (value == nullptr)
        return UNKNOWN;
    const char *text = g_variant_get_string(value, nullptr);
    return *text ? text : "-";
}

std::string name_text(GVariant *dict)
{
    g_autoptr(GVariant) value = lookup(dict, "FriendlyName", G_VARIANT_TYPE_STRING);
    return value ? g_variant_get_string(value, nullptr) : UNKNOWN;
}

std::string range_text(GVariant *dict)
{
    g_autoptr(GVariant) value = lookup(dict, "PortRange", G_VARIANT_TYPE("(uu)"));
    if (value == nullptr)
        return UNKNOWN;
    guint32 min = 0;
    guint32 max = 0;
    g_variant_get(value, "(uu)", &min, &max);
    return std::to_string(min) + "-" + std::to_string(max);
}

std::string nat_text(GVariant *nat)
{
    return flag_text(nat, "Enabled", "enabled", "disabled") + " (" +
           flag_text(nat, "Active", "active", "not active") + ")";
}

void append_json(std::string &out, GVariant *value);

void append_json_items(std::string &out, GVariant *container)
{
    out += "[";
    gsize count = g_variant_n_children(container);
    for (gsize i = 0; i < count; i++) {
        g_autoptr(GVariant) child = g_variant_get_child_value(container, i);
        if (i > 0)
            out += ", ";
        append_json(out, child);
    }
    out += "]";
}

void append_json(std::string &out, GVariant *value)
{
    if (value == nullptr) {
        out += "null";
        return;
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        g_autoptr(GVariant) inner = g_variant_get_variant(value);
        append_json(out, inner);
        return;
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        out += g_variant_get_boolean(value) ? "true" : "false";
        return;
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        out += json_string(g_variant_get_string(value, nullptr));
        return;
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        out += std::to_string(g_variant_get_uint32(value));
        return;
    }
    if (g_variant_is_container(value)) {
        append_json_items(out, value);
        return;
    }
    // No other type comes from the service; keep it readable all the same.
    g_autofree gchar *printed = g_variant_print(value, FALSE);
    out += json_string(printed);
}

// The members named, each with its type, as "key": value pairs.
std::string json_members(GVariant *dict,
                         std::initializer_list<std::pair<const char *, const char *>> members)
{
    std::string out;
    for (const auto &[key, type] : members) {
        g_autoptr(GVariant) value = lookup(dict, key, G_VARIANT_TYPE(type));
        if (!out.empty())
            out += ", ";
        out += json_string(key) + ": ";
        append_json(out, value);
    }
    return out;
}

} // namespace

std::string json_string(const char *text)
{
    std::string out = "\"";
    for (const char *p = text; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += *p;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            char escaped[8];
            g_snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += *p;
        }
    }
    return out + "\"";
}

std::string status_text(GVariant *upnp, GVariant *nat)
{
    const std::vector<std::pair<const char *, std::string>> lines = {
        {"UPnP", flag_text(upnp, "Enabled", "enabled", "disabled")},
        {"Friendly name", name_text(upnp)},
        {"NAT traversal", nat_text(nat)},
        {"Router", address_text(nat, "Router")},
        {"External address", address_text(nat, "ExternalIPAddress")},
        {"Port range", range_text(nat)},
    };
    size_t width = 0;
    for (const auto &line : lines)
        width = std::max(width, strlen(line.first));
    std::string out;
    for (const auto &[label, value] : lines)
        out += std::string(width - strlen(label), ' ') + label + ": " + value + "\n";
    return out;
}

std::string status_json(GVariant *upnp, GVariant *nat)
{
    return "{" + json_members(upnp, {{"Enabled", "b"}, {"FriendlyName", "s"}}) +
           ", \"NATTraversal\": {" +
           json_members(nat, {{"Enabled", "b"},
                              {"Active", "b"},
                              {"Router", "s"},
                              {"ExternalIPAddress", "s"},
                              {"PortRange", "(uu)"}}) +
           "}}\n";
}

std::string change_text(const char *time, const char *interface, const char *property,
                        GVariant *value)
{
    g_autofree gchar *printed = g_variant_print(value, FALSE);
    return std::string(time) + " " + interface + " " + property + " " + printed;
}

std::string change_json(const char *time, const char *interface, const char *property,
                        GVariant *value)
{
    std::string out = "{\"time\": " + json_string(time) +
                      ", \"interface\": " + json_string(interface) +
                      ", \"property\": " + json_string(property) + ", \"value\": ";
    append_json(out, value);
    return out + "}";
}

} // namespace upnpctl
