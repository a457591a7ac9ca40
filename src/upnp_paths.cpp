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

// Each distinct path is built once and kept for the life of the process, so
// a result stays valid whatever is called later; tests change the root
// between cases, so the result is looked up per root.
const char *sandboxed(const char *fixed)
{
    const char *root = g_getenv("UPNP_PLUGIN_ROOT");
    if (root == NULL || *root == '\0')
        root = SANDBOX_FALLBACK_ROOT;
    g_autofree gchar *built = g_build_filename(root, fixed, NULL);
    return g_intern_string(built);
}
#endif

} // namespace

#ifdef UPNP_SANDBOX
const char *upnp_paths_upnp_config(void)
{
    return sandboxed(UPNP_CONFIG_PATH);
}

const char *upnp_paths_nat_config(void)
{
    return sandboxed(NAT_CONFIG_PATH);
}

const char *upnp_paths_options_file(void)
{
    return sandboxed(OPTIONS_FILE_PATH);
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
