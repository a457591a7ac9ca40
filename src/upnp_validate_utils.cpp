/*
 * Decides whether a friendly name, an IPv4 address, a yes/no word, a port range or a port text is
 * acceptable as a setting. The functions do not build on each other, and they treat NULL
 * differently: the name and address checks take it as a caller's mistake, the yes/no check refuses
 * it silently and the port conversion reads it as empty text.
 */
#include "upnp_validate_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "upnp_limits.h"
#include "upnp_log.h"

namespace
{

// The quote characters are part of the accepted words: the stores keep values
// exactly as read.
const char *const YES_OR_NO_WORDS[] = {"yes", "\"yes\"", "'yes'", "no", "\"no\"", "'no'"};

} // namespace

gboolean upnp_validate_utils_friendlyname(const char *name)
{
    g_return_val_if_fail(name != NULL, FALSE);

    static_assert(UPNP_FRIENDLYNAME_MAX_BYTES == 63, "the message below names the limit");
    // Bytes count, not characters: 32 two-byte letters make 64 bytes and are refused. An empty
    // name passes every check here.
    if (strlen(name) > UPNP_FRIENDLYNAME_MAX_BYTES) {
        UPNP_LOG_WARNING("%s[UPnP] Friendlyname is longer than 63 characters");
        return FALSE;
    }
    for (const char *p = name; *p != '\0'; p++) {
        // Bytes of 0x80 and above are not ASCII control characters, so multi-byte letters get
        // through to the UTF-8 check.
        if (g_ascii_iscntrl(*p)) {
            const char offending[] = {*p, '\0'};
            g_autofree gchar *shown = upnp_log_escape(offending);
            UPNP_LOG_WARNING("%s[UPnP] Friendlyname contains control characters, %s", shown);
            return FALSE;
        }
        if (*p == '\'') {
            UPNP_LOG_WARNING("%s[UPnP] Friendlyname contains '");
            return FALSE;
        }
    }
    // Last, so the byte-level reasons above keep their own messages.
    if (!g_utf8_validate(name, -1, NULL)) {
        UPNP_LOG_WARNING("%s[UPnP] Friendlyname is not valid UTF-8");
        return FALSE;
    }
    return TRUE;
}

gboolean upnp_validate_utils_ipv4_address(const char *address)
{
    g_return_val_if_fail(address != NULL, FALSE);

    // inet_pton() would refuse the empty text, so it is accepted first.
    if (*address == '\0')
        return TRUE;
    struct in_addr parsed;
    if (inet_pton(AF_INET, address, &parsed) == 1)
        return TRUE;
    UPNP_LOG_WARNING("%s[UPnP] Provided ip address is not a valid IPv4 address");
    return FALSE;
}

gboolean upnp_validate_utils_yes_or_no(const char *value)
{
    if (value == NULL)
        return FALSE;
    for (const char *word : YES_OR_NO_WORDS) {
        if (strcmp(value, word) == 0)
            return TRUE;
    }
    return FALSE;
}

gboolean upnp_validate_port_range(guint32 min_port, guint32 max_port)
{
    return upnp_port_in_range(min_port) && upnp_port_in_range(max_port) && min_port <= max_port;
}

gboolean upnp_validate_utils_port(const char *text, guint32 *port, GError **error)
{
    guint64 value = 0;
    // GLib demands a non-NULL string; the empty one makes it set error instead.
    gboolean valid = g_ascii_string_to_unsigned(text != NULL ? text : "", 10, UPNP_PORT_MIN,
                                                UPNP_PORT_MAX, &value, error);
    if (port != NULL)
        *port = valid ? (guint32)value : 0;
    return valid;
}
