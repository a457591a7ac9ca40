#pragma once

// Direct calls of an object's property handlers, and readable forms of what
// they answer.

#include <gio/gio.h>

#include <string>

#include "legacy_bus.h"
#include "fake_dbus_common.h"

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

inline const fake_dbus::Registration &registration()
{
    return fake_dbus::common().registrations.at(0);
}

// A property write as GDBus hands it to the object: Properties.Set through
// the registered method handler; value (floating or not) is consumed.
inline Outcome write(const char *property, GVariant *value, const char *path, const char *interface,
                     const char *sender = ":1.7")
{
    const fake_dbus::Registration &r = registration();
    g_autoptr(GVariant) owned = g_variant_take_ref(value);
    g_autoptr(GVariant) parameters =
        g_variant_ref_sink(g_variant_new("(ssv)", interface, property, owned));
    g_autofree gchar *text = g_variant_print(parameters, TRUE);
    test::HandlerReply reply = legacy_bus::caller().call(
        r.vtable, r.user_data, sender, path, "org.freedesktop.DBus.Properties", "Set", text);
    Outcome out;
    out.error_name = reply.error_name;
    out.message = reply.message;
    if (!reply.sent)
        out.error_name = "(no reply: " + reply.message + ")";
    return out;
}

inline Outcome read(const char *property, const char *path, const char *interface,
                    bool with_error = true)
{
    const fake_dbus::Registration &r = registration();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) value = r.vtable->get_property(nullptr, ":1.7", path, interface, property,
                                                       with_error ? &error : nullptr, r.user_data);
    if (value != nullptr)
        g_variant_take_ref(value);
    return outcome_of(error, value);
}

// A byte string holding exactly these bytes (no NUL is added).
inline GVariant *bytes(const std::string &raw)
{
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, raw.data(), raw.size(), 1);
}

} // namespace legacy_helpers
