#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "test_support.h"
#include "upnp_nat_storage.h"

namespace
{

const char NAT_CONFIG[] = "/etc/upnp/nat_traversal";
const int LEVEL_ERROR = 1 << G_LOG_LEVEL_USER_SHIFT; // outside GLogLevelFlags

using Values = std::array<std::string, UPNP_NAT_PROPERTY_COUNT>;

// Gives the exact bytes the store writes, with the values in id order. MaxPort is id 4 and MinPort
// is id 5, so the higher port comes first in each list of values.
std::string nat_file(const Values &v)
{
    return "[Network.UPnP.NATTraversal]\nEnabled=" + v[0] + "\nActive=" + v[1] +
           "\nRouter=" + v[2] + "\nExternalIPAddress=" + v[3] + "\nMaxPort=" + v[4] +
           "\nMinPort=" + v[5] + "\n";
}

const Values GOOD = {"yes", "no", "192.168.1.1", "203.0.113.7", "65535", "32768"};
// What a load yields when no value is usable: both switches "no", both addresses empty, and the
// widest default port range.
const Values REPAIRED = {"no", "no", "", "", "65535", "32768"};

// There is no SetUp, because each test has to put its own file in place before the store reads it.
class NatStorage : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        // Some tests have already torn the store down in their loops, so a second teardown in a
        // row has to be harmless.
        upnp_nat_storage_teardown();
    }
    std::string file() const
    {
        std::string contents;
        EXPECT_TRUE(root.read(NAT_CONFIG, &contents));
        return contents;
    }
    void expect_values(const Values &expected) const
    {
        for (int id = 0; id < UPNP_NAT_PROPERTY_COUNT; id++) {
            const char *value = upnp_nat_storage_get_property_value((UpnpNatPropertyId)id);
            // Fatal on purpose: the next line compares against a std::string, and doing that with
            // a null pointer is undefined.
            ASSERT_NE(value, nullptr) << "id " << id;
            EXPECT_EQ(value, expected[id]) << "id " << id;
        }
    }
    // A set-up refused: no value is served, and one error line, starting
    // with prefix, says why.
    void expect_setup_refused(const std::string &prefix) const
    {
        EXPECT_FALSE(upnp_nat_storage_setup());
        for (int id = 0; id < UPNP_NAT_PROPERTY_COUNT; id++)
            EXPECT_EQ(upnp_nat_storage_get_property_value((UpnpNatPropertyId)id), nullptr);
        // Must be fatal, since the next lines read the first element. A fatal failure returns only
        // from this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        EXPECT_EQ(log.lines()[0].level, LEVEL_ERROR);
        EXPECT_EQ(log.lines()[0].message.rfind(prefix, 0), 0u) << log.lines()[0].message;
    }
    // Besides collecting the messages, this fails the test for any line of another level, so an
    // unexpected error line cannot pass as a warning.
    std::vector<std::string> warnings() const
    {
        std::vector<std::string> out;
        for (const auto &line : log.lines()) {
            EXPECT_EQ(line.level, G_LOG_LEVEL_WARNING) << line.message;
            out.push_back(line.message);
        }
        return out;
    }

    // TearDown runs before members are destroyed, so the sandbox and the log capture are still
    // there while the store shuts down.
    test::SandboxRoot root;
    test::LogCapture log;
};

struct LoadCase {
    const char *name;
    std::string input;
    Values values;
    std::string written; // empty: the file is left as it was
    std::vector<std::string> warnings;
};

// Takes the table by value and returns the changed copy, so GOOD stays intact and calls can be
// nested: with(with(GOOD, 0, "no"), 2, "") changes ids 0 and 2.
Values with(Values v, int id, const std::string &value)
{
    v[id] = value;
    return v;
}

// For id 4 and value "0" the line ends in "invalid port value, 4 0". A missing value leaves the
// line ending in a space after the id.
std::string invalid_port(int id, const std::string &value)
{
    return "[UPnP] NAT config file contains an invalid port value, " + std::to_string(id) + " " +
           value;
}

TEST_F(NatStorage, LoadChecksAndRepairs)
{
    // A malformed address logs this general line first and then one with its id and text. An
    // absent key logs only the second, and a key present with an empty value logs neither, because
    // an empty address is valid.
    const char *bad_ip = "[UPnP] Provided ip address is not a valid IPv4 address";
    // Repairing an address or a port also switches Enabled to "no". GOOD already has 65535 as its
    // MaxPort, so Enabled is the only value that differs from GOOD.
    const Values max_repaired = with(with(GOOD, 0, "no"), 4, "65535");
    // Only the first group in the file is read, whatever its name: in the "[Other]" case the later
    // Enabled=no has no effect. Unknown keys are logged, ahead of any repairs, but do not cause a
    // rewrite. Ports are checked one at a time, so 32768 as maximum with 0080 as minimum is
    // accepted and kept as written. Quotes around yes and no are accepted and remain part of the
    // value.
    std::vector<LoadCase> cases = {
        {"all valid", nat_file(GOOD), GOOD, "", {}},
        {"all invalid",
         nat_file({"on", "YES", "1.2.3", "x", "0", "65536"}),
         REPAIRED,
         nat_file(REPAIRED),
         {"[UPnP] NAT config file contains an invalid value, 0 on",
          "[UPnP] NAT config file contains an invalid value, 1 YES", bad_ip,
          "[UPnP] NAT config file contains an invalid ip address, 2 1.2.3", bad_ip,
          "[UPnP] NAT config file contains an invalid ip address, 3 x", invalid_port(4, "0"),
          invalid_port(5, "65536")}},
        {"quoted words, leading zeros, reversed range",
         nat_file({"'yes'", "\"no\"", "", "", "32768", "0080"}),
         {"'yes'", "\"no\"", "", "", "32768", "0080"},
         "",
         {}},
        {"router of three numbers",
         nat_file(with(GOOD, 2, "192.168.1")),
         with(with(GOOD, 0, "no"), 2, ""),
         nat_file(with(with(GOOD, 0, "no"), 2, "")),
         {bad_ip, "[UPnP] NAT config file contains an invalid ip address, 2 192.168.1"}},
        {"other order, other group name, extras ignored",
         "# comment\n[Other]\nMinPort=32768\nMaxPort=65535\nExternalIPAddress=203.0.113.7\n"
         "Router=192.168.1.1\nColor=red\nActive=no\nEnabled=yes\n[Network.UPnP.NATTraversal]\n"
         "Enabled=no\n",
         GOOD,
         "",
         {"[UPnP] Unhandled NAT property id in config file: Color"}},
        {"a key met again replaces the earlier one",
         nat_file(GOOD) + "Active=yes\nenabled=no\n",
         with(GOOD, 1, "yes"),
         "",
         {"[UPnP] Unhandled NAT property id in config file: enabled"}},
        {"raw values are not unescaped",
         "[Network.UPnP.NATTraversal]\nEnabled=ye\\s\nActive=no\nRouter=\nExternalIPAddress=\n"
         "MaxPort=65535\nMinPort=1\n",
         {"no", "no", "", "", "65535", "1"},
         nat_file({"no", "no", "", "", "65535", "1"}),
         {"[UPnP] NAT config file contains an invalid value, 0 ye\\s"}},
        {"control bytes of keys and values are escaped in the log",
         "[Network.UPnP.NATTraversal]\nEnabled=\x1b[31myes\rno\nActive=no\nRouter=\n"
         "ExternalIPAddress=\nMaxPort=65535\nMinPort=1\nK\x07"
         "ey=1\n",
         {"no", "no", "", "", "65535", "1"},
         nat_file({"no", "no", "", "", "65535", "1"}),
         {"[UPnP] Unhandled NAT property id in config file: K\\x07ey",
          "[UPnP] NAT config file contains an invalid value, 0 \\x1b[31myes\\rno"}},
        {"missing keys filled like invalid values",
         "[Network.UPnP.NATTraversal]\nEnabled=yes\nMaxPort=80\n",
         {"no", "no", "", "", "80", "32768"},
         nat_file({"no", "no", "", "", "80", "32768"}),
         {"[UPnP] NAT config file contains an invalid value, 1 ",
          "[UPnP] NAT config file contains an invalid ip address, 2 ",
          "[UPnP] NAT config file contains an invalid ip address, 3 ", invalid_port(5, "")}},
    };
    // Blanks after the equals sign belong to the key-file syntax; trailing ones stay.
    for (const char *port :
         {"0", "65536", "+80", "-1", "0x50", "", "80 ", "8 0", "1e3", "99999999999999999999"}) {
        // 0 and 65536 lie just outside the valid range of 1 to 65535, and the twenty nines exceed
        // 64 bits, so a parser that wraps or clamps would be noticed. The others have a sign, a
        // blank, a hexadecimal or exponent form, or no digits at all. The warning quotes the text
        // exactly as it was read.
        cases.push_back({"MaxPort repaired",
                         nat_file(with(GOOD, 4, port)),
                         max_repaired,
                         nat_file(max_repaired),
                         {invalid_port(4, port)}});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.input);
        root.write(NAT_CONFIG, c.input);
        // The capture lasts for the whole test, so the previous case's warnings have to go before
        // this set-up.
        log.clear();

        EXPECT_TRUE(upnp_nat_storage_setup());
        expect_values(c.values);
        // An empty written means the file must still match the input byte for byte, including its
        // comments and unknown keys.
        EXPECT_EQ(file(), c.written.empty() ? c.input : c.written);
        EXPECT_EQ(warnings(), c.warnings);
        // Ends this case's state, so the next set-up starts from an empty table.
        upnp_nat_storage_teardown();
    }
}

TEST_F(NatStorage, NothingToLoadFillsEverySlot)
{
    // One line for each slot, in id order. The messages end in a space because there is no value
    // to quote.
    const std::string missing[] = {
        "[UPnP] NAT config file contains an invalid value, 0 ",
        "[UPnP] NAT config file contains an invalid value, 1 ",
        "[UPnP] NAT config file contains an invalid ip address, 2 ",
        "[UPnP] NAT config file contains an invalid ip address, 3 ",
        invalid_port(4, ""),
        invalid_port(5, ""),
    };
    struct Case {
        const char *input;
        const char *first_warning; // NULL: none before the repairs
    };
    // In the last case the first group exists but is empty. It is still the one that gets read, so
    // the Enabled=yes in the second group is not found, and there is no warning about missing
    // groups.
    const Case cases[] = {
        {"", "[UPnP] Failed to get any groups from keyfile"},
        {"# only a comment\n\n", "[UPnP] Failed to get any groups from keyfile"},
        {"[Empty]\n[Network.UPnP.NATTraversal]\nEnabled=yes\n", NULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        root.write(NAT_CONFIG, c.input);
        log.clear();

        // A file without any entries is not a failure: set-up succeeds and writes out the repaired
        // table.
        EXPECT_TRUE(upnp_nat_storage_setup());
        expect_values(REPAIRED);
        EXPECT_EQ(file(), nat_file(REPAIRED));
        std::vector<std::string> expected;
        if (c.first_warning != NULL)
            expected.push_back(c.first_warning);
        expected.insert(expected.end(), std::begin(missing), std::end(missing));
        EXPECT_EQ(warnings(), expected);
        upnp_nat_storage_teardown();
    }
}

TEST_F(NatStorage, SetupFailuresLeaveTableAndFileAlone)
{
    struct Case {
        const char *name;
        bool create;
        std::string contents;
        // A function rather than a fixed string, because the path is known only once the case has
        // its own sandbox.
        std::string (*error)(const std::string &path); // the line or its beginning
    };
    // The group line with its newline and the "#" make 29 bytes, so 8193 - 29 fillers bring the
    // file to 8193 bytes, one more than the store accepts.
    const Case cases[] = {
        {"missing", false, "",
         [](const std::string &path) {
             return "[UPnP] Failed to get file information for, " + path;
         }},
        {"8193 bytes", true, "[Network.UPnP.NATTraversal]\n#" + std::string(8193 - 29, 'x'),
         [](const std::string &) {
             return std::string("[UPnP] UPnP config file is too large, 8193");
         }},
        {"not a key file", true, "Enabled=yes\n",
         [](const std::string &path) { return "[UPnP] Failed to open " + path + ", "; }},
        {"broken group header", true, "[Network.UPnP.NATTraversal\nEnabled=yes\n",
         [](const std::string &path) { return "[UPnP] Failed to open " + path + ", "; }},
        {"control bytes in the line quoted", true, "\x1b[2J\r\n",
         [](const std::string &path) { return "[UPnP] Failed to open " + path + ", "; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case gives "missing" a place where no file was ever written.
        test::SandboxRoot fresh;
        if (c.create)
            fresh.write(NAT_CONFIG, c.contents);
        log.clear();

        ASSERT_NO_FATAL_FAILURE(expect_setup_refused(c.error(fresh.at(NAT_CONFIG))));
        const std::string &message = log.lines()[0].message;
        // The parser's error can quote the offending line, so an escape, carriage return or
        // newline from the file must not reach the log raw.
        EXPECT_EQ(message.find_first_of("\x1b\r\n"), std::string::npos) << test::printable(message);
        std::string after;
        // Reading must fail exactly when the case created no file, which also shows that a refused
        // set-up does not create one. In that case after stays empty, like contents.
        EXPECT_EQ(fresh.read(NAT_CONFIG, &after), c.create);
        EXPECT_EQ(after, c.contents);
    }
}

// A pipe would block the host in open(); neither node may be replaced.
TEST_F(NatStorage, SetupRefusesWhatIsNotARegularFile)
{
    struct Case {
        const char *name;
        int (*make)(const char *path);
        GFileTest kind;
    };
    // GFileTest has no test for pipes, so the second case can only ask whether the node exists.
    // The later check that it is not a regular file rules out a replacement.
    const Case cases[] = {
        {"directory", [](const char *path) { return g_mkdir(path, 0755); }, G_FILE_TEST_IS_DIR},
        {"named pipe", [](const char *path) { return mkfifo(path, 0644); }, G_FILE_TEST_EXISTS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::SandboxRoot fresh;
        const std::string path = fresh.at(NAT_CONFIG);
        // No file is written through the sandbox here, so the parent directory has to be made by
        // hand.
        ASSERT_EQ(g_mkdir_with_parents(fresh.at("/etc/upnp").c_str(), 0755), 0);
        ASSERT_EQ(c.make(path.c_str()), 0);
        log.clear();

        ASSERT_NO_FATAL_FAILURE(expect_setup_refused("[UPnP] Failed to open " + path + ", "));
        EXPECT_TRUE(g_file_test(path.c_str(), c.kind));
        EXPECT_FALSE(g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR));
    }
}

TEST_F(NatStorage, StoringTheBorrowedValueItselfKeepsIt)
{
    root.write(NAT_CONFIG, nat_file(GOOD));
    ASSERT_TRUE(upnp_nat_storage_setup());
    for (int id = 0; id < UPNP_NAT_PROPERTY_COUNT; id++) {
        // The pointer passed in belongs to the very slot being replaced. A store that freed the
        // old text before copying the new one would read freed memory here.
        EXPECT_TRUE(upnp_nat_storage_store_property_value(
            (UpnpNatPropertyId)id, upnp_nat_storage_get_property_value((UpnpNatPropertyId)id)));
    }
    expect_values(GOOD);
    EXPECT_EQ(file(), nat_file(GOOD));
}

TEST_F(NatStorage, FileOfExactlyMaximumSizeIsRead)
{
    // The "#" turns the padding into a comment line, so the file grows without changing any value.
    std::string input = nat_file(GOOD) + "#";
    input += std::string(8192 - input.size(), 'x');
    // Guards the test's own arithmetic: 8192 is the largest accepted size, and the 8193-byte case
    // of the failure test covers the other side of the limit.
    ASSERT_EQ(input.size(), 8192u);
    root.write(NAT_CONFIG, input);

    EXPECT_TRUE(upnp_nat_storage_setup());
    expect_values(GOOD);
}

TEST_F(NatStorage, StoreRewritesWholeTableInIdOrder)
{
    root.write(NAT_CONFIG, "[Other]\nMinPort=1\nEnabled=no\nActive=no\nRouter=\n"
                           "ExternalIPAddress=\nMaxPort=2\nColor=red\n[Second]\nActive=yes\n");
    ASSERT_TRUE(upnp_nat_storage_setup());

    EXPECT_TRUE(upnp_nat_storage_store_property_value(UPNP_NAT_PROPERTY_ROUTER, "10.0.0.1"));
    // The rewrite keeps only the six known keys under the store's own group name. "[Other]"
    // becomes the standard group, while Color and the whole "[Second]" group disappear. Active
    // stays "no", since the "yes" was in a group that is not read.
    EXPECT_EQ(file(), nat_file({"no", "no", "10.0.0.1", "", "2", "1"}));

    // An equal value is written again: the file follows the table.
    root.write(NAT_CONFIG, "edited by someone else");
    EXPECT_TRUE(upnp_nat_storage_store_property_value(UPNP_NAT_PROPERTY_ROUTER, "10.0.0.1"));
    EXPECT_EQ(file(), nat_file({"no", "no", "10.0.0.1", "", "2", "1"}));

    // Values are stored as received; the writer escapes them.
    EXPECT_TRUE(upnp_nat_storage_store_property_value(UPNP_NAT_PROPERTY_ACTIVE, "a\\b"));
    EXPECT_STREQ(upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_ACTIVE), "a\\b");
    // The value has one backslash in the table and two in the file, since the key-file format
    // escapes it.
    EXPECT_EQ(file(), nat_file({"no", "a\\\\b", "10.0.0.1", "", "2", "1"}));
}

TEST_F(NatStorage, IdOutOfRangeChangesNothing)
{
    root.write(NAT_CONFIG, nat_file(GOOD));
    ASSERT_TRUE(upnp_nat_storage_setup());
    log.clear();
    // 6 is the first id past the table, which has ids 0 to 5. G_MAXUINT becomes -1 if treated as a
    // signed int, so a check of the upper bound alone would let it through.
    for (guint id : {6u, 7u, G_MAXUINT}) {
        EXPECT_FALSE(upnp_nat_storage_store_property_value((UpnpNatPropertyId)id, "x"));
        EXPECT_EQ(upnp_nat_storage_get_property_value((UpnpNatPropertyId)id), nullptr);
    }
    EXPECT_EQ(file(), nat_file(GOOD));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(NatStorage, FailedSaveStillReturnsTrueAndKeepsValue)
{
    root.write(NAT_CONFIG, nat_file(GOOD));
    ASSERT_TRUE(upnp_nat_storage_setup());
    // A directory in place of the file makes the save fail, even as root.
    ASSERT_EQ(g_remove(root.at(NAT_CONFIG).c_str()), 0);
    // Replacing a directory with a file fails for every user, whereas taking away permissions
    // would not stop root.
    ASSERT_EQ(g_mkdir(root.at(NAT_CONFIG).c_str(), 0755), 0);

    // TRUE means that the table took the value, not that it reached the disk. The failed write
    // shows only in the log, and the new value goes on being served.
    EXPECT_TRUE(upnp_nat_storage_store_property_value(UPNP_NAT_PROPERTY_MINPORT, "1024"));
    EXPECT_STREQ(upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_MINPORT), "1024");
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].level, LEVEL_ERROR);
    EXPECT_EQ(log.lines()[0].message.rfind("[UPnP] Failed to write UPnP NAT config file, ", 0), 0u);
}

TEST_F(NatStorage, StoreBeforeSetupCreatesTheEntry)
{
    // Only the directory is made: there is no file and no set-up, so the table starts without any
    // entries.
    ASSERT_EQ(g_mkdir_with_parents(root.at("/etc/upnp").c_str(), 0755), 0);
    EXPECT_TRUE(upnp_nat_storage_store_property_value(UPNP_NAT_PROPERTY_MAXPORT, "8080"));
    EXPECT_STREQ(upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_MAXPORT), "8080");
    EXPECT_EQ(upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_MINPORT), nullptr);
    // Slots that were never filled are left out of the file instead of being written with
    // defaults, which only loading supplies.
    EXPECT_EQ(file(), "[Network.UPnP.NATTraversal]\nMaxPort=8080\n");
}

// The file must come out exactly as GLib's key-file save made it before: the
// same bytes, the process's owner (the directory's group when it is setgid)
// and 0666 less the umask, whatever the file it replaces had.
TEST_F(NatStorage, WritesWhatGLibsKeyFileSaveWrote)
{
    // Giving files to another owner or group needs root, so the last two cases are skipped for
    // other users.
    const bool root_user = getuid() == 0;
    struct Case {
        const char *name;
        mode_t umask;
        bool give_away; // the old files belong to someone else, mode 0600 (root only)
        bool setgid_directory;
    };
    const Case cases[] = {
        {"umask 022", 022, false, false},
        {"umask 077", 077, false, false},
        {"old file of another owner and mode", 022, true, false},
        {"setgid directory of another group", 002, false, true},
    };
    const Values stored = with(GOOD, UPNP_NAT_PROPERTY_ROUTER, "10.0.0.1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.give_away || c.setgid_directory) && !root_user)
            continue;
        test::SandboxRoot fresh;
        const std::string ours = fresh.at(NAT_CONFIG);
        // GLib saves the same content to this neighbour. Being in the same directory with the same
        // starting owner and mode, it shows what the store's file should look like on this system.
        const std::string reference = fresh.at("/etc/upnp/reference");
        fresh.write(NAT_CONFIG, nat_file(GOOD));
        fresh.write("/etc/upnp/reference", nat_file(GOOD));
        // Loading comes before the changes of owner and mode below, so they affect only the write
        // being compared.
        ASSERT_TRUE(upnp_nat_storage_setup());
        for (const auto &path : {ours, reference}) {
            if (c.give_away) {
                ASSERT_EQ(chown(path.c_str(), 4242, 4343), 0);
                ASSERT_EQ(chmod(path.c_str(), 0600), 0);
            }
        }
        if (c.setgid_directory) {
            ASSERT_EQ(chown(fresh.at("/etc/upnp").c_str(), 0, 4343), 0);
            // With the setgid bit on the directory, new files take its group, 4343, rather than
            // that of the process.
            ASSERT_EQ(chmod(fresh.at("/etc/upnp").c_str(), 02775), 0);
        }
        g_autoptr(GKeyFile) key_file = g_key_file_new();
        const char *keys[] = {"Enabled",           "Active",  "Router",
                              "ExternalIPAddress", "MaxPort", "MinPort"};
        // GLib writes keys in the order they were added, so adding them by id is what makes the
        // bytes comparable.
        for (int id = 0; id < UPNP_NAT_PROPERTY_COUNT; id++)
            g_key_file_set_string(key_file, "Network.UPnP.NATTraversal", keys[id],
                                  stored[id].c_str());

        // The umask belongs to the whole process, so it is changed just for the two writes and put
        // back before any assertion that could return early. That is why the result of GLib's save
        // is kept and checked later.
        mode_t saved_umask = umask(c.umask);
        EXPECT_TRUE(upnp_nat_storage_store_property_value(UPNP_NAT_PROPERTY_ROUTER, "10.0.0.1"));
        gboolean saved = g_key_file_save_to_file(key_file, reference.c_str(), NULL);
        umask(saved_umask);

        ASSERT_TRUE(saved);
        EXPECT_EQ(test::read_file(ours), test::read_file(reference));
        GStatBuf got = {}, want = {};
        ASSERT_EQ(g_stat(ours.c_str(), &got), 0);
        ASSERT_EQ(g_stat(reference.c_str(), &want), 0);
        // The mask drops the file type and keeps the permission and special bits. With umask 022
        // both files should have 0666 less 022, which is 0644; with 077 it is 0600, and with 002
        // it is 0664.
        EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777);
        EXPECT_EQ(got.st_uid, want.st_uid);
        EXPECT_EQ(got.st_gid, want.st_gid);
        upnp_nat_storage_teardown();
    }
}

TEST_F(NatStorage, SeveralValuesAreStoredWithOneWrite)
{
    root.write(NAT_CONFIG, nat_file(GOOD));
    ASSERT_TRUE(upnp_nat_storage_setup());
    // Created after set-up, so it counts only the writes made by the stores below.
    test::ReplacementCounter writes(root.at(NAT_CONFIG));

    const UpnpNatStorageValue range[] = {{UPNP_NAT_PROPERTY_MINPORT, "1000"},
                                         {UPNP_NAT_PROPERTY_MAXPORT, "2000"}};
    // The values are given with MinPort first, although its id is the higher one: the order of the
    // request does not affect the order in the file.
    EXPECT_TRUE(upnp_nat_storage_store_property_values(range, G_N_ELEMENTS(range)));
    EXPECT_EQ(writes.count(), 1);
    const Values ranged = with(with(GOOD, 4, "2000"), 5, "1000");
    expect_values(ranged);
    EXPECT_EQ(file(), nat_file(ranged));

    // Each value may be the one borrowed from a slot stored before it.
    const UpnpNatStorageValue swap[] = {
        {UPNP_NAT_PROPERTY_MINPORT, upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_MAXPORT)},
        {UPNP_NAT_PROPERTY_MAXPORT, upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_MINPORT)},
    };
    // MinPort is replaced first, yet the second entry still points at its old text, "1000". All
    // values have to be copied before any slot is released. The result, a maximum of 1000 and a
    // minimum of 2000, is accepted because storing does not compare the two ports.
    EXPECT_TRUE(upnp_nat_storage_store_property_values(swap, G_N_ELEMENTS(swap)));
    EXPECT_EQ(writes.count(), 2);
    expect_values(with(with(GOOD, 4, "1000"), 5, "2000"));

    // One id out of range: nothing is stored, nothing written.
    const UpnpNatStorageValue bad[] = {{UPNP_NAT_PROPERTY_MINPORT, "1"},
                                       {UPNP_NAT_PROPERTY_COUNT, "x"}};
    // The valid entry comes first on purpose: all ids must be checked before any value is stored,
    // or MinPort would already be "1" when the bad id is met.
    EXPECT_FALSE(upnp_nat_storage_store_property_values(bad, G_N_ELEMENTS(bad)));
    EXPECT_EQ(writes.count(), 2);
    expect_values(with(with(GOOD, 4, "1000"), 5, "2000"));
}

// A change, unlike a repair, is kept only once it is in the file: every value
// of a failed write goes back, also to an empty slot; the same change goes in
// once the fault is gone.
TEST_F(NatStorage, FailedChangeIsRefusedWithItsCauseAndMemoryKeepsTheFile)
{
    ASSERT_EQ(g_mkdir_with_parents(root.at(NAT_CONFIG).c_str(), 0755), 0);
    const UpnpNatStorageValue range[] = {{UPNP_NAT_PROPERTY_MINPORT, "1000"},
                                         {UPNP_NAT_PROPERTY_MAXPORT, "2000"},
                                         {UPNP_NAT_PROPERTY_MINPORT, "1500"}};
    // Before any set-up the slots are empty; afterwards from the file.
    for (bool set_up : {false, true}) {
        SCOPED_TRACE(set_up ? "after set-up" : "empty slots");
        if (set_up) {
            ASSERT_EQ(g_rmdir(root.at(NAT_CONFIG).c_str()), 0);
            root.write(NAT_CONFIG, nat_file(GOOD));
            ASSERT_TRUE(upnp_nat_storage_setup());
            ASSERT_EQ(g_remove(root.at(NAT_CONFIG).c_str()), 0);
            ASSERT_EQ(g_mkdir(root.at(NAT_CONFIG).c_str(), 0755), 0);
        }
        g_autoptr(GError) error = NULL;
        EXPECT_FALSE(upnp_nat_storage_change_property_values(range, G_N_ELEMENTS(range), &error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, G_FILE_ERROR);
        EXPECT_STREQ(error->message, g_strerror(EISDIR));
        if (set_up) {
            expect_values(GOOD);
        } else {
            EXPECT_EQ(upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_MINPORT), nullptr);
            EXPECT_EQ(upnp_nat_storage_get_property_value(UPNP_NAT_PROPERTY_MAXPORT), nullptr);
        }
    }

    ASSERT_EQ(g_rmdir(root.at(NAT_CONFIG).c_str()), 0);
    EXPECT_TRUE(upnp_nat_storage_change_property_values(range, G_N_ELEMENTS(range), NULL));
    const Values ranged = with(with(GOOD, 4, "2000"), 5, "1500");
    expect_values(ranged);
    EXPECT_EQ(file(), nat_file(ranged));
}

} // namespace
