#pragma once

// Direct calls of an object's property handlers, and readable forms of what
// they answer and log.

#include <gio/gio.h>

#include <string>
#include <vector>

#include "legacy_fakes.h"
#include "test_support.h"
#include "upnp_log.h"

namespace legacy_helpers
{

// The D-Bus error name and message, as a caller would see them; or, on
// success, "ok" and for a read the value printed with its type.
struct Outcome {
    std::string error_name;
    std::string message;
    std::string value;

    bool ok() const
    {
        return error_name.empty();
    }
};

inline Outcome outcome_of(GError *error, GVariant *value)
{
    Outcome out;
    if (error != nullptr) {
        g_autofree gchar *name = g_dbus_error_encode_gerror(error);
        out.error_name = name;
        out.message = error->message;
    }
    if (value != nullptr) {
        g_autofree gchar *text = g_variant_print(value, TRUE);
        out.value = text;
    }
    return out;
}

inline const legacy_fakes::Registration &registration()
{
    return legacy_fakes::common().registrations.at(0);
}

// The registered set_property handler; value (floating or not) is consumed.
inline Outcome write(const char *property, GVariant *value, const char *path, const char *interface,
                     const char *sender = ":1.7")
{
    const legacy_fakes::Registration &r = registration();
    g_autoptr(GVariant) owned = g_variant_take_ref(value);
    g_autoptr(GError) error = nullptr;
    gboolean taken = r.vtable->set_property(nullptr, sender, path, interface, property, owned,
                                            &error, r.user_data);
    Outcome out = outcome_of(error, nullptr);
    if (taken != (error == nullptr))
        out.error_name = "(handler result and error disagree)";
    return out;
}

inline Outcome read(const char *property, const char *path, const char *interface,
                    bool with_error = true)
{
    const legacy_fakes::Registration &r = registration();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) value = r.vtable->get_property(nullptr, ":1.7", path, interface, property,
                                                       with_error ? &error : nullptr, r.user_data);
    if (value != nullptr)
        g_variant_ref_sink(value);
    return outcome_of(error, value);
}

// A byte string holding exactly these bytes (no NUL is added).
inline GVariant *bytes(const std::string &raw)
{
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, raw.data(), raw.size(), 1);
}

// "E message" / "W message" per line.
inline std::vector<std::string> log_lines(const test::LogCapture &log)
{
    std::vector<std::string> out;
    for (const auto &line : log.lines()) {
        const char *level = line.level == UPNP_LOG_LEVEL_ERROR   ? "E "
                            : line.level == G_LOG_LEVEL_WARNING  ? "W "
                            : line.level == G_LOG_LEVEL_CRITICAL ? "CRITICAL "
                                                                 : "? ";
        out.push_back(level + line.message);
    }
    return out;
}

// "method Sync()", "property MaxPort i readwrite", in declaration order.
inline std::vector<std::string> describe(const GDBusInterfaceInfo *info)
{
    std::vector<std::string> lines;
    for (int i = 0; info->methods != nullptr && info->methods[i] != nullptr; i++) {
        const GDBusMethodInfo *m = info->methods[i];
        bool no_args = (m->in_args == nullptr || m->in_args[0] == nullptr) &&
                       (m->out_args == nullptr || m->out_args[0] == nullptr);
        lines.push_back("method " + std::string(m->name) + (no_args ? "()" : "(...)"));
    }
    for (int i = 0; info->signals != nullptr && info->signals[i] != nullptr; i++)
        lines.push_back("signal " + std::string(info->signals[i]->name));
    for (int i = 0; info->properties != nullptr && info->properties[i] != nullptr; i++) {
        const GDBusPropertyInfo *p = info->properties[i];
        bool readable = p->flags & G_DBUS_PROPERTY_INFO_FLAGS_READABLE;
        bool writable = p->flags & G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE;
        lines.push_back("property " + std::string(p->name) + " " + p->signature + " " +
                        (readable && writable ? "readwrite"
                         : readable           ? "read"
                         : writable           ? "write"
                                              : "none"));
    }
    return lines;
}

} // namespace legacy_helpers
