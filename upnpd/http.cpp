/*
 * Serves one in-memory document over HTTP with asynchronous reads and writes. An accepted
 * connection reads into a fixed buffer until the blank line that ends the head, gets one answer
 * and is closed. Each connection has one operation pending at a time, and its callback either
 * starts the next one or frees the connection. The document and the connection count are plain
 * statics without locks, so everything here must run on the same main loop.
 */
#include "http.h"

#include "log.h"

#include <string.h>

namespace
{

// A control point's GET is a few hundred bytes; anything this long is not one.
constexpr gsize MAX_HEAD_BYTES = 4096;
constexpr guint MAX_CONNECTIONS = 16;
// From accept to the end of the request head, and for writing the answer.
constexpr guint IDLE_TIMEOUT_S = 5;
constexpr const char *SERVER = "Linux UPnP/1.1 upnpd/" UPNPD_VERSION;

GSocketService *service = NULL;
gchar *document = NULL;
guint open_connections = 0;

struct Connection {
    GSocketConnection *connection;
    GCancellable *cancellable;
    guint timeout;
    // The extra byte holds the terminator that on_read writes after each read, even when the
    // buffer is full.
    gchar head[MAX_HEAD_BYTES + 1];
    gsize length;
    gchar *answer;
};

void connection_free(Connection *c)
{
    // The timer holds a bare pointer to c, so it must go before c is freed.
    g_clear_handle_id(&c->timeout, g_source_remove);
    g_cancellable_cancel(c->cancellable);
    g_io_stream_close(G_IO_STREAM(c->connection), NULL, NULL);
    g_object_unref(c->connection);
    g_object_unref(c->cancellable);
    g_free(c->answer);
    g_free(c);
    open_connections--;
}

gboolean on_idle_timeout(gpointer data)
{
    auto *c = static_cast<Connection *>(data);
    // Returning G_SOURCE_REMOVE destroys the source, so the id is zeroed to keep connection_free
    // from removing it a second time.
    c->timeout = 0;
    // The pending read or write finishes cancelled and frees the connection.
    g_cancellable_cancel(c->cancellable);
    return G_SOURCE_REMOVE;
}

// Returns a new string. The extra argument is either empty or whole header lines, each ending in
// CRLF.
gchar *response(const char *status, const char *extra, const char *type, const char *body,
                gboolean with_body)
{
    // The length is that of the full body even when with_body is FALSE, so HEAD reports the same
    // Content-Length as GET.
    gsize length = body != NULL ? strlen(body) : 0;
    // HTTP's date form (RFC 9110, IMF-fixdate), in the C locale's names.
    static const char *const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    g_autoptr(GDateTime) now = g_date_time_new_now_utc();
    return g_strdup_printf(
        "HTTP/1.1 %s\r\nServer: %s\r\nDate: %s, %02d %s %d %02d:%02d:%02d "
        "GMT\r\nConnection: close\r\n%s"
        "Content-Type: %s\r\nContent-Length: %" G_GSIZE_FORMAT "\r\n\r\n%s",
        status, SERVER, days[g_date_time_get_day_of_week(now) - 1],
        g_date_time_get_day_of_month(now), months[g_date_time_get_month(now) - 1],
        g_date_time_get_year(now), g_date_time_get_hour(now), g_date_time_get_minute(now),
        g_date_time_get_second(now), extra, type, length, with_body && body != NULL ? body : "");
}

gchar *error_response(const char *status, const char *extra)
{
    return response(status, extra, "text/plain", "", FALSE);
}

// The answer to a complete request head.
gchar *answer_for(const char *head)
{
    const char *end = strstr(head, "\r\n");
    g_autofree gchar *line = g_strndup(head, end != NULL ? (gsize)(end - head) : strlen(head));
    g_auto(GStrv) parts = g_strsplit(line, " ", 0);
    // The split is on single spaces, so a doubled space yields a fourth, empty part and the
    // request gets a 400.
    if (g_strv_length(parts) != 3 || !g_str_has_prefix(parts[2], "HTTP/1.")) {
        upnpd_log_limited(UPNPD_LOG_HTTP_BAD, "refused a malformed HTTP request");
        return error_response("400 Bad Request", "");
    }
    gboolean get = g_strcmp0(parts[0], "GET") == 0;
    gboolean head_only = g_strcmp0(parts[0], "HEAD") == 0;
    // SUBSCRIBE among them: the device has no services, so no event is ever sent.
    if (!get && !head_only)
        return error_response("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
    // The target must match exactly; a query string after the path already gives a 404.
    if (g_strcmp0(parts[1], UPNPD_DESCRIPTION_PATH) != 0 || document == NULL)
        return error_response("404 Not Found", "");
    // The answer is a formatted copy, so replacing the document later does not disturb a write in
    // progress.
    return response("200 OK", "", "text/xml; charset=\"utf-8\"", document, get);
}

void on_written(GObject *source, GAsyncResult *result, gpointer data)
{
    // The result is ignored because the connection is closed next whether or not the write
    // succeeded.
    g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, NULL, NULL);
    connection_free(static_cast<Connection *>(data));
}

void send_answer(Connection *c, gchar *answer)
{
    // The asynchronous write does not copy the buffer, so c owns the answer until on_written frees
    // both.
    c->answer = answer;
    GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(c->connection));
    g_output_stream_write_all_async(out, c->answer, strlen(c->answer), G_PRIORITY_DEFAULT,
                                    c->cancellable, on_written, c);
}

void read_more(Connection *c);

void on_read(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *c = static_cast<Connection *>(data);
    gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, NULL);
    if (got <= 0) {
        // Closed, cancelled by the idle bound, or failed: nothing to answer.
        connection_free(c);
        return;
    }
    c->length += (gsize)got;
    c->head[c->length] = '\0';
    // Binary junk with a NUL in it is no request head.
    if (memchr(c->head, '\0', c->length) != NULL) {
        upnpd_log_limited(UPNPD_LOG_HTTP_BAD, "refused a malformed HTTP request");
        send_answer(c, error_response("400 Bad Request", ""));
        return;
    }
    // The whole buffer is searched after each read, since the blank line may arrive split across
    // two reads.
    if (strstr(c->head, "\r\n\r\n") != NULL) {
        send_answer(c, answer_for(c->head));
        return;
    }
    // Tested after the search, so a head of exactly 4096 bytes that ends in the blank line is
    // still answered. It also keeps read_more from asking for zero bytes, which would return 0 and
    // look like a closed connection.
    if (c->length >= MAX_HEAD_BYTES) {
        upnpd_log_limited(UPNPD_LOG_HTTP_BAD,
                          "refused an HTTP request over %" G_GSIZE_FORMAT " bytes", MAX_HEAD_BYTES);
        send_answer(c, error_response("431 Request Header Fields Too Large", ""));
        return;
    }
    read_more(c);
}

void read_more(Connection *c)
{
    GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(c->connection));
    g_input_stream_read_async(in, c->head + c->length, MAX_HEAD_BYTES - c->length,
                              G_PRIORITY_DEFAULT, c->cancellable, on_read, c);
}

gboolean on_incoming(GSocketService *, GSocketConnection *connection, GObject *, gpointer)
{
    // A refused connection is closed without an answer and never counted, so only connection_free
    // lowers the count.
    if (open_connections >= MAX_CONNECTIONS) {
        upnpd_log_limited(UPNPD_LOG_HTTP_BUSY, "refused an HTTP connection: %u already open",
                          MAX_CONNECTIONS);
        g_io_stream_close(G_IO_STREAM(connection), NULL, NULL);
        return TRUE;
    }
    open_connections++;
    auto *c = g_new0(Connection, 1);
    // The signal only lends the connection; this reference keeps it open after the handler
    // returns.
    c->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
    c->cancellable = g_cancellable_new();
    // This one timer covers both reading and writing, as no later step restarts it.
    c->timeout = g_timeout_add_seconds(IDLE_TIMEOUT_S, on_idle_timeout, c);
    read_more(c);
    return TRUE;
}

} // namespace

gboolean upnpd_http_start(GInetAddress *address, guint16 port, GError **error)
{
    service = g_socket_service_new();
    g_autoptr(GSocketAddress) where = g_inet_socket_address_new(address, port);
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), where, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_TCP, NULL, NULL, error)) {
        // Leaves service NULL after a failed bind, which upnpd_http_stop accepts.
        g_clear_object(&service);
        return FALSE;
    }
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), NULL);
    g_socket_service_start(service);
    return TRUE;
}

void upnpd_http_set_document(const char *text)
{
    // Until a document is set, or after a NULL text, requests for the description get a 404.
    g_free(document);
    document = g_strdup(text);
}

void upnpd_http_stop(void)
{
    // Only listening ends here. Connections already accepted own their buffers and run on until
    // answered or timed out.
    if (service != NULL) {
        g_socket_service_stop(service);
        g_socket_listener_close(G_SOCKET_LISTENER(service));
    }
    g_clear_object(&service);
    g_clear_pointer(&document, g_free);
}
