#include "upnp_paths.h"

#include <glib.h>

namespace
{

const char UPNP_CONFIG_PATH[] = "/etc/upnp/upnp";
const char NAT_CONFIG_PATH[] = "/etc/upnp/nat_traversal";
const char OPTIONS_FILE_PATH[] = "/run/libupnp/libupnp.options";

#ifdef UPNP_SANDBOX
// Without a root the sandbox must still never reach the real /etc or /run.
const char SANDBOX_FALLBACK_ROOT[] = "/nonexistent/upnp-plugin-sandbox";

struct SandboxPath {
    gchar *built;
};

const char *sandboxed(SandboxPath *slot, const char *fixed)
{
    const char *root = g_getenv("UPNP_PLUGIN_ROOT");
    if (root == NULL || *root == '\0')
        root = SANDBOX_FALLBACK_ROOT;
    g_free(slot->built);
    slot->built = g_build_filename(root, fixed, NULL);
    return slot->built;
}

SandboxPath upnp_config_slot;
SandboxPath nat_config_slot;
SandboxPath options_file_slot;
#endif

} // namespace

#ifdef UPNP_SANDBOX
const char *upnp_paths_upnp_config(void)
{
    return sandboxed(&upnp_config_slot, UPNP_CONFIG_PATH);
}

const char *upnp_paths_nat_config(void)
{
    return sandboxed(&nat_config_slot, NAT_CONFIG_PATH);
}

const char *upnp_paths_options_file(void)
{
    return sandboxed(&options_file_slot, OPTIONS_FILE_PATH);
}
#else
const char *upnp_paths_upnp_config(void)
{
    return UPNP_CONFIG_PATH;
}

const char *upnp_paths_nat_config(void)
{
    return NAT_CONFIG_PATH;
}

const char *upnp_paths_options_file(void)
{
    return OPTIONS_FILE_PATH;
}
#endif
