/*
 * Checks a writer that swaps a file in whole with given contents, owner and mode, and a cleanup
 * that removes the temporaries a killed write leaves next to its target. The tests work in scratch
 * directories, call the library on a path there and then look at the target and the directory
 * listing, where a stray temporary shows up as an extra name. Failures are provoked by paths of
 * the wrong kind and by file size limits, which also bind root. The process-wide limits and signal
 * handlers changed on the way must be restored, or changed only in a child.
 */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "lumbo.h"
#include "test_support.h"

namespace
{

class Lumbo : public ::testing::Test
{
  protected:
    std::string at(const std::string &name) const
    {
        return root.path() + "/" + name;
    }
    // A failed stat is recorded without ending the test, and the zeroed struct is returned, so the
    // caller's own checks then compare against zeros.
    GStatBuf stat_of(const std::string &path) const
    {
        GStatBuf st = {};
        EXPECT_EQ(g_stat(path.c_str(), &st), 0) << path;
        return st;
    }

    test::SandboxRoot root;
};

TEST_F(Lumbo, WritesContentsOwnerAndMode)
{
    struct Case {
        const char *name;
        std::string contents;
        gssize length; // -1: up to the NUL
        std::string expected;
        mode_t mode;
    };
    // The length 7 given to std::string keeps the bytes after the NUL. The first case must then
    // stop at "abc" with -1, while the second must write 7 bytes.
    const Case cases[] = {
        {"up to the NUL", std::string("abc\0def", 7), -1, "abc", 0640},
        {"explicit length keeps NUL bytes", std::string("abc\0def", 7), 7,
         std::string("abc\0def", 7), 0600},
        {"prefix only", "abcdef", 2, "ab", 0644},
        {"empty", "", -1, "", 0400},
        {"large", std::string(1 << 20, 'z'), -1, std::string(1 << 20, 'z'), 0640},
    };
    // The cases share one path, so from the second on each replaces its predecessor's file. The
    // large case thus replaces a file of mode 0400.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = at("file");
        g_autoptr(GError) error = NULL;
        EXPECT_TRUE(lumbo_set_file_contents_with_sync_full(
            path.c_str(), c.contents.c_str(), c.length, getuid(), getgid(), c.mode, &error));
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(test::read_file(path), c.expected);
        GStatBuf st = stat_of(path);
        // The mask 07777 strips the file type from st_mode and keeps the set-id and sticky bits
        // along with the permissions.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, getuid());
        EXPECT_EQ(st.st_gid, getgid());
        EXPECT_EQ(test::list_dir(root.path()), std::set<std::string>{"file"});
    }
}

TEST_F(Lumbo, ChownsToAnotherUser)
{
    if (getuid() != 0)
        GTEST_SKIP() << "giving a file away needs root";
    const std::string path = at("owned");
    g_autoptr(GError) error = NULL;
    ASSERT_TRUE(
        lumbo_set_file_contents_with_sync_full(path.c_str(), "x", -1, 4242, 4343, 0640, &error));
    GStatBuf st = stat_of(path);
    // Different numbers for user and group make a swapped pair of arguments visible.
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
}

TEST_F(Lumbo, ReplacesAtomically)
{
    const std::string path = at("file");
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "old contents", -1, NULL));
    // An open descriptor stays with the old inode even when the name later refers to another file,
    // so it can still show what became of the old data.
    int old_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);

    ASSERT_TRUE(lumbo_set_file_contents_with_sync_full(path.c_str(), "new", -1, getuid(), getgid(),
                                                       0640, NULL));
    EXPECT_EQ(test::read_file(path), "new");
    // The old file was swapped out whole, not rewritten in place.
    char buf[32] = {};
    // "old contents" is 12 bytes long. Reading one byte less than the buffer leaves a final NUL
    // for the string comparison.
    EXPECT_EQ(pread(old_fd, buf, sizeof buf - 1, 0), 12);
    EXPECT_STREQ(buf, "old contents");
    close(old_fd);
}

TEST_F(Lumbo, CreatesMissingParentDirectories)
{
    const std::string path = at("a/b/c/file");
    ASSERT_TRUE(lumbo_set_file_contents_with_sync_full(path.c_str(), "x", -1, getuid(), getgid(),
                                                       0640, NULL));
    EXPECT_EQ(test::read_file(path), "x");
    // Created directories get 0755, whatever mode is asked for the file, here 0640.
    EXPECT_EQ(stat_of(at("a/b")).st_mode & 07777, 0755u);
}

struct FailureCase {
    const char *name;
    // A plain function pointer is enough because the lambdas capture nothing; the root reaches
    // them as an argument.
    std::string (*prepare)(const std::string &root); // returns the path to write
    GFileError code;
    int cause;
};

TEST_F(Lumbo, FailuresLeaveOldStateAndNoTemporary)
{
    const FailureCase cases[] = {
        {"parent is a regular file",
         [](const std::string &r) {
             g_file_set_contents((r + "/plain").c_str(), "keep", -1, NULL);
             return r + "/plain/file";
         },
         G_FILE_ERROR_NOTDIR, ENOTDIR},
        {"target is a directory",
         [](const std::string &r) {
             g_mkdir((r + "/dir").c_str(), 0755);
             g_file_set_contents((r + "/dir/inside").c_str(), "keep", -1, NULL);
             return r + "/dir";
         },
         G_FILE_ERROR_ISDIR, EISDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A root per case keeps one case's files out of the next one's listing.
        test::SandboxRoot fresh;
        const std::string path = c.prepare(fresh.path());
        // Taken after prepare, so the listing holds the case's own files and a later difference
        // comes from the failed write.
        const auto before = test::list_dir(fresh.path());

        g_autoptr(GError) error = NULL;
        EXPECT_FALSE(lumbo_set_file_contents_with_sync_full(path.c_str(), "new", -1, getuid(),
                                                            getgid(), 0640, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, c.code)) << error->message;
        // The message must name the path as the caller gave it and carry the system's text for the
        // cause.
        EXPECT_NE(std::string(error->message).find(path), std::string::npos) << error->message;
        EXPECT_NE(std::string(error->message).find(g_strerror(c.cause)), std::string::npos)
            << error->message;
        EXPECT_EQ(test::list_dir(fresh.path()), before);
    }
}

// A file size limit makes the write fail part-way (a short write, then EFBIG),
// which permissions cannot do for root.
TEST_F(Lumbo, FailedWriteKeepsOldFile)
{
    const std::string path = at("file");
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "old", -1, NULL));

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ would kill the test process. With the signal ignored, the
    // write fails with EFBIG instead.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowering the soft limit alone lets an unprivileged process raise it again afterwards.
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    const std::string big(4096, 'n');
    g_autoptr(GError) error = NULL;
    gboolean ok = lumbo_set_file_contents_with_sync_full(path.c_str(), big.c_str(), -1, getuid(),
                                                         getgid(), 0640, &error);
    // Limit and handler go back before the first check, since a failing ASSERT returns at once and
    // would leave later tests limited.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(ok);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, G_FILE_ERROR);
    EXPECT_NE(std::string(error->message).find(g_strerror(EFBIG)), std::string::npos)
        << error->message;
    EXPECT_EQ(test::read_file(path), "old");
    EXPECT_EQ(test::list_dir(root.path()), std::set<std::string>{"file"});
}

// Past the file size limit the kernel kills the writer in the middle of its
// write, as a crash or kill -9 would; the cleanup then knows what it left.
TEST_F(Lumbo, CleanupRemovesWhatAKilledWriteLeft)
{
    const std::string path = at("upnp");
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "old", -1, NULL));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const struct rlimit no_core = {0, 0};
        const struct rlimit small = {1024, 1024};
        // SIGXFSZ dumps core by default, and a zero limit keeps a core file from being written.
        setrlimit(RLIMIT_CORE, &no_core);
        setrlimit(RLIMIT_FSIZE, &small);
        // The child inherits signal dispositions, so the default is set explicitly to make the
        // signal deadly.
        signal(SIGXFSZ, SIG_DFL);
        const std::string big(4096, 'n');
        lumbo_set_file_contents_with_sync_full(path.c_str(), big.c_str(), -1, getuid(), getgid(),
                                               0640, NULL);
        // Reached only if the write was not killed; the parent then sees a normal exit and fails.
        // _exit skips the exit handlers copied from the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    // The target and one temporary.
    ASSERT_EQ(test::list_dir(root.path()).size(), 2u);

    g_autoptr(GError) error = NULL;
    EXPECT_TRUE(lumbo_remove_temporary_files(path.c_str(), &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(test::list_dir(root.path()), std::set<std::string>{"upnp"});
    EXPECT_EQ(test::read_file(path), "old");
}

TEST_F(Lumbo, CleanupLeavesEverythingElse)
{
    const std::string dir = at("etc");
    // ASSERT inside the lambda returns from the lambda alone, so the test goes on after a failed
    // put.
    auto put = [&](const std::string &name) {
        ASSERT_TRUE(g_file_set_contents((dir + "/" + name).c_str(), "keep", -1, NULL)) << name;
    };
    ASSERT_EQ(g_mkdir_with_parents((dir + "/sub").c_str(), 0755), 0);
    // These two have the full pattern: a dot, the target's name, ".lumbo-" and six letters or
    // digits. They must go, so they are left out of the kept set.
    for (const char *name : {".upnp.lumbo-Ab12Cd", ".upnp.lumbo-000000"})
        put(name);
    // Near misses of the pattern, such as five or seven characters at the end, an underscore among
    // them, a trailing "~", a missing leading dot or another target's name.
    const std::vector<std::string> look_alikes = {
        "upnp",
        "upnp.backup",
        "upnp.Ab12Cd",
        ".upnp.lumbo-",
        ".upnp.lumbo-Ab12C",
        ".upnp.lumbo-Ab12Cd7",
        ".upnp.lumbo-Ab_2Cd",
        ".upnp.lumbo-Ab12Cd~",
        "x.upnp.lumbo-Ab12Cd",
        ".nat_traversal.lumbo-Ab12Cd",
    };
    for (const auto &name : look_alikes)
        put(name);
    put("sub/.upnp.lumbo-Ab12Cd");
    // Dir123 and Lnk123 fit the six-character pattern, so only their file type can save this
    // directory and the symlink below.
    ASSERT_EQ(g_mkdir((dir + "/.upnp.lumbo-Dir123").c_str(), 0755), 0);
    ASSERT_EQ(symlink("upnp", (dir + "/.upnp.lumbo-Lnk123").c_str()), 0);
    std::set<std::string> kept(look_alikes.begin(), look_alikes.end());
    kept.insert({"sub", ".upnp.lumbo-Dir123", ".upnp.lumbo-Lnk123"});

    g_autoptr(GError) error = NULL;
    EXPECT_TRUE(lumbo_remove_temporary_files((dir + "/upnp").c_str(), &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(test::list_dir(dir), kept);
    EXPECT_EQ(test::list_dir(dir + "/sub"), std::set<std::string>{".upnp.lumbo-Ab12Cd"});
    EXPECT_EQ(test::read_file(dir + "/upnp"), "keep");

    // A missing directory holds no leftovers; one that cannot be read is an error.
    EXPECT_TRUE(lumbo_remove_temporary_files(at("missing/upnp").c_str(), NULL));
    // Here the parent, etc/upnp, is a regular file and cannot be listed. The error is still NULL
    // from the successful call, as GLib requires of one passed in.
    EXPECT_FALSE(lumbo_remove_temporary_files((dir + "/upnp/upnp").c_str(), &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, G_FILE_ERROR);
}

} // namespace
