// The least gupnp device program, as the yardstick of bench_upnpd.py: one
// Basic:1 root device from a description file, announced on ADDRESS with
// gupnp's defaults. SIGHUP re-announces it (byebye, then alive) after the
// description file was changed on disk; SIGTERM ends it.
//
//   minimal-device ADDRESS DESCRIPTION_DIR

#include <libgupnp/gupnp.h>

#include <glib-unix.h>

#include <stdio.h>

namespace
{

GMainLoop *loop = NULL;
GUPnPRootDevice *device = NULL;

gboolean on_hangup(gpointer)
{
    GSSDPResourceGroup *group = gupnp_root_device_get_ssdp_resource_group(device);
    gssdp_resource_group_set_available(group, FALSE);
    gssdp_resource_group_set_available(group, TRUE);
    return G_SOURCE_CONTINUE;
}

gboolean on_terminate(gpointer)
{
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: minimal-device ADDRESS DESCRIPTION_DIR [MESSAGE_DELAY_MS]\n");
        return 2;
    }
    g_autoptr(GError) error = NULL;
    g_autoptr(GInetAddress) address = g_inet_address_new_from_string(argv[1]);
    g_autoptr(GUPnPContext) context =
        gupnp_context_new_full(NULL, address, 0, GSSDP_UDA_VERSION_1_1, &error);
    if (context == NULL) {
        fprintf(stderr, "minimal-device: %s\n", error->message);
        return 1;
    }
    device = gupnp_root_device_new(context, "description.xml", argv[2], &error);
    if (device == NULL) {
        fprintf(stderr, "minimal-device: %s\n", error->message);
        return 1;
    }
    if (argc == 4)
        gssdp_resource_group_set_message_delay(gupnp_root_device_get_ssdp_resource_group(device),
                                               (guint)g_ascii_strtoull(argv[3], NULL, 10));
    gupnp_root_device_set_available(device, TRUE);
    loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGHUP, on_hangup, NULL);
    g_unix_signal_add(SIGTERM, on_terminate, NULL);
    printf("ready\n");
    fflush(stdout);
    g_main_loop_run(loop);
    g_clear_object(&device);
    g_main_loop_unref(loop);
    return 0;
}
