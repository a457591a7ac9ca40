#pragma once

// Small helpers shared by the unit and end-to-end tests.

#include <glib.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace test
{

// The plug-in logs its errors at GLib's first user-defined level.
constexpr int kUserLogLevel = 1 << G_LOG_LEVEL_USER_SHIFT;

struct LogLine {
    // GLib level bits without the fatal/recursion flags. An int, not a
    // GLogLevelFlags: the user level 256 is outside that enum's value range.
    int level;
    std::string message;
};

// Captures every GLib log line (default handler and structured writer) while alive.
// Nothing is printed and nothing aborts, so tests can assert on warnings.
class LogCapture
{
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<LogLine> &lines() const
    {
        return lines_;
    }
    void clear()
    {
        lines_.clear();
    }
    // TRUE when a line with exactly this level and message was logged.
    bool has(int level, const std::string &message) const;
    // Number of lines whose message contains the given text.
    size_t count_containing(const std::string &text) const;
    // All messages, one per line, for failure output.
    std::string dump() const;
    // Each line as "E message" (the user level), "W ", "I ", "CRITICAL " or
    // "? " and the message. GLib's own debug chatter is left out.
    std::vector<std::string> tagged() const;
    // The tagged lines, each ending in a line feed.
    std::string tagged_text() const;

  private:
    static void handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                        gpointer self);
    std::vector<LogLine> lines_;
    GLogFunc old_handler_;
    gpointer old_data_;
};

// A fresh directory for one test, exported as UPNP_PLUGIN_ROOT for the sandbox
// variant of the plug-in. Removed with everything below it on destruction.
class SandboxRoot
{
  public:
    SandboxRoot();
    ~SandboxRoot();
    SandboxRoot(const SandboxRoot &) = delete;
    SandboxRoot &operator=(const SandboxRoot &) = delete;

    const std::string &path() const
    {
        return path_;
    }
    // A path inside the root, e.g. at("/etc/upnp/upnp").
    std::string at(const std::string &fixed) const;
    // Writes bytes exactly (parent directories created).
    void write(const std::string &fixed, const std::string &contents) const;
    // Reads the file; returns false when it does not exist.
    bool read(const std::string &fixed, std::string *contents) const;
    bool exists(const std::string &fixed) const;

  private:
    std::string path_;
    std::string old_root_;
    bool had_old_root_;
};

// Iterates the given main context (NULL: the thread default) until the
// condition holds or the timeout passes. Returns the condition's last value.
bool wait_until(const std::function<bool()> &condition, int timeout_ms = 5000,
                GMainContext *context = nullptr);

std::string read_file(const std::string &path, bool *ok = nullptr);

// The bytes with everything but printable ASCII written as \xNN, for failure
// messages: raw bytes that are not UTF-8 make GoogleTest's XML report unreadable.
std::string printable(const std::string &bytes);

// Removes a directory and everything below it, making read-only directories
// writable first; symbolic links are removed, never followed.
void remove_tree(const std::string &path);

// Every name in a directory (none when it cannot be read), so stray files show.
std::set<std::string> list_dir(const std::string &path);

// Counts the times a file is replaced by renaming another file onto it, the
// last step of every atomic write, from construction on.
class ReplacementCounter
{
  public:
    explicit ReplacementCounter(const std::string &path);
    ~ReplacementCounter();
    ReplacementCounter(const ReplacementCounter &) = delete;
    ReplacementCounter &operator=(const ReplacementCounter &) = delete;

    // The kernel queues the event at the rename: a write that has returned counts.
    int count();

  private:
    int fd_;
    std::string name_;
    int count_ = 0;
};

} // namespace test
