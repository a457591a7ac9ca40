// The least a server can do for the product's core job, as a yardstick: one
// object with a string property on a bus name of its own, a setter that
// rewrites a settings file durably through liblumbo and emits one
// PropertiesChanged, and nothing else. bench-side-by-side measures the
// product against it.
//
// Environment: DBUS_SYSTEM_BUS_ADDRESS, UPNP_PLUGIN_ROOT (the settings file is
// $UPNP_PLUGIN_ROOT/etc/minimal/upnp).

#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>

#include "lumbo.h"

namespace
{

// Serves one property from a global string on a GLib main loop. main fills the globals before it
// asks for the bus name, and the callbacks run on that loop, so they share them without a lock. A
// call goes from on_method_call to set_friendly_name, which replaces the string, writes the file,
// emits the signal and then replies; reads are answered from memory. A lost name, SIGTERM or
// SIGINT ends the loop, and only then are the globals freed.
const char *const NAME = "com.tesk.Bench.Minimal";
const char *const PATH = "/com/tesk/Bench/Minimal";
const char *const IFACE = "com.tesk.Bench.Minimal";
const char *const XML = "<node><interface name='com.tesk.Bench.Minimal'>"
                        "<method name='SetFriendlyName'><arg type='s' direction='in'/></method>"
                        "<property name='FriendlyName' type='s' access='read'/>"
                        "</interface></node>";

gchar *friendly_name = nullptr;
gchar *settings_path = nullptr;
GDBusNodeInfo *node_info = nullptr;

void set_friendly_name(GDBusConnection *connection, GDBusMethodInvocation *invocation,
                       const gchar *name)
{
    g_free(friendly_name);
    friendly_name = g_strdup(name);
    // The same text and mode as the product's settings file.
    g_autofree gchar *contents =
        g_strdup_printf("UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='%s'", friendly_name);
    g_autoptr(GError) error = nullptr;
    if (!lumbo_set_file_contents_with_sync_full(settings_path, contents, -1, getuid(), getgid(),
                                                0640, &error))
        g_printerr("minimal-server: %s\n", error->message);

    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "FriendlyName", g_variant_new_string(friendly_name));
    // The null for "as" makes an empty list of invalidated names, as the new value is sent along.
    // g_variant_new uses up the builder, so it needs no clear.
    g_dbus_connection_emit_signal(connection, nullptr, PATH, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", IFACE, &changed, nullptr), nullptr);
    // No out arguments, so null stands for an empty reply. This gives up the invocation, which
    // must not be used afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_method_call(GDBusConnection *connection, const gchar *, const gchar *, const gchar *,
                    const gchar *, GVariant *parameters, GDBusMethodInvocation *invocation,
                    gpointer)
{
    const gchar *name = nullptr;
    // GDBus has already matched the call against the XML, which has one method taking one string.
    // "&s" borrows the text from parameters, so set_friendly_name must copy it before it replies.
    g_variant_get(parameters, "(&s)", &name);
    set_friendly_name(connection, invocation, name);
}

GVariant *on_get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                          const gchar *, GError **, gpointer)
{
    return g_variant_new_string(friendly_name);
}

const GDBusInterfaceVTable VTABLE = {on_method_call, on_get_property, nullptr, {}};

void on_bus_acquired(GDBusConnection *connection, const gchar *, gpointer)
{
    // Runs before the name is requested, so a client that sees the name finds the object in place.
    g_dbus_connection_register_object(connection, PATH, node_info->interfaces[0], &VTABLE, nullptr,
                                      nullptr, nullptr);
}

// Also runs when the bus cannot be reached or the name is already taken.
void on_name_lost(GDBusConnection *, const gchar *, gpointer data)
{
    g_printerr("minimal-server: cannot own %s\n", NAME);
    g_main_loop_quit(static_cast<GMainLoop *>(data));
}

gboolean on_quit_signal(gpointer data)
{
    g_main_loop_quit(static_cast<GMainLoop *>(data));
    // With its source gone the signal has its default action again: a second SIGTERM kills the
    // process.
    return G_SOURCE_REMOVE;
}

} // namespace

int main()
{
    const char *root = g_getenv("UPNP_PLUGIN_ROOT");
    // UPNP_PLUGIN_ROOT=/tmp/x gives /tmp/x/etc/minimal/upnp; unset gives /etc/minimal/upnp.
    settings_path = g_build_filename(root != nullptr ? root : "/", "etc/minimal/upnp", nullptr);
    friendly_name = g_strdup("Minimal");
    node_info = g_dbus_node_info_new_for_xml(XML, nullptr);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, on_quit_signal, loop);
    g_unix_signal_add(SIGINT, on_quit_signal, loop);
    guint owner_id = g_bus_own_name(G_BUS_TYPE_SYSTEM, NAME, G_BUS_NAME_OWNER_FLAGS_NONE,
                                    on_bus_acquired, nullptr, on_name_lost, loop, nullptr);
    g_main_loop_run(loop);
    g_bus_unown_name(owner_id);
    g_main_loop_unref(loop);
    g_free(friendly_name);
    g_free(settings_path);
    g_dbus_node_info_unref(node_info);
    return 0;
}
