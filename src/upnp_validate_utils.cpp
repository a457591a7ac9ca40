#include "upnp_validate_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "upnp_log.h"

namespace
{

const gsize FRIENDLYNAME_MAX_BYTES = 63;
const guint32 PORT_MIN = 1;
const guint32 PORT_MAX = 65535;

// The quote characters are part of the accepted words: the stores keep values
// exactly as read.
const char *const YES_OR_NO_WORDS[] = {"yes", "\"yes\"", "'yes'", "no", "\"no\"", "'no'"};

} // namespace

gboolean upnp_validate_utils_friendlyname(const char *name)
{
    g_return_val_if_fail(name != NULL, FALSE);

    if (strlen(name) > FRIENDLYNAME_MAX_BYTES) {
        UPNP_LOG_WARNING("%s[UPnP] Friendlyname is longer than 63 characters");
        return FALSE;
    }
    for (const char *p = name; *p != '\0'; p++) {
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
    return min_port >= PORT_MIN && max_port <= PORT_MAX && min_port <= max_port;
}
