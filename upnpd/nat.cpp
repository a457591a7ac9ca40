/*
 * Keeps the services of a configuration file reachable through an Internet gateway by asking it
 * for port mappings and renewing them. SSDP browsers fill a table of candidates; one whose
 * description can be read becomes igd, and a round then removes leftovers, reads the external
 * address and maps the services one after another. A timer leads to the next round or search, with
 * backoff after failures. All state is file-static and driven by main loop callbacks, without
 * locking. Cancelling work ends the chain in progress, so a new chain first calls reset_work().
 * Stopping and reloading share one path that deletes the mappings first.
 */
#include "nat.h"

#include "igd.h"
#include "log.h"
#include "nat_files.h"
#include "nat_report.h"
#include "services_conf.h"

#include <string.h>

#ifndef UPNPD_SERVICES_FILE
#define UPNPD_SERVICES_FILE "/etc/upnp/upnpd.conf"
#endif

namespace
{

const char *const SEARCH_TARGETS[] = {
    // A browser for version 1 also reports WANIPConnection:2.
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
const guint SEARCH_COUNT = G_N_ELEMENTS(SEARCH_TARGETS);
const guint LEASE_S = 3600;
// The shortest lease the knob takes: a renewal at most once a second.
const guint MIN_LEASE_S = 2;
const guint MAX_TRIES = 16;
const guint NO_GATEWAY_S = 10;
const guint MAX_CANDIDATES = 16;
const guint MAX_BACKOFF_S = 300;
// Deleting the mappings at stop, before the last report; the report's own
// bound keeps the whole stop within 5 s.
const guint STOP_DELETE_MS = 2000;
// gssdp's message types, as its internal signal hands them out.
const int SSDP_DISCOVERY_REQUEST = 0;

// One service's state at the gateway, at the same index as in services. lease is also the length
// to ask for next: it starts as lease_s and turns 0 once the gateway grants only a permanent one.
// renewed is wall-clock time in seconds.
struct Mapping {
    guint port; // external port held, or last held (tried first again)
    guint lease;
    gboolean mapped;
    gint64 renewed;
};

enum Phase {
    PHASE_OFF,        // disabled, nothing to map, or stopped
    PHASE_SEARCHING,  // no gateway yet
    PHASE_DESCRIBING, // reading a gateway's description
    PHASE_ROUND,      // asking the gateway
    PHASE_WAITING,    // mapped, or failed: until the timer or an event
    PHASE_STOPPING,
};

// ---- state ------------------------------------------------------------------

GUPnPContext *context = NULL;
gchar *address = NULL;
gchar *state_dir = NULL;
gboolean enabled = FALSE;
gchar *router = NULL;
guint min_port = 0, max_port = 0;
GPtrArray *services = NULL; // UpnpdService
GArray *mappings = NULL;    // Mapping, one per service
GPtrArray *stale = NULL;    // UpnpdPermanentMapping left by an earlier run
Phase phase = PHASE_OFF;

SoupSession *session = NULL;
GSSDPResourceBrowser *browsers[SEARCH_COUNT] = {};
gulong message_handler = 0;
GHashTable *candidates = NULL; // location -> USN, gateways seen and not gone
GHashTable *refused = NULL;    // locations whose description failed, until seen again
UpnpdIgd *igd = NULL;
gchar *igd_uuid = NULL;
// The restart check compares this BOOTID with later ones; the flag tells a first sighting, which
// proves nothing, from a change.
guint igd_boot_id = 0;
gboolean igd_boot_id_known = FALSE;
gchar *external_ip = NULL;
gchar *last_reason = NULL;
guint lease_s = LEASE_S;

// The cancellable of the chain in progress. A callback that finds its request cancelled must
// return without touching the state, because a new chain may already run.
GCancellable *work = NULL;
// One id serves renewal, retry and the search deadline; 0 means none is pending.
guint timer = 0;
guint backoff_s = 0;

// The round in progress: which service, and its tries.
guint round_index = 0;
// Counts the ports refused with a conflict for the current service; together with round_start it
// gives the port being tried.
guint round_try = 0;
guint round_start = 0;
guint round_mapped = 0;
gchar *round_failure = NULL;

void (*stop_done)(gpointer) = NULL;
void (*after_removal)(void) = NULL;
GPtrArray *pending_services = NULL; // the list a reload maps once the old one is removed
gpointer stop_data = NULL;
guint stop_timer = 0;
guint stop_index = 0;

void round_begin(void);
void next_service(void);
void search(void);
void describe_next(void);

const UpnpdService *service_at(guint i)
{
    return static_cast<const UpnpdService *>(services->pdata[i]);
}

Mapping *mapping_at(guint i)
{
    return &g_array_index(mappings, Mapping, i);
}

void reset_work(void)
{
    if (work != NULL)
        g_cancellable_cancel(work);
    g_clear_object(&work);
    work = g_cancellable_new();
}

void clear_timer(void)
{
    g_clear_handle_id(&timer, g_source_remove);
}

// ---- reporting and publishing -------------------------------------------

// One line per reason: a retry that fails the same way says nothing new.
void note_reason(const char *prefix, const char *reason)
{
    // last_reason is cleared after a complete round, so the same failure is logged again if it
    // returns later.
    if (g_strcmp0(reason, last_reason) != 0)
        upnpd_log(LOG_WARNING, "NAT traversal%s: %s", prefix, reason);
    g_free(last_reason);
    last_reason = g_strdup(reason);
}

void fail(const char *reason)
{
    note_reason(" inactive", reason);
    upnpd_nat_report_set(FALSE, "");
}

// The record of service i's mapping, as the state directory keeps it.
UpnpdPermanentMapping *permanent_of(guint i)
{
    UpnpdPermanentMapping *p = g_new0(UpnpdPermanentMapping, 1);
    *p = {g_strdup(service_at(i)->protocol), mapping_at(i)->port, g_strdup(address),
          service_at(i)->internal_port};
    return p;
}

// Writes out both views of the present state: the list of active mappings, and the record of
// permanent ones that a later run has to remove. A leased mapping is left out of the record
// because it expires by itself. Both are rebuilt from nothing, so a call also drops what is no
// longer mapped.
void publish(void)
{
    g_autofree UpnpdPublishedMapping *list = g_new0(UpnpdPublishedMapping, services->len + 1);
    guint count = 0;
    g_autoptr(GPtrArray) permanent =
        g_ptr_array_new_with_free_func((GDestroyNotify)upnpd_permanent_mapping_free);
    for (guint i = 0; i < services->len; i++) {
        const Mapping *m = mapping_at(i);
        if (!m->mapped)
            continue;
        list[count++] = {service_at(i)->name,
                         service_at(i)->protocol,
                         service_at(i)->internal_port,
                         m->port,
                         m->lease,
                         m->renewed};
        if (m->lease != 0)
            continue;
        g_ptr_array_add(permanent, permanent_of(i));
    }
    // Those of an earlier run not yet removed stay recorded too.
    for (guint i = 0; stale != NULL && i < stale->len; i++) {
        const UpnpdPermanentMapping *s = static_cast<UpnpdPermanentMapping *>(stale->pdata[i]);
        UpnpdPermanentMapping *p = g_new0(UpnpdPermanentMapping, 1);
        *p = {g_strdup(s->protocol), s->external_port, g_strdup(s->internal_client),
              s->internal_port};
        g_ptr_array_add(permanent, p);
    }
    upnpd_nat_files_publish(list, count);
    if (state_dir != NULL)
        upnpd_nat_files_save_permanent(state_dir, permanent);
}

// Only forgets the mappings on this side; nothing is sent to the gateway. The port numbers stay,
// so stable_port() asks for the same ones again.
void unmap_all(void)
{
    for (guint i = 0; mappings != NULL && i < mappings->len; i++)
        mapping_at(i)->mapped = FALSE;
    if (services != NULL)
        publish();
}

// Tests the bytes of an IPv4 address by mask: 172.31.x.x has 31 & 0xf0 = 16 and matches,
// 172.32.x.x gives 32 and does not; 100.127.x.x has 127 & 0xc0 = 64 and matches the shared range.
gboolean is_private(const guint8 *b)
{
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 100 && (b[1] & 0xc0) == 64) || (b[0] == 169 && b[1] == 254);
}

// NULL when `text` is a usable external address, else why not.
const char *check_external(const char *text)
{
    if (text == NULL || *text == '\0')
        return "the gateway has no external address";
    g_autoptr(GInetAddress) inet = g_inet_address_new_from_string(text);
    if (inet == NULL || g_inet_address_get_family(inet) != G_SOCKET_FAMILY_IPV4 ||
        strchr(text, ':') != NULL)
        return "the gateway's external address is not an IPv4 address";
    if (g_inet_address_get_is_any(inet) || g_inet_address_get_is_multicast(inet) ||
        g_inet_address_get_is_loopback(inet))
        return "the gateway's external address is not a usable address";
    return NULL;
}

// Takes only text that check_external() accepted: the parse here is not checked, and is_private()
// reads IPv4 bytes. An unchanged address returns early, so a renewal does not repeat the warning.
void note_external(const char *text)
{
    if (g_strcmp0(text, external_ip) == 0)
        return;
    g_free(external_ip);
    external_ip = g_strdup(text);
    g_autoptr(GInetAddress) inet = g_inet_address_new_from_string(text);
    if (is_private(g_inet_address_to_bytes(inet)))
        upnpd_log(LOG_WARNING,
                  "NAT traversal: the gateway's external address %s is private or shared: "
                  "another NAT lies in front of it",
                  text);
}

// ---- scheduling ---------------------------------------------------------

gboolean on_timer(gpointer)
{
    // The id is cleared first, because the source ends with this call and search() arms a new
    // timer only when it is 0.
    timer = 0;
    if (igd != NULL)
        round_begin();
    else
        search();
    return G_SOURCE_REMOVE;
}

void retry_later(void)
{
    clear_timer();
    phase = PHASE_WAITING;
    // Doubles from 2 s up to the cap: 2, 4, 8 and so on to 256, then 300 instead of 512.
    // round_finish() resets it after a round that mapped every service, and release() does so on a
    // reload.
    backoff_s = backoff_s == 0 ? 2 : MIN(backoff_s * 2, MAX_BACKOFF_S);
    timer = g_timeout_add_seconds(backoff_s, on_timer, NULL);
}

// The gateway stopped answering or left: everything it held is gone for us.
void gateway_lost(const char *reason)
{
    // Cancels first, so that answers still under way cannot act on a gateway that is being freed.
    // The candidate stays in the table unless its byebye removed it, so the next search can pick
    // it again.
    reset_work();
    g_clear_pointer(&igd, upnpd_igd_free);
    g_clear_pointer(&igd_uuid, g_free);
    igd_boot_id_known = FALSE;
    unmap_all();
    fail(reason);
    retry_later();
}

// ---- a round: remove what an earlier run left, read the address, map -----

gboolean is_transport_error(const GError *error)
{
    // Errors of the UPnP domain mean that something answered, even if only with an HTTP status or
    // unreadable text; they count as refusals and keep the gateway. Anything else, such as a
    // timeout or a closed connection, counts as the gateway being gone.
    return error->domain != UPNPD_IGD_ERROR;
}

// A round's answer, or NULL with *over set when the round has ended with it
// (cancelled, or the gateway gone); else NULL with the gateway's refusal.
GHashTable *round_answer(GAsyncResult *result, GError **error, gboolean *over)
{
    GHashTable *out = upnpd_igd_call_finish(result, error);
    *over = FALSE;
    if (out != NULL)
        return out;
    if (g_error_matches(*error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        *over = TRUE;
    } else if (is_transport_error(*error)) {
        g_autofree gchar *reason =
            g_strdup_printf("the gateway did not answer: %s", (*error)->message);
        *over = TRUE;
        // This frees igd and arms the retry, which is why callers return as soon as *over is set.
        gateway_lost(reason);
    }
    return NULL;
}

void round_finish(void)
{
    phase = PHASE_WAITING;
    publish();
    clear_timer();
    // Nothing mapped reports inactive; some mapped reports active but retries with backoff; all
    // mapped switches to the renewal timer. With 2 of 3 services mapped, the state is active and
    // the next round starts after the backoff.
    if (round_mapped == 0) {
        fail(round_failure != NULL ? round_failure : "nothing was mapped");
        retry_later();
        return;
    }
    if (round_failure != NULL)
        note_reason("", round_failure);
    else
        g_clear_pointer(&last_reason, g_free);
    upnpd_nat_report_set(TRUE, external_ip);
    if (round_mapped < services->len) {
        retry_later();
        return;
    }
    // A complete round ends the backoff. The timer below takes milliseconds: a lease of 3600 s
    // gives 3600 * 500 = 1,800,000 ms, or 30 minutes.
    backoff_s = 0;
    // Renewed at half the lease; a permanent one is checked as often, which
    // also notices a gateway that lost it. Not on whole seconds: a lease of a
    // few seconds (the tests') would lose most of its margin to the rounding.
    timer = g_timeout_add(lease_s * 500, on_timer, NULL);
}

// Only the first failure of a round is kept for the report, but the round goes on with the next
// service, so one refusal does not hold back the others.
void service_failed(const char *reason)
{
    const UpnpdService *service = service_at(round_index);
    // A renewal refused leaves nothing we can count on.
    mapping_at(round_index)->mapped = FALSE;
    if (round_failure == NULL)
        round_failure = g_strdup_printf("service %s (%s %u) not mapped: %s", service->name,
                                        service->protocol, service->internal_port, reason);
    round_index++;
    next_service();
}

void service_mapped(guint port, guint lease)
{
    Mapping *m = mapping_at(round_index);
    const UpnpdService *service = service_at(round_index);
    if (!m->mapped || m->port != port)
        upnpd_log(LOG_INFO, "NAT traversal: service %s mapped: external %s port %u to %s:%u%s",
                  service->name, service->protocol, port, address, service->internal_port,
                  lease == 0 ? " (permanent lease)" : "");
    *m = {port, lease, TRUE, g_get_real_time() / G_USEC_PER_SEC};
    round_mapped++;
    round_index++;
    next_service();
}

// The first port tried: the one held last, else one chosen from the device's
// identity and the service, so a restart tends to ask for the same port and
// two devices behind one gateway tend not to.
guint stable_port(guint index)
{
    const UpnpdService *service = service_at(index);
    guint held = mapping_at(index)->port;
    // An entry never mapped has port 0, which fails here because begin() refuses a min_port of 0.
    if (held >= min_port && held <= max_port)
        return held;
    g_autofree gchar *machine = NULL;
    g_file_get_contents("/etc/machine-id", &machine, NULL, NULL);
    g_autofree gchar *seed =
        g_strdup_printf("%s\n%s\n%s\n%u", machine != NULL ? machine : "", service->name,
                        service->protocol, service->internal_port);
    g_autofree gchar *digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, seed, -1);
    // The digest has 64 hex digits; the last 8 make a 32-bit number. Reduced by the size of the
    // range it stays inside: with 40000 to 40099, a value of 1234 gives 40034.
    guint64 value = g_ascii_strtoull(digest + 56, NULL, 16);
    return min_port + (guint)(value % (max_port - min_port + 1));
}

// Walks the range from round_start and wraps at its end: with 40000 to 40009 and a start of 40008,
// tries 0 to 3 give 40008, 40009, 40000 and 40001. round_start must lie in the range, which
// stable_port() ensures.
guint port_of_try(guint n)
{
    guint range = max_port - min_port + 1;
    return min_port + (round_start - min_port + n) % range;
}

// Never more tries than ports, so that no port is asked for twice in a narrow range: 5000 to 5004
// allows 5, a wide one 16.
guint tries_allowed(void)
{
    return MIN(MAX_TRIES, max_port - min_port + 1);
}

// Serves both AddPortMapping and AddAnyPortMapping, which take the same arguments in the same
// order. The lease travels as the callback's data, so the answer is judged by what was asked and
// not by the Mapping entry.
void add_mapping(const char *action, guint port, guint lease, GAsyncReadyCallback callback)
{
    const UpnpdService *service = service_at(round_index);
    g_autofree gchar *external = g_strdup_printf("%u", port);
    g_autofree gchar *internal = g_strdup_printf("%u", service->internal_port);
    g_autofree gchar *duration = g_strdup_printf("%u", lease);
    const char *args[] = {"NewRemoteHost",
                          "",
                          "NewExternalPort",
                          external,
                          "NewProtocol",
                          service->protocol,
                          "NewInternalPort",
                          internal,
                          "NewInternalClient",
                          address,
                          "NewEnabled",
                          "1",
                          "NewPortMappingDescription",
                          service->description,
                          "NewLeaseDuration",
                          duration,
                          NULL};
    upnpd_igd_call_async(session, igd, action, args, work, callback, GUINT_TO_POINTER(lease));
}

void try_port(void);

void on_added(GObject *, GAsyncResult *result, gpointer data)
{
    guint lease = GPOINTER_TO_UINT(data);
    g_autoptr(GError) error = NULL;
    gboolean over = FALSE;
    g_autoptr(GHashTable) out = round_answer(result, &error, &over);
    if (over)
        return;
    guint port = port_of_try(round_try);
    if (out != NULL) {
        service_mapped(port, lease);
        return;
    }
    // Repeats the request once for the same port with a lease of 0. A second such answer then
    // falls through to the refusal below, so this cannot loop.
    if (error->code == UPNPD_IGD_ONLY_PERMANENT_LEASES && lease != 0) {
        add_mapping("AddPortMapping", port, 0, on_added);
        return;
    }
    if (error->code != UPNPD_IGD_CONFLICT) {
        g_autofree gchar *reason =
            g_strdup_printf("the gateway refused port %u: %s", port, error->message);
        service_failed(reason);
        return;
    }
    // A port we held and lost to another host is no longer ours to prefer.
    mapping_at(round_index)->mapped = FALSE;
    if (++round_try >= tries_allowed()) {
        g_autofree gchar *reason = g_strdup_printf("no free port in %u to %u after %u tries",
                                                   min_port, max_port, round_try);
        service_failed(reason);
        return;
    }
    try_port();
}

void try_port(void)
{
    guint lease = mapping_at(round_index)->lease;
    add_mapping("AddPortMapping", port_of_try(round_try), lease, on_added);
}

void delete_out_of_range(guint port);

// AddAnyPortMapping lets the gateway pick another port when the wished one is taken, so the
// answer, not the request, names the port.
void on_added_any(GObject *, GAsyncResult *result, gpointer data)
{
    guint lease = GPOINTER_TO_UINT(data);
    g_autoptr(GError) error = NULL;
    gboolean over = FALSE;
    g_autoptr(GHashTable) out = round_answer(result, &error, &over);
    if (over)
        return;
    if (out == NULL && error->code == UPNPD_IGD_ONLY_PERMANENT_LEASES && lease != 0) {
        add_mapping("AddAnyPortMapping", round_start, 0, on_added_any);
        return;
    }
    // The lease is stored before falling back, so a permanent one learned above is asked for at
    // once.
    if (out == NULL) {
        // The action's own failure: the ports are tried one by one instead.
        mapping_at(round_index)->lease = lease;
        try_port();
        return;
    }
    guint64 port = 0;
    const char *text = static_cast<const char *>(g_hash_table_lookup(out, "NewReservedPort"));
    if (text == NULL || !g_ascii_string_to_unsigned(text, 10, 1, 65535, &port, NULL)) {
        service_failed("the gateway's AddAnyPortMapping answer names no port");
        return;
    }
    if (port < min_port || port > max_port) {
        delete_out_of_range((guint)port);
        return;
    }
    service_mapped((guint)port, lease);
}

void on_out_of_range_deleted(GObject *, GAsyncResult *result, gpointer)
{
    g_autoptr(GError) error = NULL;
    // Removed or not, the port was never one to keep: the range is tried next.
    GHashTable *out = upnpd_igd_call_finish(result, &error);
    if (out != NULL)
        g_hash_table_unref(out);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    try_port();
}

// The gateway gave a port outside the range: it was just made for us, so it
// is removed at once, and the ports of the range are asked for one by one.
void delete_out_of_range(guint port)
{
    g_autofree gchar *external = g_strdup_printf("%u", port);
    const char *args[] = {"NewRemoteHost",
                          "",
                          "NewExternalPort",
                          external,
                          "NewProtocol",
                          service_at(round_index)->protocol,
                          NULL};
    upnpd_igd_call_async(session, igd, "DeletePortMapping", args, work, on_out_of_range_deleted,
                         NULL);
}

// The loop over the services, one step per call: service_mapped() and service_failed() advance
// round_index and come back here, so the services are handled strictly in turn. An index past the
// end finishes the round.
void next_service(void)
{
    if (round_index >= services->len) {
        round_finish();
        return;
    }
    Mapping *m = mapping_at(round_index);
    round_try = 0;
    round_start = stable_port(round_index);
    // A held port is renewed in place; a new one comes from the gateway's
    // own choice where it has one.
    if (!m->mapped && igd->version == 2)
        add_mapping("AddAnyPortMapping", round_start, m->lease, on_added_any);
    else
        try_port();
}

void on_external_ip(GObject *, GAsyncResult *result, gpointer)
{
    g_autoptr(GError) error = NULL;
    gboolean over = FALSE;
    g_autoptr(GHashTable) out = round_answer(result, &error, &over);
    if (over)
        return;
    const char *text =
        out != NULL ? static_cast<const char *>(g_hash_table_lookup(out, "NewExternalIPAddress"))
                    : NULL;
    g_autofree gchar *reason =
        out == NULL
            ? g_strdup_printf("the gateway refused GetExternalIPAddress: %s", error->message)
            : g_strdup(check_external(text));
    if (reason != NULL) {
        phase = PHASE_WAITING;
        fail(reason);
        retry_later();
        return;
    }
    note_external(text);
    round_index = 0;
    next_service();
}

void read_external_ip(void)
{
    upnpd_igd_call_async(session, igd, "GetExternalIPAddress", NULL, work, on_external_ip, NULL);
}

// ---- removing mappings: only what the gateway still holds for us -----------

typedef void (*DeleteDone)(gboolean deleted);

// One removal in flight, owned by the callbacks that delete_mapping() sets off: on_entry() and
// on_deleted() either pass it on or free it. It holds its own copies because the stale record or
// the services list may change before the answer.
struct Deletion {
    gchar *protocol;
    guint port;
    gchar *client;
    guint internal_port;
    DeleteDone done;
    GCancellable *cancellable;
};

void deletion_free(Deletion *deletion)
{
    g_free(deletion->protocol);
    g_free(deletion->client);
    g_clear_object(&deletion->cancellable);
    g_free(deletion);
}

void on_deleted(GObject *, GAsyncResult *result, gpointer data)
{
    Deletion *deletion = static_cast<Deletion *>(data);
    g_autoptr(GError) error = NULL;
    g_autoptr(GHashTable) out = upnpd_igd_call_finish(result, &error);
    gboolean cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (out == NULL && !cancelled)
        upnpd_log(LOG_WARNING, "NAT traversal: could not remove %s port %u: %s", deletion->protocol,
                  deletion->port, error->message);
    // done() may start the next removal, so its pointer is taken out and the record freed
    // beforehand.
    DeleteDone done = deletion->done;
    deletion_free(deletion);
    // After a cancel done() is not called: the canceller has moved on, and stepping its index
    // would disturb the new chain.
    if (!cancelled)
        done(out != NULL);
}

void on_entry(GObject *, GAsyncResult *result, gpointer data)
{
    Deletion *deletion = static_cast<Deletion *>(data);
    g_autoptr(GError) error = NULL;
    g_autoptr(GHashTable) out = upnpd_igd_call_finish(result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        deletion_free(deletion);
        return;
    }
    const char *client =
        out != NULL ? static_cast<const char *>(g_hash_table_lookup(out, "NewInternalClient"))
                    : NULL;
    const char *port =
        out != NULL ? static_cast<const char *>(g_hash_table_lookup(out, "NewInternalPort")) : NULL;
    g_autofree gchar *internal = g_strdup_printf("%u", deletion->internal_port);
    // The entry is compared with our address and internal port before deletion. If out is NULL
    // both lookups are NULL, the comparison fails and this branch also handles the refusals.
    if (g_strcmp0(client, deletion->client) != 0 || g_strcmp0(port, internal) != 0) {
        // Gone already, or another host's now: nothing of ours to remove.
        DeleteDone done = deletion->done;
        // TRUE when the entry is another host's or does not exist (714). Any other error,
        // including a timeout, leaves the question open, and the caller keeps its record.
        gboolean gone = out != NULL || (error->domain == UPNPD_IGD_ERROR &&
                                        error->code == UPNPD_IGD_NO_SUCH_ENTRY);
        deletion_free(deletion);
        done(gone);
        return;
    }
    g_autofree gchar *external = g_strdup_printf("%u", deletion->port);
    const char *args[] = {"NewRemoteHost",    "",  "NewExternalPort", external, "NewProtocol",
                          deletion->protocol, NULL};
    upnpd_igd_call_async(session, igd, "DeletePortMapping", args, deletion->cancellable, on_deleted,
                         deletion);
}

// Asks for the entry first and deletes it only if it still points to client and internal_port. igd
// must be set. done(TRUE) means that no mapping of ours is left at that port, done(FALSE) that one
// may be.
void delete_mapping(const char *protocol, guint port, const char *client, guint internal_port,
                    GCancellable *cancellable, DeleteDone done)
{
    Deletion *deletion = g_new0(Deletion, 1);
    *deletion = {g_strdup(protocol), port, g_strdup(client),
                 internal_port,      done, G_CANCELLABLE(g_object_ref(cancellable))};
    g_autofree gchar *external = g_strdup_printf("%u", port);
    const char *args[] = {"NewRemoteHost", "",  "NewExternalPort", external, "NewProtocol",
                          protocol,        NULL};
    upnpd_igd_call_async(session, igd, "GetSpecificPortMappingEntry", args, cancellable, on_entry,
                         deletion);
}

void clean_next(void);

void on_stale_deleted(gboolean deleted)
{
    // One that could not be removed stays recorded for the next start.
    if (deleted)
        g_ptr_array_remove_index(stale, 0);
    else
        g_ptr_array_add(stale, g_ptr_array_steal_index(stale, 0));
    clean_next();
}

// Counts the entries this round has still to look at. Failed ones go to the end of stale: with A,
// B, C and a failure for B, the list becomes B C, then C B, then B, and the count of 3 stops it
// there.
guint stale_left = 0;

void clean_next(void)
{
    // The leftovers are dealt with before any mapping, and the record is written again so that
    // removed ones are not looked up at the next start.
    if (stale_left == 0) {
        publish();
        read_external_ip();
        return;
    }
    stale_left--;
    const UpnpdPermanentMapping *s = static_cast<UpnpdPermanentMapping *>(stale->pdata[0]);
    delete_mapping(s->protocol, s->external_port, s->internal_client, s->internal_port, work,
                   on_stale_deleted);
}

// Starts a full pass with the current igd, for a first mapping as well as a renewal. Cancelling
// first makes sure that an older chain cannot advance the counters reset here.
void round_begin(void)
{
    clear_timer();
    reset_work();
    phase = PHASE_ROUND;
    round_mapped = 0;
    g_clear_pointer(&round_failure, g_free);
    stale_left = stale->len;
    clean_next();
}

// ---- finding the gateway ------------------------------------------------

gchar *host_of(const char *location)
{
    g_autoptr(GUri) uri = g_uri_parse(location, G_URI_FLAGS_NONE, NULL);
    return uri != NULL ? g_strdup(g_uri_get_host(uri)) : NULL;
}

// With no router configured every location is taken. Otherwise the host in the URL must equal the
// setting literally; an unparsable URL gives NULL and is turned down.
gboolean acceptable(const char *location)
{
    if (router == NULL || *router == '\0')
        return TRUE;
    g_autofree gchar *host = host_of(location);
    return g_strcmp0(host, router) == 0;
}

// "uuid:abc::urn:x" gives "uuid:abc"; a USN without "::" is returned whole. This ties the
// announcements of one device together across its services.
gchar *uuid_of(const char *usn)
{
    const char *end = strstr(usn, "::");
    return end != NULL ? g_strndup(usn, end - usn) : g_strdup(usn);
}

void on_described(GObject *, GAsyncResult *result, gpointer data)
{
    g_autofree gchar *location = static_cast<gchar *>(data);
    g_autoptr(GError) error = NULL;
    UpnpdIgd *found = upnpd_igd_describe_finish(result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    if (found == NULL) {
        g_autofree gchar *reason =
            g_strdup_printf("the gateway at %s cannot be used: %s", location, error->message);
        // The location is marked and phase set back first, because describe_next() skips refused
        // locations and does nothing while PHASE_DESCRIBING holds. If it finds another candidate
        // it changes phase; if not, the retry is armed.
        g_hash_table_add(refused, g_strdup(location));
        phase = PHASE_SEARCHING;
        fail(reason);
        describe_next();
        if (phase == PHASE_SEARCHING)
            retry_later();
        return;
    }
    igd = found;
    const char *usn = static_cast<const char *>(g_hash_table_lookup(candidates, location));
    g_free(igd_uuid);
    igd_uuid = uuid_of(usn != NULL ? usn : "");
    upnpd_log(LOG_INFO, "NAT traversal: using the gateway at %s (%s)", igd->location,
              igd->service_type + strlen("urn:schemas-upnp-org:service:"));
    // The backoff goes on: only a round that maps everything ends it.
    round_begin();
}

// Tries the next gateway seen whose description has not failed.
void describe_next(void)
{
    if (igd != NULL || phase == PHASE_DESCRIBING || phase == PHASE_STOPPING)
        return;
    GHashTableIter iter;
    gpointer key = NULL;
    g_hash_table_iter_init(&iter, candidates);
    while (g_hash_table_iter_next(&iter, &key, NULL)) {
        const char *location = static_cast<const char *>(key);
        if (g_hash_table_contains(refused, location))
            continue;
        // A pending search deadline or retry would interrupt the attempt, so it is cleared;
        // on_described() arms what comes next.
        clear_timer();
        reset_work();
        phase = PHASE_DESCRIBING;
        upnpd_igd_describe_async(session, location, work, on_described, g_strdup(location));
        return;
    }
}

void on_resource_available(GSSDPResourceBrowser *, const char *usn, GList *locations, gpointer)
{
    for (GList *l = locations; l != NULL; l = l->next) {
        const char *location = static_cast<const char *>(l->data);
        if (!acceptable(location) || strlen(location) > 512)
            continue;
        // A LAN that announces gateways by the hundred gets the first few.
        if (!g_hash_table_contains(candidates, location) &&
            g_hash_table_size(candidates) >= MAX_CANDIDATES)
            continue;
        // Seen anew: a description that failed before is tried again.
        g_hash_table_remove(refused, location);
        g_hash_table_replace(candidates, g_strdup(location), g_strdup(usn));
    }
    describe_next();
}

void on_resource_unavailable(GSSDPResourceBrowser *, const char *usn, gpointer)
{
    // A byebye names one service, but all candidates of that device are dropped, as they share its
    // uuid. Removing through the iterator keeps the walk valid.
    g_autofree gchar *uuid = uuid_of(usn);
    GHashTableIter iter;
    gpointer value = NULL;
    g_hash_table_iter_init(&iter, candidates);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        g_autofree gchar *other = uuid_of(static_cast<const char *>(value));
        if (g_strcmp0(other, uuid) == 0)
            g_hash_table_iter_remove(&iter);
    }
    if (igd != NULL && g_strcmp0(uuid, igd_uuid) == 0 && phase != PHASE_STOPPING)
        gateway_lost("the gateway said goodbye");
}

// A gateway that restarted has lost every mapping, and a control point is
// not told: its new BOOTID in the SSDP messages is what shows it.
void on_message(GSSDPClient *, const char *, guint, int type, SoupMessageHeaders *headers, gpointer)
{
    if (igd == NULL || igd_uuid == NULL || type == SSDP_DISCOVERY_REQUEST)
        return;
    const char *usn = soup_message_headers_get_one(headers, "USN");
    const char *nts = soup_message_headers_get_one(headers, "NTS");
    const char *boot = soup_message_headers_get_one(headers, "BOOTID.UPNP.ORG");
    if (usn == NULL || boot == NULL || g_strcmp0(nts, "ssdp:byebye") == 0)
        return;
    g_autofree gchar *uuid = uuid_of(usn);
    guint64 value = 0;
    if (g_strcmp0(uuid, igd_uuid) != 0 ||
        !g_ascii_string_to_unsigned(boot, 10, 0, G_MAXINT32, &value, NULL))
        return;
    // The first BOOTID is only remembered. With 7 known, another 7 returns here, while 8 counts as
    // a restart.
    if (igd_boot_id_known && igd_boot_id == value)
        return;
    gboolean restarted = igd_boot_id_known;
    igd_boot_id = (guint)value;
    igd_boot_id_known = TRUE;
    if (!restarted || phase == PHASE_STOPPING)
        return;
    upnpd_log(LOG_INFO, "NAT traversal: the gateway restarted, mapping again");
    const char *location = soup_message_headers_get_one(headers, "LOCATION");
    // Its description may have moved with the restart.
    if (location != NULL && acceptable(location) && strlen(location) <= 512)
        g_hash_table_replace(candidates, g_strdup(location), g_strdup(usn));
    // igd is dropped so that describe_next() reads the description again, but igd_uuid and the new
    // BOOTID stay, so messages that repeat it are not taken for another restart.
    g_clear_pointer(&igd, upnpd_igd_free);
    reset_work();
    unmap_all();
    phase = PHASE_SEARCHING;
    g_hash_table_remove_all(refused);
    describe_next();
}

gboolean on_no_gateway(gpointer)
{
    timer = 0;
    if (igd != NULL || phase == PHASE_DESCRIBING)
        return G_SOURCE_REMOVE;
    g_autofree gchar *reason = g_strdup_printf(
        "no Internet gateway found within %u s%s%s", NO_GATEWAY_S,
        router != NULL && *router != '\0' ? " at " : "", router != NULL ? router : "");
    fail(reason);
    retry_later();
    return G_SOURCE_REMOVE;
}

// Clears the refusals so that each search gives every known gateway another chance; candidates
// stay from earlier announcements. The deadline is armed only if describe_next() found none to
// try.
void search(void)
{
    phase = PHASE_SEARCHING;
    g_hash_table_remove_all(refused);
    for (guint i = 0; i < SEARCH_COUNT; i++)
        gssdp_resource_browser_rescan(browsers[i]);
    describe_next();
    if (phase == PHASE_SEARCHING && timer == 0)
        timer = g_timeout_add_seconds(NO_GATEWAY_S, on_no_gateway, NULL);
}

void start_browsing(void)
{
    for (guint i = 0; i < SEARCH_COUNT; i++) {
        browsers[i] = gssdp_resource_browser_new(GSSDP_CLIENT(context), SEARCH_TARGETS[i]);
        g_signal_connect(browsers[i], "resource-available", G_CALLBACK(on_resource_available),
                         NULL);
        g_signal_connect(browsers[i], "resource-unavailable", G_CALLBACK(on_resource_unavailable),
                         NULL);
        gssdp_resource_browser_set_active(browsers[i], TRUE);
    }
    message_handler = g_signal_connect(context, "message-received", G_CALLBACK(on_message), NULL);
    phase = PHASE_SEARCHING;
    timer = g_timeout_add_seconds(NO_GATEWAY_S, on_no_gateway, NULL);
}

void stop_browsing(void)
{
    // A browser made inactive reports every resource gone: not a gateway leaving.
    for (guint i = 0; i < SEARCH_COUNT; i++) {
        if (browsers[i] == NULL)
            continue;
        // In the other order on_resource_unavailable() would call gateway_lost() and free igd,
        // which delete_next() still needs.
        g_signal_handlers_disconnect_by_func(browsers[i], (gpointer)on_resource_available, NULL);
        g_signal_handlers_disconnect_by_func(browsers[i], (gpointer)on_resource_unavailable, NULL);
        gssdp_resource_browser_set_active(browsers[i], FALSE);
        g_clear_object(&browsers[i]);
    }
    if (message_handler != 0)
        g_signal_handler_disconnect(context, message_handler);
    message_handler = 0;
}

// ---- start, reload, stop ------------------------------------------------

void apply_settings(const UpnpdNatSettings *settings)
{
    enabled = settings->enabled;
    g_free(router);
    router = g_strdup(settings->router != NULL ? settings->router : "");
    min_port = settings->min_port;
    max_port = settings->max_port;
}

// Treats a NULL router like an empty one, the way apply_settings() stores it; otherwise each
// reload would look like a change.
gboolean same_settings(const UpnpdNatSettings *settings)
{
    return enabled == settings->enabled &&
           g_strcmp0(router, settings->router != NULL ? settings->router : "") == 0 &&
           min_port == settings->min_port && max_port == settings->max_port;
}

// Takes ownership of list. mappings is rebuilt to the same length, since both are read by one
// index, and what the old entries said is lost: removing the old mappings has to come before this.
void set_services(GPtrArray *list)
{
    g_clear_pointer(&services, g_ptr_array_unref);
    g_clear_pointer(&mappings, g_array_unref);
    services = list;
    mappings = g_array_sized_new(FALSE, TRUE, sizeof(Mapping), list->len);
    g_array_set_size(mappings, list->len);
    for (guint i = 0; i < list->len; i++)
        *mapping_at(i) = {0, lease_s, FALSE, 0};
}

// Three cases keep NAT off until a reload: disabled, a bad port range or nothing to map. Otherwise
// only browsing starts here, and an acceptable announcement leads on to a round.
void begin(void)
{
    if (!enabled) {
        phase = PHASE_OFF;
        upnpd_nat_report_set(FALSE, "");
        return;
    }
    // Keeps the later arithmetic sound: max_port - min_port + 1 is at least 1, so the modulo never
    // divides by 0, and port 0 can mean that none is held.
    if (min_port == 0 || max_port < min_port || max_port > 65535) {
        phase = PHASE_OFF;
        fail("the port range is not valid");
        return;
    }
    if (services->len == 0) {
        phase = PHASE_OFF;
        fail("nothing to map: " UPNPD_SERVICES_FILE " lists no service");
        return;
    }
    start_browsing();
}

const char *services_file(void)
{
    // Tests and images point it elsewhere; a device reads its /etc.
    const char *path = g_getenv("UPNPD_SERVICES_FILE");
    return path != NULL && *path != '\0' ? path : UPNPD_SERVICES_FILE;
}

guint lease_length(void)
{
    // Tests shorten it to watch renewals; a device keeps the default.
    const char *text = g_getenv("UPNPD_NAT_LEASE");
    if (text == NULL || *text == '\0')
        return LEASE_S;
    guint64 value = 0;
    if (g_ascii_string_to_unsigned(text, 10, MIN_LEASE_S, LEASE_S, &value, NULL))
        return (guint)value;
    upnpd_log(LOG_WARNING,
              "NAT traversal: UPNPD_NAT_LEASE=\"%s\" is not %u to %u s; leases are %u s", text,
              MIN_LEASE_S, LEASE_S, LEASE_S);
    return LEASE_S;
}

void free_all(void);

// The callback and its data are copied out and everything is freed before done() runs, so the
// caller may quit the loop or start NAT again from it.
void finish_stop(gpointer)
{
    void (*done)(gpointer) = stop_done;
    gpointer data = stop_data;
    stop_done = NULL;
    upnpd_nat_report_stop();
    free_all();
    if (done != NULL)
        done(data);
}

// Inactive is reported only once the mappings are gone (or given up). A
// permanent one that could not be removed stays recorded for the next start.
void report_stopped(void)
{
    for (guint i = 0; i < services->len; i++) {
        const Mapping *m = mapping_at(i);
        if (!m->mapped || m->lease != 0)
            continue;
        // Moved to stale before unmap_all() clears the flags: publish() then finds it there and
        // keeps it in the record. Leased ones are left to expire.
        g_ptr_array_add(stale, permanent_of(i));
    }
    unmap_all();
    upnpd_nat_report_set(FALSE, "");
    upnpd_nat_report_flush(finish_stop, NULL);
}

// The single end of a removal, reached when the list is done or the time is up. Cancelling keeps
// answers that come later from stepping stop_index, and clearing after_removal makes the
// continuation run once.
void removal_done(void)
{
    g_clear_handle_id(&stop_timer, g_source_remove);
    reset_work();
    void (*then)(void) = after_removal;
    after_removal = NULL;
    if (then != NULL)
        then();
}

gboolean on_stop_timeout(gpointer)
{
    stop_timer = 0;
    upnpd_log(LOG_WARNING, "NAT traversal: the gateway did not confirm the removal in time");
    removal_done();
    return G_SOURCE_REMOVE;
}

void delete_next(void);

void on_stop_deleted(gboolean deleted)
{
    if (deleted)
        mapping_at(stop_index)->mapped = FALSE;
    stop_index++;
    delete_next();
}

void delete_next(void)
{
    while (stop_index < services->len && !mapping_at(stop_index)->mapped)
        stop_index++;
    if (stop_index >= services->len || igd == NULL) {
        publish();
        removal_done();
        return;
    }
    const UpnpdService *service = service_at(stop_index);
    delete_mapping(service->protocol, mapping_at(stop_index)->port, address, service->internal_port,
                   work, on_stop_deleted);
}

// Drops all that belongs to the present gateway and search but keeps the session, the address, the
// services and stale, so begin() can start over. free_all() builds on it.
void release(void)
{
    stop_browsing();
    clear_timer();
    g_clear_handle_id(&stop_timer, g_source_remove);
    if (work != NULL)
        g_cancellable_cancel(work);
    g_clear_object(&work);
    g_clear_pointer(&igd, upnpd_igd_free);
    g_clear_pointer(&igd_uuid, g_free);
    igd_boot_id_known = FALSE;
    if (candidates != NULL)
        g_hash_table_remove_all(candidates);
    if (refused != NULL)
        g_hash_table_remove_all(refused);
    g_clear_pointer(&round_failure, g_free);
    g_clear_pointer(&last_reason, g_free);
    g_clear_pointer(&external_ip, g_free);
    backoff_s = 0;
}

void free_all(void)
{
    release();
    g_clear_pointer(&candidates, g_hash_table_unref);
    g_clear_pointer(&refused, g_hash_table_unref);
    g_clear_pointer(&services, g_ptr_array_unref);
    g_clear_pointer(&mappings, g_array_unref);
    g_clear_pointer(&stale, g_ptr_array_unref);
    g_clear_pointer(&pending_services, g_ptr_array_unref);
    g_clear_object(&session);
    g_clear_object(&context);
    g_clear_pointer(&address, g_free);
    g_clear_pointer(&state_dir, g_free);
    g_clear_pointer(&router, g_free);
    phase = PHASE_OFF;
}

// Removes what is mapped (bounded in time), then runs `then`.
void remove_mappings(void (*then)(void))
{
    stop_browsing();
    clear_timer();
    reset_work();
    // Set before anything is sent: the phase keeps describe_next() and upnpd_nat_reload() from
    // starting new work meanwhile.
    phase = PHASE_STOPPING;
    // A stop during a reload's removal starts it over, now to end in the stop.
    after_removal = then;
    stop_index = 0;
    g_clear_handle_id(&stop_timer, g_source_remove);
    // Armed before delete_next(), which finishes at once when nothing is mapped; removal_done()
    // then finds the timer and clears it. The other way round it would fire after the removal had
    // ended.
    stop_timer = g_timeout_add(STOP_DELETE_MS, on_stop_timeout, NULL);
    delete_next();
}

void reload_continue(void)
{
    release();
    set_services(static_cast<GPtrArray *>(g_steal_pointer(&pending_services)));
    begin();
}

} // namespace

// The context is referenced for as long as NAT runs, and its host address is the internal client
// of the mappings. The order matters in two places: lease_s is set before set_services() copies it
// into the entries, and candidates, refused and stale exist before begin() can lead to a callback.
void upnpd_nat_start(GUPnPContext *ctx, GDBusConnection *bus, const UpnpdNatSettings *settings,
                     const char *dir)
{
    g_return_if_fail(context == NULL);
    context = GUPNP_CONTEXT(g_object_ref(ctx));
    address = g_strdup(gssdp_client_get_host_ip(GSSDP_CLIENT(ctx)));
    state_dir = g_strdup(dir);
    session = upnpd_igd_session_new(address);
    candidates = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    refused = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    stale = state_dir != NULL
                ? upnpd_nat_files_load_permanent(state_dir)
                : g_ptr_array_new_with_free_func((GDestroyNotify)upnpd_permanent_mapping_free);
    work = g_cancellable_new();
    lease_s = lease_length();
    apply_settings(settings);
    set_services(upnpd_services_load(services_file()));
    upnpd_nat_report_start(bus);
    begin();
}

void upnpd_nat_reload(const UpnpdNatSettings *settings)
{
    if (context == NULL || phase == PHASE_STOPPING)
        return;
    g_autoptr(GPtrArray) list = upnpd_services_load(services_file());
    // A reload without a difference must not touch working mappings; the new list is then freed on
    // return.
    if (same_settings(settings) && upnpd_services_equal(list, services))
        return;
    upnpd_log(LOG_INFO, "NAT traversal: the settings or the services changed, mapping anew");
    // The old mappings are removed first; then the new list is mapped.
    apply_settings(settings);
    g_clear_pointer(&pending_services, g_ptr_array_unref);
    pending_services = static_cast<GPtrArray *>(g_steal_pointer(&list));
    remove_mappings(reload_continue);
}

void upnpd_nat_stop(void (*done)(gpointer data), gpointer data)
{
    // Never started or already stopped: done still has to run, or the caller would wait for ever.
    if (context == NULL) {
        if (done != NULL)
            done(data);
        return;
    }
    stop_done = done;
    stop_data = data;
    remove_mappings(report_stopped);
}

void upnpd_nat_bus_changed(GDBusConnection *bus)
{
    if (context != NULL)
        upnpd_nat_report_bus_changed(bus);
}
