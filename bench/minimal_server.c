/* The strictest yardstick: minimal-server's job in plain C on GIO, built at
 * -O2, with no C++ runtime and no library of ours. One object with a string
 * property on a bus name of its own, a setter that rewrites the settings file
 * durably (temporary file, fsync, rename, directory fsync) and emits one
 * PropertiesChanged, and nothing else.
 *
 * Environment: DBUS_SYSTEM_BUS_ADDRESS, UPNP_PLUGIN_ROOT (the settings file is
 * $UPNP_PLUGIN_ROOT/etc/minimal-c/upnp). */

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <unistd.h>

#define NAME "com.tesk.Bench.MinimalC"
#define PATH "/com/tesk/Bench/Minimal"
#define IFACE "com.tesk.Bench.Minimal"

static const char XML[] = "<node><interface name='" IFACE "'>"
                          "<method name='SetFriendlyName'><arg type='s' direction='in'/></method>"
                          "<property name='FriendlyName' type='s' access='read'/>"
                          "</interface></node>";

static gchar *friendly_name;
static gchar *settings_dir;
static gchar *settings_path;
static gchar *temp_path;
static GDBusNodeInfo *node_info;

/* Opens path afresh just to fsync it; used on the settings directory, because a rename survives a
   power loss only once the directory entry itself is on disk. */
static gboolean sync_path(const char *path, int flags)
{
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0)
        return FALSE;
    gboolean ok = fsync(fd) == 0;
    /* close() stands first so that the descriptor is released even when fsync failed; with ok on
       the left, && would skip it. */
    return close(fd) == 0 && ok;
}

/* The same text and mode as the product's settings file. */
static gboolean write_settings(const char *contents)
{
    /* O_TRUNC discards what an interrupted earlier run may have left in the temporary file. */
    int fd = open(temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0)
        return FALSE;
    size_t length = strlen(contents);
    /* A short write counts as a failure: if 10 of 45 bytes go out, the comparison is false and
       fsync is skipped. */
    gboolean ok = write(fd, contents, length) == (ssize_t)length && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    /* The order matters: the data is synced before the rename, so the settings path names either
       the old complete file or the new one, never a partial one. After any failure the rename is
       skipped and the old file stays. */
    return ok && rename(temp_path, settings_path) == 0 && sync_path(settings_dir, O_RDONLY);
}

/* Runs on the main loop's thread and blocks it through both fsyncs, so the signal and the reply
   leave only after the write attempt has ended. */
static void set_friendly_name(GDBusConnection *connection, GDBusMethodInvocation *invocation,
                              const gchar *name)
{
    g_free(friendly_name);
    friendly_name = g_strdup(name);
    gchar *contents = g_strdup_printf("UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='%s'", friendly_name);
    if (!write_settings(contents))
        g_printerr("minimal-server-c: cannot write %s\n", settings_path);
    g_free(contents);

    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "FriendlyName", g_variant_new_string(friendly_name));
    /* The NULL destination broadcasts the signal. The NULL for "as" stands for an empty list of
       invalidated properties, since the new value is sent along in changed. */
    g_dbus_connection_emit_signal(connection, NULL, PATH, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", IFACE, &changed, NULL), NULL);
    /* Consumes the invocation, so it must not be touched afterwards. The signal is queued before
       this reply, so the caller receives them in that order. */
    g_dbus_method_invocation_return_value(invocation, NULL);
}

/* Needs no check of the method name or argument type: GDBus matches calls against the registered
   interface, which has one method taking one string. */
static void on_method_call(GDBusConnection *connection, const gchar *sender, const gchar *path,
                           const gchar *iface, const gchar *method, GVariant *parameters,
                           GDBusMethodInvocation *invocation, gpointer data)
{
    const gchar *name = NULL;
    /* "&s" borrows the string from parameters instead of copying it; set_friendly_name makes its
       own copy. */
    g_variant_get(parameters, "(&s)", &name);
    set_friendly_name(connection, invocation, name);
}

static GVariant *on_get_property(GDBusConnection *connection, const gchar *sender,
                                 const gchar *path, const gchar *iface, const gchar *property,
                                 GError **error, gpointer data)
{
    return g_variant_new_string(friendly_name);
}

/* The setter slot is NULL because the interface declares its property read-only. */
static const GDBusInterfaceVTable VTABLE = {on_method_call, on_get_property, NULL, {0}};

/* GDBus calls this before it requests the name, so the object already exists when clients see the
   name appear. */
static void on_bus_acquired(GDBusConnection *connection, const gchar *name, gpointer data)
{
    g_dbus_connection_register_object(connection, PATH, node_info->interfaces[0], &VTABLE, NULL,
                                      NULL, NULL);
}

/* Also runs when no bus connection could be made; connection is then NULL, so it is not used here. */
static void on_name_lost(GDBusConnection *connection, const gchar *name, gpointer data)
{
    g_printerr("minimal-server-c: cannot own %s\n", NAME);
    g_main_loop_quit(data);
}

static gboolean on_quit_signal(gpointer data)
{
    g_main_loop_quit(data);
    return G_SOURCE_REMOVE;
}

int main(void)
{
    const char *root = g_getenv("UPNP_PLUGIN_ROOT");
    settings_dir = g_build_filename(root != NULL ? root : "/", "etc/minimal-c", NULL);
    settings_path = g_build_filename(settings_dir, "upnp", NULL);
    /* In the same directory as the target, since rename() cannot cross file systems. */
    temp_path = g_build_filename(settings_dir, ".upnp.tmp", NULL);
    g_mkdir_with_parents(settings_dir, 0755);
    friendly_name = g_strdup("Minimal");
    node_info = g_dbus_node_info_new_for_xml(XML, NULL);
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGTERM, on_quit_signal, loop);
    g_unix_signal_add(SIGINT, on_quit_signal, loop);
    guint owner_id = g_bus_own_name(G_BUS_TYPE_SYSTEM, NAME, G_BUS_NAME_OWNER_FLAGS_NONE,
                                    on_bus_acquired, NULL, on_name_lost, loop, NULL);
    g_main_loop_run(loop);
    g_bus_unown_name(owner_id);
    g_main_loop_unref(loop);
    g_free(friendly_name);
    g_free(settings_path);
    g_free(temp_path);
    g_free(settings_dir);
    g_dbus_node_info_unref(node_info);
    return 0;
}
