/*
 * Sends one datagram per call, from a socket opened for that call and closed on return. The
 * target's first character selects the address type, and anything but '@' or '/' is refused before
 * a socket is made.
 */
#include "service_notify.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <cstring>

gboolean service_notify(const char *state, GError **error)
{
    const char *target = g_getenv("NOTIFY_SOCKET");
    if (target == NULL || target[0] == '\0')
        return TRUE;
    g_autoptr(GSocketAddress) address = NULL;
    if (target[0] == '@') {
        // The '@' only marks an abstract name and is not part of it: "@run" becomes "run".
        address =
            g_unix_socket_address_new_with_type(target + 1, -1, G_UNIX_SOCKET_ADDRESS_ABSTRACT);
    } else if (target[0] == '/') {
        address = g_unix_socket_address_new(target);
    } else {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                    "NOTIFY_SOCKET is neither a path nor an abstract name: %s", target);
        return FALSE;
    }
    g_autoptr(GSocket) socket = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_DATAGRAM,
                                             G_SOCKET_PROTOCOL_DEFAULT, error);
    if (socket == NULL)
        return FALSE;
    return g_socket_send_to(socket, address, state, strlen(state), NULL, error) >= 0;
}
