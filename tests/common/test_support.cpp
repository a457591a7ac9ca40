/*
 * Supports tests with log capture, temporary root directories, waiting on a main context, and file
 * inspection. LogCapture and SandboxRoot change process-wide state, the default log handler and an
 * environment variable, and put the earlier setting back when destroyed, so overlapping objects
 * must end in reverse order of creation. wait_until() drives a main context on the calling thread,
 * which lets asynchronous callbacks run between checks. ReplacementCounter reads events the kernel
 * has queued and needs no main loop.
 */
#include "test_support.h"

#include <glib/gstdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace test
{

namespace
{

// GLib adds flag bits to the level it hands a handler: a fatal warning arrives as 16 | 2 = 18 and
// comes out as 16, so it compares equal to G_LOG_LEVEL_WARNING.
int plain_level(GLogLevelFlags level)
{
    return (int)level & ~(G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
}

const char *level_tag(int level)
{
    switch (level) {
    case kUserLogLevel:
        return "E ";
    case G_LOG_LEVEL_CRITICAL:
        return "CRITICAL ";
    case G_LOG_LEVEL_WARNING:
        return "W ";
    case G_LOG_LEVEL_INFO:
        return "I ";
    default:
        return "? ";
    }
}

} // namespace

LogCapture::LogCapture()
{
    old_handler_ = g_log_set_default_handler(&LogCapture::handler, this);
    old_data_ = nullptr;
    // Keep warnings from aborting under g_test-style fatal masks.
    g_log_set_always_fatal((GLogLevelFlags)G_LOG_FATAL_MASK);
}

LogCapture::~LogCapture()
{
    g_log_set_default_handler(old_handler_, old_data_);
}

void LogCapture::handler(const gchar *, GLogLevelFlags level, const gchar *message, gpointer self)
{
    static_cast<LogCapture *>(self)->lines_.push_back({plain_level(level), message});
}

// The level must be a single plain level, since stored lines have had their flag bits removed.
bool LogCapture::has(int level, const std::string &message) const
{
    for (const auto &line : lines_) {
        if (line.level == level && line.message == message)
            return true;
    }
    return false;
}

// Counts lines, not occurrences: a line holding the text twice adds one. An empty text matches
// each line.
size_t LogCapture::count_containing(const std::string &text) const
{
    size_t n = 0;
    for (const auto &line : lines_) {
        if (line.message.find(text) != std::string::npos)
            n++;
    }
    return n;
}

std::string LogCapture::dump() const
{
    std::string out;
    for (const auto &line : lines_)
        out += "[" + std::to_string(line.level) + "] " + line.message + "\n";
    return out;
}

std::vector<std::string> LogCapture::tagged() const
{
    std::vector<std::string> out;
    for (const auto &line : lines_) {
        if (line.level != G_LOG_LEVEL_DEBUG)
            out.push_back(level_tag(line.level) + line.message);
    }
    return out;
}

std::string LogCapture::tagged_text() const
{
    std::string out;
    for (const auto &line : tagged())
        out += line + "\n";
    return out;
}

SandboxRoot::SandboxRoot()
{
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *dir = g_dir_make_tmp("upnp-test-XXXXXX", &error);
    g_assert_no_error(error);
    path_ = dir;
    const char *old = g_getenv("UPNP_PLUGIN_ROOT");
    // Remembers unset apart from set but empty, so the destructor can restore either state
    // exactly.
    had_old_root_ = old != nullptr;
    old_root_ = old ? old : "";
    g_setenv("UPNP_PLUGIN_ROOT", path_.c_str(), TRUE);
}

SandboxRoot::~SandboxRoot()
{
    remove_tree(path_);
    if (had_old_root_)
        g_setenv("UPNP_PLUGIN_ROOT", old_root_.c_str(), TRUE);
    else
        g_unsetenv("UPNP_PLUGIN_ROOT");
}

std::string SandboxRoot::at(const std::string &fixed) const
{
    // Plain concatenation, so the argument must begin with a slash to land below the root.
    return path_ + fixed;
}

void SandboxRoot::write(const std::string &fixed, const std::string &contents) const
{
    std::string full = at(fixed);
    g_autofree gchar *parent = g_path_get_dirname(full.c_str());
    g_mkdir_with_parents(parent, 0755);
    g_autoptr(GError) error = nullptr;
    // GLib writes a temporary file and renames it into place, so a ReplacementCounter on this path
    // counts this write too. The explicit size keeps embedded NUL bytes.
    g_file_set_contents(full.c_str(), contents.data(), (gssize)contents.size(), &error);
    g_assert_no_error(error);
}

bool SandboxRoot::read(const std::string &fixed, std::string *contents) const
{
    bool ok = false;
    *contents = read_file(at(fixed), &ok);
    return ok;
}

bool SandboxRoot::exists(const std::string &fixed) const
{
    return g_file_test(at(fixed).c_str(), G_FILE_TEST_EXISTS);
}

// The condition is tested before the first iteration, so one that already holds returns without
// dispatching anything. At the deadline it is tested once more, to catch a change made by the last
// iteration.
bool wait_until(const std::function<bool()> &condition, int timeout_ms, GMainContext *context)
{
    gint64 deadline = g_get_monotonic_time() + (gint64)timeout_ms * 1000;
    while (!condition()) {
        if (g_get_monotonic_time() >= deadline)
            return condition();
        // A short timeout source bounds each blocking iteration.
        GSource *tick = g_timeout_source_new(10);
        g_source_set_callback(
            tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        g_main_context_iteration(context, TRUE);
        // Another source may have ended the iteration first, leaving the tick attached; without
        // this, unused ticks would pile up in the context.
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    return true;
}

// Missing and empty files both give an empty string; only ok tells them apart.
std::string read_file(const std::string &path, bool *ok)
{
    gchar *data = nullptr;
    gsize len = 0;
    gboolean read = g_file_get_contents(path.c_str(), &data, &len, nullptr);
    if (ok)
        *ok = read;
    if (!read)
        return std::string();
    std::string s(data, len);
    g_free(data);
    return s;
}

// The backslash is escaped as well, so a line feed (\x0a) can't be confused with those four
// characters typed literally, which become \x5cx0a.
std::string printable(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += (char)c;
            continue;
        }
        char escaped[5];
        g_snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += escaped;
    }
    return out;
}

void remove_tree(const std::string &path)
{
    GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
    if (dir != nullptr) {
        const char *name;
        while ((name = g_dir_read_name(dir)) != nullptr) {
            g_autofree gchar *child = g_build_filename(path.c_str(), name, NULL);
            // The directory test follows symbolic links, so the second test is what sends a link
            // to g_remove(), which deletes the link and leaves its target alone.
            if (g_file_test(child, G_FILE_TEST_IS_DIR) &&
                !g_file_test(child, G_FILE_TEST_IS_SYMLINK)) {
                // Listing and deleting entries needs permissions on the directory itself, so they
                // are granted before descending.
                g_chmod(child, 0700);
                remove_tree(child);
            } else {
                g_remove(child);
            }
        }
        g_dir_close(dir);
    }
    g_rmdir(path.c_str());
}

std::set<std::string> list_dir(const std::string &path)
{
    std::set<std::string> names;
    GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
    if (dir == nullptr)
        return names;
    while (const char *name = g_dir_read_name(dir))
        names.insert(name);
    g_dir_close(dir);
    return names;
}

ReplacementCounter::ReplacementCounter(const std::string &path)
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    // Watches the directory rather than the file: a rename puts a different inode under the name,
    // and a watch on the old inode would miss later replacements.
    g_autofree gchar *dir = g_path_get_dirname(path.c_str());
    g_autofree gchar *name = g_path_get_basename(path.c_str());
    name_ = name;
    g_assert_cmpint(fd_, >=, 0);
    // The kernel merges an event into an unread one just like it, so two
    // renames in a row would count once; the creations between them keep
    // them apart.
    g_assert_cmpint(inotify_add_watch(fd_, dir, IN_MOVED_TO | IN_CREATE), >=, 0);
}

ReplacementCounter::~ReplacementCounter()
{
    close(fd_);
}

// Drains the queue until the non-blocking read has nothing left. The total is kept between calls,
// so callers compare it with an earlier value to get a difference.
int ReplacementCounter::count()
{
    alignas(struct inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = read(fd_, buffer, sizeof buffer)) > 0) {
        for (char *p = buffer; p < buffer + length;) {
            const auto *event = (const struct inotify_event *)p;
            if ((event->mask & IN_MOVED_TO) && event->len > 0 && name_ == event->name)
                count_++;
            // Records vary in length: a fixed header, then a name field of len bytes including its
            // NUL padding.
            p += sizeof(struct inotify_event) + event->len;
        }
    }
    return count_;
}

} // namespace test
