#include "ssdp.h"

#include "description.h"
#include "http.h"
#include "log.h"

#include <libsoup/soup.h>

#include <sys/utsname.h>

namespace
{

// gssdp's message types, as its message-received signal gives them.
constexpr gint SSDP_DISCOVERY_REQUEST = 0;

// A control point sends a few M-SEARCHes when it starts and one now and then;
// these bounds leave that alone and cut a flood short.
constexpr double SOURCE_BURST = 10;
constexpr double SOURCE_PER_SECOND = 5;
constexpr double ALL_BURST = 50;
constexpr double ALL_PER_SECOND = 25;
// Sources remembered at most; a table this full is emptied and starts over.
constexpr guint MAX_SOURCES = 1024;
// Replies wait a random time up to MX seconds; UPnP devices treat more than 5
// as 5, which with the rates above bounds the queue of waiting replies to
// ALL_PER_SECOND * 5 searches.
constexpr const char *MAX_MX = "5";

struct Bucket {
    double tokens;
    gint64 last_us;
};

GUPnPContext *context = NULL;
GSSDPResourceGroup *group = NULL;
GInetAddressMask *subnet = NULL;
GHashTable *sources = NULL; // source address -> Bucket
Bucket all_sources = {ALL_BURST, 0};
gulong filter_handler = 0;

gboolean take_token(Bucket *bucket, double burst, double per_second, gint64 now)
{
    if (bucket->last_us != 0)
        bucket->tokens += (double)(now - bucket->last_us) * per_second / G_USEC_PER_SEC;
    bucket->tokens = MIN(bucket->tokens, burst);
    bucket->last_us = now;
    if (bucket->tokens < 1)
        return FALSE;
    bucket->tokens -= 1;
    return TRUE;
}

gboolean source_allowed(const char *from_ip)
{
    gint64 now = g_get_monotonic_time();
    auto *bucket = static_cast<Bucket *>(g_hash_table_lookup(sources, from_ip));
    if (bucket == NULL) {
        if (g_hash_table_size(sources) >= MAX_SOURCES)
            g_hash_table_remove_all(sources);
        bucket = g_new0(Bucket, 1);
        bucket->tokens = SOURCE_BURST;
        g_hash_table_insert(sources, g_strdup(from_ip), bucket);
    }
    return take_token(bucket, SOURCE_BURST, SOURCE_PER_SECOND, now) &&
           take_token(&all_sources, ALL_BURST, ALL_PER_SECOND, now);
}

gboolean on_subnet(const char *from_ip)
{
    g_autoptr(GInetAddress) from = g_inet_address_new_from_string(from_ip);
    return from != NULL && g_inet_address_get_family(from) == G_SOCKET_FAMILY_IPV4 &&
           g_inet_address_mask_matches(subnet, from);
}

// Runs before the resource group's own handler (connected first); stopping
// the emission keeps the group from answering.
void on_message(GSSDPClient *client, const char *from_ip, guint, gint type,
                SoupMessageHeaders *headers, gpointer)
{
    if (type != SSDP_DISCOVERY_REQUEST)
        return;
    if (from_ip == NULL || !on_subnet(from_ip)) {
        upnpd_log_limited(UPNPD_LOG_SSDP_REFUSED,
                          "ignored an M-SEARCH from %s, not on the subnet of %s",
                          from_ip != NULL ? from_ip : "?", gssdp_client_get_host_ip(client));
        g_signal_stop_emission_by_name(client, "message-received");
        return;
    }
    if (!source_allowed(from_ip)) {
        upnpd_log_limited(UPNPD_LOG_SSDP_LIMITED, "too many M-SEARCHes, from %s among others",
                          from_ip);
        g_signal_stop_emission_by_name(client, "message-received");
        return;
    }
    const char *mx = soup_message_headers_get_one(headers, "MX");
    if (mx != NULL && g_ascii_strtoull(mx, NULL, 10) > 5)
        soup_message_headers_replace(headers, "MX", MAX_MX);
}

void add_resources(const UpnpdSsdpDevice *device)
{
    g_autofree gchar *location = g_strdup_printf("http://%s:%u%s", device->address->text,
                                                 device->http_port, UPNPD_DESCRIPTION_PATH);
    g_autofree gchar *root_usn = g_strconcat(device->udn, "::upnp:rootdevice", NULL);
    g_autofree gchar *type_usn = g_strconcat(device->udn, "::", UPNPD_DEVICE_TYPE, NULL);
    gssdp_resource_group_add_resource_simple(group, "upnp:rootdevice", root_usn, location);
    gssdp_resource_group_add_resource_simple(group, device->udn, device->udn, location);
    gssdp_resource_group_add_resource_simple(group, UPNPD_DEVICE_TYPE, type_usn, location);
}

} // namespace

gboolean upnpd_ssdp_start(const UpnpdSsdpDevice *device, GError **error)
{
    context = gupnp_context_new_full(device->address->interface, device->address->address, 0,
                                     GSSDP_UDA_VERSION_1_1, error);
    if (context == NULL)
        return FALSE;
    // The context brings an HTTP server of its own; the description is served
    // by ours, with its bounds, on the fixed port, so this one must not listen.
    soup_server_disconnect(gupnp_context_get_server(context));
    subnet = G_INET_ADDRESS_MASK(g_object_ref(device->address->subnet));
    sources = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    filter_handler = g_signal_connect(context, "message-received", G_CALLBACK(on_message), NULL);
    // SERVER: OS/version UPnP/1.1 product/version, as UDA 1.1 has it.
    struct utsname system;
    gboolean known = uname(&system) == 0;
    g_autofree gchar *server =
        g_strdup_printf("%s/%s UPnP/1.1 upnpd/%s", known ? system.sysname : "Linux",
                        known ? system.release : "0", UPNPD_VERSION);
    gssdp_client_set_server_id(GSSDP_CLIENT(context), server);
    gssdp_client_set_boot_id(GSSDP_CLIENT(context), device->boot_id);
    gssdp_client_set_config_id(GSSDP_CLIENT(context), (gint32)device->config_id);
    group = gssdp_resource_group_new(GSSDP_CLIENT(context));
    gssdp_resource_group_set_message_delay(group, UPNPD_SSDP_MESSAGE_DELAY_MS);
    add_resources(device);
    gssdp_resource_group_set_available(group, TRUE);
    return TRUE;
}

GUPnPContext *upnpd_ssdp_context(void)
{
    return context;
}

void upnpd_ssdp_reannounce(guint32 config_id)
{
    if (group == NULL)
        return;
    gssdp_client_set_config_id(GSSDP_CLIENT(context), (gint32)config_id);
    gssdp_resource_group_set_available(group, FALSE);
    gssdp_resource_group_set_available(group, TRUE);
}

void upnpd_ssdp_withdraw(void)
{
    if (group != NULL)
        gssdp_resource_group_set_available(group, FALSE);
}

void upnpd_ssdp_stop(void)
{
    g_clear_object(&group);
    if (context != NULL && filter_handler != 0)
        g_signal_handler_disconnect(context, filter_handler);
    filter_handler = 0;
    g_clear_object(&context);
    g_clear_object(&subnet);
    g_clear_pointer(&sources, g_hash_table_unref);
}
