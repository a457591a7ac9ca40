/*
 * Talks to an internet gateway as a UPnP control point: it fetches the device description, picks
 * the best WAN connection service in it and sends SOAP actions to that service's control URL. Both
 * public requests follow one path. A GTask carrying a Request starts an exchange, a second GTask
 * that sends the message and gathers a size-limited body under a deadline; its callback parses the
 * body and completes the outer task. The two parse functions do no I/O of their own and either
 * return a result or set an error.
 */
#include "igd.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string.h>

G_DEFINE_QUARK(upnpd - igd - error - quark, upnpd_igd_error)

namespace
{

// Real descriptions are a few KiB and SOAP answers well under one.
const gsize MAX_DESCRIPTION = 128 * 1024;
const gsize MAX_ANSWER = 32 * 1024;
// Counted in bytes and applied before blanks are trimmed.
const gsize MAX_VALUE = 256;
const gsize READ_CHUNK = 16 * 1024;

const char SOAP_ENVELOPE_START[] =
    "<?xml version=\"1.0\"?>\r\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
const char SOAP_ENVELOPE_END[] = "</s:Body></s:Envelope>\r\n";

// ---- one bounded HTTP exchange ---------------------------------------------

struct Exchange {
    SoupSession *session;
    SoupMessage *message;
    gsize limit;
    GCancellable *cancellable; // ours: the caller's and the deadline's
    // Held so that the handler can be disconnected when the exchange ends.
    GCancellable *caller;
    gulong caller_handler;
    guint deadline;
    // Tells a cancellation by the deadline from one by the caller, since both reach the callbacks
    // as G_IO_ERROR_CANCELLED.
    gboolean timed_out;
    GInputStream *stream;
    GByteArray *body;
};

void exchange_free(gpointer data)
{
    Exchange *exchange = static_cast<Exchange *>(data);
    // The handler was given the bare pointer to the exchange's cancellable, so it is disconnected
    // before that object is released. The id is 0 when there was no caller cancellable or it was
    // already cancelled at connect time.
    if (exchange->caller_handler != 0)
        g_cancellable_disconnect(exchange->caller, exchange->caller_handler);
    g_clear_object(&exchange->caller);
    // A deadline still pending would fire with a pointer to the freed exchange.
    if (exchange->deadline != 0)
        g_source_remove(exchange->deadline);
    g_clear_object(&exchange->stream);
    g_clear_object(&exchange->cancellable);
    g_clear_object(&exchange->message);
    g_clear_object(&exchange->session);
    if (exchange->body != NULL)
        g_byte_array_unref(exchange->body);
    g_free(exchange);
}

gboolean on_deadline(gpointer data)
{
    Exchange *exchange = static_cast<Exchange *>(data);
    // The source ends with this call, so the id is cleared to stop exchange_free from removing it
    // again.
    exchange->deadline = 0;
    exchange->timed_out = TRUE;
    g_cancellable_cancel(exchange->cancellable);
    return G_SOURCE_REMOVE;
}

void on_caller_cancelled(GCancellable *, gpointer data)
{
    g_cancellable_cancel(static_cast<GCancellable *>(data));
}

// Ends an exchange with an error. It takes over both the error and the task reference that the
// callbacks pass along, so a caller must return right after it and touch neither.
void exchange_fail(GTask *task, GError *error)
{
    Exchange *exchange = static_cast<Exchange *>(g_task_get_task_data(task));
    // The deadline and the session's own I/O timeout say the same thing.
    if ((exchange->timed_out && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        g_error_free(error);
        error = g_error_new(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no answer within %d s",
                            UPNPD_IGD_REQUEST_TIMEOUT);
    }
    g_task_return_error(task, error);
    g_object_unref(task);
}

void read_more(GTask *task);

void on_read(GObject *source, GAsyncResult *result, gpointer data)
{
    GTask *task = static_cast<GTask *>(data);
    Exchange *exchange = static_cast<Exchange *>(g_task_get_task_data(task));
    GError *error = NULL;
    g_autoptr(GBytes) chunk =
        g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    // Covers I/O failures and cancellation alike; exchange_fail sorts out which of them was the
    // deadline.
    if (chunk == NULL) {
        exchange_fail(task, error);
        return;
    }
    gsize size = g_bytes_get_size(chunk);
    // An empty chunk marks the end of the body.
    if (size == 0) {
        g_task_return_pointer(task, g_byte_array_free_to_bytes(exchange->body),
                              (GDestroyNotify)g_bytes_unref);
        // The conversion to GBytes consumed the array, so the pointer is cleared before
        // exchange_free could release it again. Dropping the task comes last because the exchange
        // is freed with it.
        exchange->body = NULL;
        g_object_unref(task);
        return;
    }
    // Checked before appending, so the buffer never grows past the limit. With a limit of 32768
    // and 30000 bytes held, a chunk of 4000 is refused. This also bounds answers that announce no
    // length.
    if (exchange->body->len + size > exchange->limit) {
        exchange_fail(task,
                      g_error_new(UPNPD_IGD_ERROR, UPNPD_IGD_ERROR_TOO_LARGE,
                                  "answer larger than %" G_GSIZE_FORMAT " bytes", exchange->limit));
        return;
    }
    g_byte_array_append(exchange->body, static_cast<const guint8 *>(g_bytes_get_data(chunk, NULL)),
                        (guint)size);
    read_more(task);
}

void read_more(GTask *task)
{
    // The task reference travels as user data from callback to callback, and whichever step
    // finishes the exchange drops it.
    Exchange *exchange = static_cast<Exchange *>(g_task_get_task_data(task));
    g_input_stream_read_bytes_async(exchange->stream, READ_CHUNK, G_PRIORITY_DEFAULT,
                                    exchange->cancellable, on_read, task);
}

void on_sent(GObject *, GAsyncResult *result, gpointer data)
{
    GTask *task = static_cast<GTask *>(data);
    Exchange *exchange = static_cast<Exchange *>(g_task_get_task_data(task));
    GError *error = NULL;
    exchange->stream = soup_session_send_finish(exchange->session, result, &error);
    if (exchange->stream == NULL) {
        exchange_fail(task, error);
        return;
    }
    SoupMessageHeaders *headers = soup_message_get_response_headers(exchange->message);
    // An announced length over the limit is refused before any of the body is read. Other
    // encodings carry no length here and rely on the running check in on_read.
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        soup_message_headers_get_content_length(headers) > (goffset)exchange->limit) {
        exchange_fail(task,
                      g_error_new(UPNPD_IGD_ERROR, UPNPD_IGD_ERROR_TOO_LARGE,
                                  "answer larger than %" G_GSIZE_FORMAT " bytes", exchange->limit));
        return;
    }
    read_more(task);
}

// Sends `message` and reads its body, at most `limit` bytes, within the
// request bound. The result is the body (GBytes); the status is the message's.
void exchange_async(SoupSession *session, SoupMessage *message, gsize limit,
                    GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data)
{
    GTask *task = g_task_new(NULL, cancellable, callback, user_data);
    Exchange *exchange = g_new0(Exchange, 1);
    exchange->session = SOUP_SESSION(g_object_ref(session));
    exchange->message = SOUP_MESSAGE(g_object_ref(message));
    exchange->limit = limit;
    // A cancellable of its own lets the deadline stop the transfer without cancelling the caller's
    // object, which may be shared with other work.
    exchange->cancellable = g_cancellable_new();
    exchange->body = g_byte_array_new();
    if (cancellable != NULL) {
        exchange->caller = G_CANCELLABLE(g_object_ref(cancellable));
        // If the caller's cancellable is already cancelled, GLib runs the handler at once and
        // returns 0. The send below then starts out cancelled and fails through on_sent.
        exchange->caller_handler = g_cancellable_connect(
            cancellable, G_CALLBACK(on_caller_cancelled), exchange->cancellable, NULL);
    }
    // Bounds the exchange as a whole. The session's timeout applies to single waits on the socket,
    // so a peer that sends a few bytes now and then would never trip it.
    exchange->deadline = g_timeout_add_seconds(UPNPD_IGD_REQUEST_TIMEOUT, on_deadline, exchange);
    g_task_set_task_data(task, exchange, exchange_free);
    // A redirect could lead anywhere, past the check on the gateway's host.
    soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
    soup_session_send_async(session, message, G_PRIORITY_DEFAULT, exchange->cancellable, on_sent,
                            task);
}

// Hands the body over to the caller, who must unref it, or returns NULL with error set.
GBytes *exchange_finish(GAsyncResult *result, GError **error)
{
    return static_cast<GBytes *>(g_task_propagate_pointer(G_TASK(result), error));
}

// ---- XML --------------------------------------------------------------------

xmlDoc *read_xml(const char *data, gsize length, const char *url)
{
    // xmlReadMemory takes the size as an int, so a larger length would be cut short by the cast.
    if (length > G_MAXINT)
        return NULL;
    // NONET keeps the parser from fetching anything over the network that the document refers to.
    // The caller frees the returned tree with xmlFreeDoc.
    return xmlReadMemory(data, (int)length, url, NULL,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

gboolean named(const xmlNode *node, const char *name)
{
    // libxml2 keeps a bound namespace prefix apart from the node name, so s:Body matches "Body"
    // whatever prefix the gateway chose. The namespace itself is not compared.
    return node->type == XML_ELEMENT_NODE && g_strcmp0((const char *)node->name, name) == 0;
}

xmlNode *child(xmlNode *parent, const char *name)
{
    // Looks at direct children only and returns the first match.
    for (xmlNode *node = parent->children; node != NULL; node = node->next) {
        if (named(node, name))
            return node;
    }
    return NULL;
}

// The trimmed text of an element, or NULL when it is absent or too long.
gchar *text_of(xmlNode *node)
{
    if (node == NULL)
        return NULL;
    xmlChar *content = xmlNodeGetContent(node);
    if (content == NULL)
        return NULL;
    gchar *text = NULL;
    // An empty element gives an empty string, not NULL, so callers can tell it from an absent one.
    // The returned text is a new string for the caller to free.
    if (strlen((const char *)content) <= MAX_VALUE)
        text = g_strstrip(g_strdup((const char *)content));
    xmlFree(content);
    return text;
}

gchar *child_text(xmlNode *parent, const char *name)
{
    return text_of(child(parent, name));
}

// Higher is better: WANIPConnection:2, :1, then WANPPPConnection:1.
struct Kind {
    const char *type;
    guint version;
};
// Ordered from least to most preferred, because rank derives the preference from the position. A
// new entry must go in at its place in that order.
const Kind KINDS[] = {
    {"urn:schemas-upnp-org:service:WANPPPConnection:1", 0},
    {"urn:schemas-upnp-org:service:WANIPConnection:1", 1},
    {"urn:schemas-upnp-org:service:WANIPConnection:2", 2},
};

int rank(const char *type, guint *version)
{
    for (guint i = 0; i < G_N_ELEMENTS(KINDS); i++) {
        if (g_strcmp0(type, KINDS[i].type) == 0) {
            *version = KINDS[i].version;
            // Adding one keeps 0 free for unknown types: WANPPPConnection:1 ranks 1 and
            // WANIPConnection:2 ranks 3. The version is written only on a match.
            return (int)i + 1;
        }
    }
    return 0;
}

struct Choice {
    // Stays 0 until a usable service is found; type and control are owned strings.
    int rank;
    guint version;
    gchar *type;
    gchar *control;
};

void consider(xmlNode *service, Choice *best)
{
    g_autofree gchar *type = child_text(service, "serviceType");
    g_autofree gchar *control = child_text(service, "controlURL");
    guint version = 0;
    int r = rank(type, &version);
    // Only a strictly better rank replaces the choice, so the first of two equal services wins. An
    // unknown type ranks 0 and never passes. A service without a control URL is skipped, leaving a
    // lower-ranked one in place.
    if (r <= best->rank || control == NULL || *control == '\0')
        return;
    best->rank = r;
    best->version = version;
    g_free(best->type);
    // Stealing sets the local pointer to NULL, so the automatic free at the end of the function
    // does not release the string now held by best.
    best->type = g_steal_pointer(&type);
    g_free(best->control);
    best->control = g_steal_pointer(&control);
}

// Devices nest (InternetGatewayDevice > WANDevice > WANConnectionDevice); the
// depth is bounded so a hostile document cannot make the walk deep.
void walk(xmlNode *node, Choice *best, int depth)
{
    // List elements count as levels too. For the nesting above, root is 0, the three devices are
    // 1, 3 and 5, and the innermost serviceList is 6, well inside the bound.
    if (depth > 16)
        return;
    // Services are taken in document order and not descended into; any other element is walked,
    // whatever its name.
    for (xmlNode *n = node->children; n != NULL; n = n->next) {
        if (named(n, "service"))
            consider(n, best);
        else if (n->type == XML_ELEMENT_NODE)
            walk(n, best, depth + 1);
    }
}

gboolean set_error(GError **error, int code, const char *message)
{
    g_set_error_literal(error, UPNPD_IGD_ERROR, code, message);
    return FALSE;
}

// The absolute control URL, which must be plain HTTP on the description's host.
gchar *control_url(const char *location, xmlNode *root, const char *control, const char *host,
                   GError **error)
{
    g_autofree gchar *base = child_text(root, "URLBase");
    g_autoptr(GError) local = NULL;
    // A non-empty URLBase takes precedence over the description's own URL. A control value that is
    // just an absolute path keeps the base's scheme, host and port.
    g_autofree gchar *url = g_uri_resolve_relative(base != NULL && *base != '\0' ? base : location,
                                                   control, G_URI_FLAGS_NONE, &local);
    g_autoptr(GUri) uri = url != NULL ? g_uri_parse(url, G_URI_FLAGS_NONE, NULL) : NULL;
    // A failed resolve leaves url NULL and ends here as well, so the local error is dropped in
    // favour of this message.
    if (uri == NULL || g_strcmp0(g_uri_get_scheme(uri), "http") != 0) {
        set_error(error, UPNPD_IGD_ERROR_MALFORMED, "the control URL is not an HTTP URL");
        return NULL;
    }
    // The hosts are compared as text, so a host name and its numeric address count as different.
    // The port is not compared and may differ from the description's.
    if (g_strcmp0(g_uri_get_host(uri), host) != 0) {
        set_error(error, UPNPD_IGD_ERROR_MALFORMED,
                  "the control URL is not on the host of the description");
        return NULL;
    }
    return g_steal_pointer(&url);
}

// ---- SOAP -------------------------------------------------------------------

GBytes *envelope(const char *service_type, const char *action, const char *const *args)
{
    GString *body = g_string_new(SOAP_ENVELOPE_START);
    g_autofree gchar *type = g_markup_escape_text(service_type, -1);
    g_string_append_printf(body, "<u:%s xmlns:u=\"%s\">", action, type);
    // The args are name and value pairs ended by a NULL name; a NULL value ends the list too. NULL
    // args make an action without arguments. Values are escaped, but names and the action go in as
    // they are and must be valid XML names.
    for (const char *const *arg = args; arg != NULL && arg[0] != NULL && arg[1] != NULL; arg += 2) {
        g_autofree gchar *value = g_markup_escape_text(arg[1], -1);
        g_string_append_printf(body, "<%s>%s</%s>", arg[0], value, arg[0]);
    }
    g_string_append_printf(body, "</u:%s>%s", action, SOAP_ENVELOPE_END);
    return g_string_free_to_bytes(body);
}

// Searches the node, its following siblings and their descendants in document order. In a SOAP
// fault, Envelope is at depth 0, Body 1, Fault 2, detail 3 and UPnPError 4, so the bound of 8
// leaves room.
xmlNode *find(xmlNode *node, const char *name, int depth)
{
    if (depth > 8)
        return NULL;
    for (xmlNode *n = node; n != NULL; n = n->next) {
        if (named(n, name))
            return n;
        if (n->type != XML_ELEMENT_NODE)
            continue;
        xmlNode *found = find(n->children, name, depth + 1);
        if (found != NULL)
            return found;
    }
    return NULL;
}

GHashTable *read_out_arguments(xmlNode *response, GError **error)
{
    GHashTable *out = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (xmlNode *n = response->children; n != NULL; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        gchar *value = text_of(n);
        // The node exists, so NULL here stands for a value over the limit; an empty argument
        // yields an empty string. One bad value discards the whole table instead of returning part
        // of it.
        if (value == NULL) {
            g_hash_table_unref(out);
            set_error(error, UPNPD_IGD_ERROR_MALFORMED, "an out argument is too long");
            return NULL;
        }
        // The table owns both key and value, and a repeated name keeps the last value.
        g_hash_table_replace(out, g_strdup((const char *)n->name), value);
    }
    return out;
}

gboolean read_fault(xmlNode *root, guint status, GError **error)
{
    xmlNode *fault = find(root, "UPnPError", 0);
    g_autofree gchar *code_text = fault != NULL ? child_text(fault, "errorCode") : NULL;
    guint64 code = 0;
    // Without a fault element, or with a code that is not a plain decimal from 100 to 999, the
    // HTTP status is reported instead. A code of 718 passes and becomes the GError's code, so
    // callers can match on it.
    if (code_text == NULL || !g_ascii_string_to_unsigned(code_text, 10, 100, 999, &code, NULL)) {
        g_set_error(error, UPNPD_IGD_ERROR, UPNPD_IGD_ERROR_HTTP, "HTTP status %u", status);
        return FALSE;
    }
    g_autofree gchar *description = child_text(fault, "errorDescription");
    // Escaping turns line breaks and other control characters from the gateway into visible
    // sequences, so the message stays on one line.
    g_autofree gchar *shown = description != NULL && g_utf8_validate(description, -1, NULL)
                                  ? g_strescape(description, NULL)
                                  : g_strdup("no description");
    g_set_error(error, UPNPD_IGD_ERROR, (int)code, "UPnP error %u (%s)", (guint)code, shown);
    return FALSE;
}

// What a request's answer is read with: its message (for the status) and the
// action's name or the description's URL.
struct Request {
    SoupMessage *message;
    gchar *text;
};

void request_free(gpointer data)
{
    Request *request = static_cast<Request *>(data);
    g_clear_object(&request->message);
    g_free(request->text);
    g_free(request);
}

GTask *request_task(const char *method, const char *url, const char *text,
                    GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data)
{
    GTask *task = g_task_new(NULL, cancellable, callback, user_data);
    Request *request = g_new0(Request, 1);
    request->text = g_strdup(text);
    // The message is NULL when the URL does not parse, and both callers test for that before using
    // it. request_free copes with it through g_clear_object.
    request->message = soup_message_new(method, url);
    g_task_set_task_data(task, request, request_free);
    return task;
}

void on_call_done(GObject *, GAsyncResult *result, gpointer data)
{
    GTask *task = G_TASK(data);
    Request *call = static_cast<Request *>(g_task_get_task_data(task));
    GError *error = NULL;
    g_autoptr(GBytes) body = exchange_finish(result, &error);
    GHashTable *out = NULL;
    // A failed exchange has already set error. Otherwise the parser sets it whenever it returns
    // NULL, so error is set on the path that returns it.
    if (body != NULL) {
        gsize length = 0;
        const char *bytes = static_cast<const char *>(g_bytes_get_data(body, &length));
        out = upnpd_igd_parse_answer(call->text, soup_message_get_status(call->message), bytes,
                                     length, &error);
    }
    if (out != NULL)
        g_task_return_pointer(task, out, (GDestroyNotify)g_hash_table_unref);
    else
        g_task_return_error(task, error);
    g_object_unref(task);
}

void on_described(GObject *, GAsyncResult *result, gpointer data)
{
    GTask *task = G_TASK(data);
    Request *describe = static_cast<Request *>(g_task_get_task_data(task));
    GError *error = NULL;
    g_autoptr(GBytes) body = exchange_finish(result, &error);
    UpnpdIgd *igd = NULL;
    guint status = soup_message_get_status(describe->message);
    // Only 200 is accepted. Redirects are not followed, so a 3xx status ends here as an error too.
    if (body != NULL && status != SOUP_STATUS_OK)
        g_set_error(&error, UPNPD_IGD_ERROR, UPNPD_IGD_ERROR_HTTP, "HTTP status %u", status);
    else if (body != NULL) {
        gsize length = 0;
        const char *bytes = static_cast<const char *>(g_bytes_get_data(body, &length));
        igd = upnpd_igd_parse_description(describe->text, bytes, length, &error);
    }
    if (igd != NULL)
        g_task_return_pointer(task, igd, (GDestroyNotify)upnpd_igd_free);
    else
        g_task_return_error(task, error);
    g_object_unref(task);
}

} // namespace

SoupSession *upnpd_igd_session_new(const char *address)
{
    g_autoptr(GInetAddress) inet = g_inet_address_new_from_string(address);
    // Port 0 lets the system choose the source port. Text that is not an address leaves local
    // NULL, and the session is then not bound to a source address.
    g_autoptr(GSocketAddress) local = inet != NULL ? g_inet_socket_address_new(inet, 0) : NULL;
    // No proxy: the gateway is on the LAN, and a system user has no proxy
    // settings to look up.
    return soup_session_new_with_options("local-address", local, "proxy-resolver", NULL, "timeout",
                                         UPNPD_IGD_REQUEST_TIMEOUT, "idle-timeout", 30, "max-conns",
                                         4, "max-conns-per-host", 2, "user-agent", "upnpd UPnP/1.1",
                                         NULL);
}

// Accepts NULL and is also the destroy function for a task result that nobody collects.
void upnpd_igd_free(UpnpdIgd *igd)
{
    if (igd == NULL)
        return;
    g_free(igd->location);
    g_free(igd->host);
    g_free(igd->service_type);
    g_free(igd->control_url);
    g_free(igd);
}

UpnpdIgd *upnpd_igd_parse_description(const char *location, const char *data, gsize length,
                                      GError **error)
{
    g_autoptr(GUri) uri = g_uri_parse(location, G_URI_FLAGS_NONE, NULL);
    if (uri == NULL || g_uri_get_host(uri) == NULL) {
        set_error(error, UPNPD_IGD_ERROR_MALFORMED, "the description's URL is not valid");
        return NULL;
    }
    xmlDoc *doc = read_xml(data, length, location);
    xmlNode *root = doc != NULL ? xmlDocGetRootElement(doc) : NULL;
    if (root == NULL || !named(root, "root")) {
        if (doc != NULL)
            xmlFreeDoc(doc);
        set_error(error, UPNPD_IGD_ERROR_MALFORMED, "the description is not a UPnP description");
        return NULL;
    }
    // Rank 0 means nothing found yet, so any known service type beats it.
    Choice best = {0, 0, NULL, NULL};
    walk(root, &best, 0);
    UpnpdIgd *igd = NULL;
    if (best.rank == 0) {
        set_error(error, UPNPD_IGD_ERROR_NO_SERVICE, "the device has no WAN connection service");
    } else {
        // On failure control_url has already set the error, and igd stays NULL.
        gchar *control = control_url(location, root, best.control, g_uri_get_host(uri), error);
        if (control != NULL) {
            igd = g_new0(UpnpdIgd, 1);
            igd->location = g_strdup(location);
            igd->host = g_strdup(g_uri_get_host(uri));
            // Ownership moves to igd, and the g_free of best.type further down then gets NULL.
            igd->service_type = g_steal_pointer(&best.type);
            igd->control_url = control;
            igd->version = best.version;
        }
    }
    g_free(best.type);
    g_free(best.control);
    // The nodes belong to doc, and control_url still reads URLBase from root, so the tree is freed
    // only after the last use. What igd keeps are copies.
    xmlFreeDoc(doc);
    return igd;
}

GHashTable *upnpd_igd_parse_answer(const char *action, guint status, const char *data, gsize length,
                                   GError **error)
{
    xmlDoc *doc = read_xml(data, length, NULL);
    xmlNode *root = doc != NULL ? xmlDocGetRootElement(doc) : NULL;
    GHashTable *out = NULL;
    if (root == NULL) {
        // A body that does not parse is called malformed only with status 200; otherwise the
        // status says more.
        if (status == SOUP_STATUS_OK)
            set_error(error, UPNPD_IGD_ERROR_MALFORMED, "the answer is not XML");
        else
            g_set_error(error, UPNPD_IGD_ERROR, UPNPD_IGD_ERROR_HTTP, "HTTP status %u", status);
    } else if (status != SOUP_STATUS_OK) {
        // UPnP sends action errors as a SOAP fault with status 500, so the body is searched for a
        // UPnP code before the bare status is used.
        read_fault(root, status, error);
    } else {
        // By the UPnP convention the answer element is the action's name plus "Response":
        // GetExternalIPAddress is answered by GetExternalIPAddressResponse.
        g_autofree gchar *name = g_strconcat(action, "Response", NULL);
        xmlNode *response = find(root, name, 0);
        if (response == NULL)
            set_error(error, UPNPD_IGD_ERROR_MALFORMED, "the answer holds no response");
        else
            out = read_out_arguments(response, error);
    }
    if (doc != NULL)
        xmlFreeDoc(doc);
    return out;
}

void upnpd_igd_describe_async(SoupSession *session, const char *location, GCancellable *cancellable,
                              GAsyncReadyCallback callback, gpointer user_data)
{
    // The location is passed twice: as the URL to fetch and as the text that on_described later
    // hands to the parser as the base URL.
    GTask *task = request_task("GET", location, location, cancellable, callback, user_data);
    Request *describe = static_cast<Request *>(g_task_get_task_data(task));
    if (describe->message == NULL) {
        // The failure is delivered through the callback like any other, so callers need only one
        // error path.
        g_task_return_new_error(task, UPNPD_IGD_ERROR, UPNPD_IGD_ERROR_MALFORMED,
                                "the description's URL is not valid");
        g_object_unref(task);
        return;
    }
    exchange_async(session, describe->message, MAX_DESCRIPTION, cancellable, on_described, task);
}

UpnpdIgd *upnpd_igd_describe_finish(GAsyncResult *result, GError **error)
{
    // The caller owns the result and releases it with upnpd_igd_free.
    return static_cast<UpnpdIgd *>(g_task_propagate_pointer(G_TASK(result), error));
}

void upnpd_igd_call_async(SoupSession *session, const UpnpdIgd *igd, const char *action,
                          const char *const *args, GCancellable *cancellable,
                          GAsyncReadyCallback callback, gpointer user_data)
{
    // The URL, service type, action and arguments are copied into the request, so igd and args
    // need not outlive this call.
    GTask *task = request_task("POST", igd->control_url, action, cancellable, callback, user_data);
    Request *call = static_cast<Request *>(g_task_get_task_data(task));
    if (call->message == NULL) {
        g_task_return_new_error(task, UPNPD_IGD_ERROR, UPNPD_IGD_ERROR_MALFORMED,
                                "the control URL is not valid");
        g_object_unref(task);
        return;
    }
    g_autoptr(GBytes) body = envelope(igd->service_type, action, args);
    soup_message_set_request_body_from_bytes(call->message, "text/xml; charset=\"utf-8\"", body);
    // The header value is the quoted service type and action joined by a hash sign, as SOAP over
    // HTTP in UPnP requires. It must name the same type as the envelope's namespace, so both come
    // from igd.
    g_autofree gchar *soap_action = g_strdup_printf("\"%s#%s\"", igd->service_type, action);
    soup_message_headers_replace(soup_message_get_request_headers(call->message), "SOAPAction",
                                 soap_action);
    exchange_async(session, call->message, MAX_ANSWER, cancellable, on_call_done, task);
}

GHashTable *upnpd_igd_call_finish(GAsyncResult *result, GError **error)
{
    // The caller owns the table of out arguments and unrefs it; an action without any gives an
    // empty table, not NULL.
    return static_cast<GHashTable *>(g_task_propagate_pointer(G_TASK(result), error));
}
