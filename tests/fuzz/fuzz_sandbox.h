#pragma once

// Shared by the fuzz targets: one sandbox root per process, removed at exit,
// and a log handler that drops every line (the parsers log a lot, and a
// fuzzer cares only about crashes, leaks and hangs).

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdint>
#include <cstdlib>

namespace fuzz
{

inline gchar *&sandbox_root()
{
    static gchar *root = NULL;
    return root;
}

inline void remove_sandbox(void)
{
    gchar *root = sandbox_root();
    if (root == NULL)
        return;
    const char *const leftovers[] = {"etc/upnp/upnp", "etc/upnp/nat_traversal", "etc/upnp", "etc"};
    for (const char *name : leftovers) {
        g_autofree gchar *path = g_build_filename(root, name, NULL);
        g_remove(path);
    }
    g_rmdir(root);
    g_clear_pointer(&sandbox_root(), g_free);
}

inline void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// Creates the sandbox once; returns the full path of the given fixed path in it.
inline gchar *sandbox_path(const char *fixed)
{
    if (sandbox_root() == NULL) {
        sandbox_root() = g_dir_make_tmp("upnp-fuzz-XXXXXX", NULL);
        if (sandbox_root() == NULL)
            abort();
        g_setenv("UPNP_PLUGIN_ROOT", sandbox_root(), TRUE);
        g_log_set_default_handler(drop_log, NULL);
        atexit(remove_sandbox);
    }
    gchar *path = g_build_filename(sandbox_root(), fixed, NULL);
    g_autofree gchar *parent = g_path_get_dirname(path);
    g_mkdir_with_parents(parent, 0755);
    return path;
}

// Writes the fuzz input as the file, byte for byte.
inline void write_input(const char *fixed, const uint8_t *data, size_t size)
{
    g_autofree gchar *path = sandbox_path(fixed);
    if (!g_file_set_contents(path, (const gchar *)data, (gssize)size, NULL))
        abort();
}

} // namespace fuzz
