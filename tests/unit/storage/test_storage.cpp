/*
 * Exercises the property store through its C interface, against a config file in a sandbox root,
 * with a captured log and a fake D-Bus. Setup reads the file into a table in memory, store and
 * change set a slot and write the file again, and teardown empties the table. The calls take no
 * handle, so the table is shared state and has to be torn down before another setup in the same
 * test. Memory and file are checked separately because they may differ on purpose, for example
 * after a repair or a failed write.
 */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "storage_fixture.h"

namespace
{

// One load: input is put in the file, enabled and friendlyname are the values expected in memory
// after setup, and warnings the log messages expected from it. Because an empty written means
// "unchanged", a case cannot expect the file to end up empty.
struct LoadCase {
    const char *name;
    std::string input;
    const char *enabled;
    const char *friendlyname;
    std::string written; // empty: the file is left as it was
    std::vector<std::string> warnings;
};

// A bad enabled value becomes "no" in memory without touching the file. A missing enabled value,
// or a missing or rejected name, is stored, and that store rewrites the whole file from the table.
// So 'YES' alone leaves the file as it was, but next to a rejected name it reaches the file as
// 'no'. Comments and unknown keys survive only when nothing is stored.
TEST_F(Storage, LoadRepairsAndRewritesOnlyWhenSomethingIsStored)
{
    // The file after a name was generated while enabled is "no". The name joins the two fake
    // product values, "X1" and "S1", with " - ", and no line feed follows the last line.
    const std::string both = "UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='X1 - S1'";
    // One pair of quotes is stripped when a value both starts and ends with a quote, even of
    // different kinds. A carriage return at the end hides the closing quote, so 'yes' plus \r
    // keeps both quotes and is invalid. A name that is empty after stripping is replaced without a
    // warning. In the NUL case the length 25 is 16 bytes of text, the NUL and 8 bytes after it;
    // without it the string would stop at the NUL.
    const std::vector<LoadCase> cases = {
        {"single quotes", "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Lobby'", "yes", "Lobby", "", {}},
        {"bare and double quotes",
         "UPNP_ENABLED=yes\nUPNP_FRIENDLYNAME=\"Lobby\"\n",
         "yes",
         "Lobby",
         "",
         {}},
        {"mixed quotes, equals sign in value",
         "UPNP_ENABLED='yes\"\nUPNP_FRIENDLYNAME=a=b",
         "yes",
         "a=b",
         "",
         {}},
        {"only one pair stripped",
         "UPNP_ENABLED=\"'yes'\"\nUPNP_FRIENDLYNAME=\"\"Lobby\"\"",
         "'yes'",
         "\"Lobby\"",
         "",
         {}},
        {"upper-case value repaired in memory only",
         "UPNP_ENABLED='YES'\nUPNP_FRIENDLYNAME=L",
         "no",
         "L",
         "",
         {"[UPnP] Invalid enabled value in config"}},
        {"enabled only: name generated",
         "UPNP_ENABLED='yes'",
         "yes",
         "X1 - S1",
         "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='X1 - S1'",
         {}},
        {"name only: enabled stored",
         "UPNP_FRIENDLYNAME='Lobby'",
         "no",
         "Lobby",
         "UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='Lobby'",
         {}},
        // The opening quote stays and is the first offending byte.
        {"CRLF keeps the carriage return",
         "UPNP_ENABLED='yes'\r\nUPNP_FRIENDLYNAME='Lobby'\r\n",
         "no",
         "X1 - S1",
         both,
         {"[UPnP] Invalid enabled value in config", "[UPnP] Friendlyname contains '",
          "[UPnP] Invalid friendlyname in config"}},
        {"CRLF after bare values",
         "UPNP_ENABLED=no\r\nUPNP_FRIENDLYNAME=Lobby\r\n",
         "no",
         "X1 - S1",
         both,
         {"[UPnP] Invalid enabled value in config",
          "[UPnP] Friendlyname contains control characters, \\r",
          "[UPnP] Invalid friendlyname in config"}},
        {"four double quotes",
         "UPNP_ENABLED=no\nUPNP_FRIENDLYNAME=\"\"\"\"",
         "no",
         "X1 - S1",
         both,
         {}},
        {"two single quotes", "UPNP_ENABLED=no\nUPNP_FRIENDLYNAME=''", "no", "X1 - S1", both, {}},
        {"quoted two single quotes",
         "UPNP_ENABLED=no\nUPNP_FRIENDLYNAME=''''",
         "no",
         "X1 - S1",
         both,
         {"[UPnP] Friendlyname contains '", "[UPnP] Invalid friendlyname in config"}},
        {"name too long",
         "UPNP_ENABLED=no\nUPNP_FRIENDLYNAME=" + std::string(64, 'n'),
         "no",
         "X1 - S1",
         both,
         {"[UPnP] Friendlyname is longer than 63 characters",
          "[UPnP] Invalid friendlyname in config"}},
        {"name not UTF-8",
         "UPNP_ENABLED=no\nUPNP_FRIENDLYNAME='Lob\xff'",
         "no",
         "X1 - S1",
         both,
         {"[UPnP] Friendlyname is not valid UTF-8", "[UPnP] Invalid friendlyname in config"}},
        {"blanks around the equals sign",
         "UPNP_ENABLED = 'yes'\nUPNP_FRIENDLYNAME=Lobby\nupnp_enabled=yes\nFOO=x=y",
         "no",
         "Lobby",
         "UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='Lobby'",
         {"[UPnP] Unhandled property id in config file: UPNP_ENABLED ",
          "[UPnP] Unhandled property id in config file: upnp_enabled",
          "[UPnP] Unhandled property id in config file: FOO"}},
        {"control bytes of an unknown key are escaped in the log",
         "UPNP_ENABLED=no\nUPNP_FRIENDLYNAME=Lobby\n\x1b[2J\rKEY=x",
         "no",
         "Lobby",
         "",
         {"[UPnP] Unhandled property id in config file: \\x1b[2J\\rKEY"}},
        {"last line wins, lines without '=' skipped",
         "# comment\nUPNP_FRIENDLYNAME=First\n\nUPNP_ENABLED=no\nUPNP_FRIENDLYNAME=Second\n",
         "no",
         "Second",
         "",
         {}},
        {"a line feed only", "\n", "no", "X1 - S1", both, {}},
        {"text after a NUL byte is not read",
         std::string("UPNP_ENABLED=yes\0UPNP_x=1", 25),
         "yes",
         "X1 - S1",
         "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='X1 - S1'",
         {}},
    };
    // All cases share one fixture, so file, log and bus are set anew before each setup.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        root.write(CONFIG, c.input);
        log.clear();
        fake_dbus::reset();
        // The reply is there for cases that should not need it too, so that an unwanted query
        // shows up in the call count below and not as a failed lookup.
        fake_dbus::set_reply(product_info({{"ProdShortName", "X1"}, {"SerialNumber", "S1"}}));

        EXPECT_TRUE(upnp_storage_setup());
        expect_values(c.enabled, c.friendlyname);
        EXPECT_EQ(file(), c.written.empty() ? c.input : c.written);
        // Generation is inferred from the expected name, so a case whose input already holds "X1 -
        // S1" would wrongly be expected to make a bus call.
        bool generated = std::string(c.friendlyname) == "X1 - S1";
        EXPECT_EQ(fake_dbus::only({"call"}).size(), generated ? 1u : 0u);
        expect_warnings(c.warnings);
        // Empties the table, so that values of this case cannot satisfy the next one.
        upnp_storage_teardown();
    }
}

// When the file cannot be read, setup returns false, logs a single error, leaves both values NULL
// and does not ask the bus for a name. Defaults are for readable files with gaps, not for
// unreadable ones.
TEST_F(Storage, SetupFailuresLeaveTableAndFileAlone)
{
    // The expected message is built by a function because the path in it depends on the sandbox
    // root, which does not exist until the case runs.
    struct Case {
        const char *name;
        void (*prepare)(const test::SandboxRoot &root);
        std::string (*error)(const std::string &path); // the line or its beginning
    };
    const Case cases[] = {
        {"missing", [](const test::SandboxRoot &) {},
         [](const std::string &path) {
             return "[UPnP] Failed to get file information for, " + path;
         }},
        {"empty", [](const test::SandboxRoot &r) { r.write(CONFIG, ""); },
         [](const std::string &) { return std::string("[UPnP] UPNP config file is empty"); }},
        {"8193 bytes", [](const test::SandboxRoot &r) { r.write(CONFIG, std::string(8193, '#')); },
         [](const std::string &) {
             return std::string("[UPnP] UPnP config file is too large, 8193");
         }},
        {"not a regular file",
         [](const test::SandboxRoot &r) { g_mkdir_with_parents(r.at(CONFIG).c_str(), 0755); },
         [](const std::string &path) { return "[UPnP] Failed to open " + path + ", "; }},
        // Opening a pipe for reading would block the host until a writer came.
        {"named pipe",
         [](const test::SandboxRoot &r) {
             // Writing and removing a file leaves its parent directories behind; mkfifo would fail
             // without them.
             r.write(CONFIG, "");
             g_remove(r.at(CONFIG).c_str());
             mkfifo(r.at(CONFIG).c_str(), 0644);
         },
         [](const std::string &path) { return "[UPnP] Failed to open " + path + ", "; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A root for this case alone, so a directory or pipe left at the path by one case cannot
        // get in the way of the next. Setup has to follow this root and not the fixture's, as the
        // paths in the messages show.
        test::SandboxRoot fresh;
        c.prepare(fresh);
        log.clear();

        EXPECT_FALSE(upnp_storage_setup());
        expect_values(NULL, NULL);
        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        EXPECT_EQ(log.lines()[0].level, LEVEL_ERROR);
        const std::string &message = log.lines()[0].message;
        // rfind with position 0 can match only at the start, so this is a prefix test; system
        // error text after the prefix is not compared.
        EXPECT_EQ(message.rfind(c.error(fresh.at(CONFIG)), 0), 0u) << message;
        EXPECT_EQ(fake_dbus::only({"call"}).size(), 0u);
        // A failed load must not create the file it was looking for.
        if (std::string(c.name) == "missing") {
            EXPECT_FALSE(fresh.exists(CONFIG));
        }
    }
}

TEST_F(Storage, FileOfExactlyMaximumSizeIsRead)
{
    // The three pieces take 46 bytes, so 8146 bytes of 'x' fill the file to 8192. The padding
    // continues a line that has no '=' and is therefore skipped without a warning. One byte more
    // is the "too large" case above.
    std::string lines = "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Lobby'\n#";
    std::string input = lines + std::string(8192 - lines.size(), 'x');
    ASSERT_EQ(input.size(), 8192u);
    root.write(CONFIG, input);

    EXPECT_TRUE(upnp_storage_setup());
    expect_values("yes", "Lobby");
}

TEST_F(Storage, StoreWritesExactBytesOwnerAndMode)
{
    root.write(CONFIG, "UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='Lobby'");
    ASSERT_TRUE(upnp_storage_setup());

    EXPECT_TRUE(upnp_storage_store_property_value(UPNP_PROPERTY_ENABLED, "yes"));
    EXPECT_EQ(file(), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Lobby'");
    // 18 bytes for the enabled line, one line feed and 25 bytes for the name line; a line feed at
    // the end would make it 45.
    EXPECT_EQ(file().size(), 44u);
    GStatBuf st;
    ASSERT_EQ(g_stat(root.at(CONFIG).c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_gid, getgid());

    // Quotes stay in memory; one pair is dropped on the way to the file.
    EXPECT_TRUE(upnp_storage_store_property_value(UPNP_PROPERTY_FRIENDLYNAME, "\"Lobby 2\""));
    // Store does not check the value: "'no'" with its quotes is kept in memory, though a load
    // would accept only the bare word.
    EXPECT_TRUE(upnp_storage_store_property_value(UPNP_PROPERTY_ENABLED, "'no'"));
    expect_values("'no'", "\"Lobby 2\"");
    EXPECT_EQ(file(), "UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='Lobby 2'");

    upnp_storage_teardown();
    expect_values(NULL, NULL);
    // Loading the file again gives the bare values, so memory and file agree from here on and
    // nothing needs repair.
    ASSERT_TRUE(upnp_storage_setup());
    expect_values("no", "Lobby 2");
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(Storage, StoringTheBorrowedValueItselfKeepsIt)
{
    root.write(CONFIG, "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Lobby'");
    ASSERT_TRUE(upnp_storage_setup());
    // The value passed in is the slot's own string. Store must copy it before releasing the old
    // one, or it would read freed memory.
    for (UpnpPropertyId id : {UPNP_PROPERTY_ENABLED, UPNP_PROPERTY_FRIENDLYNAME})
        EXPECT_TRUE(upnp_storage_store_property_value(id, upnp_storage_get_property_value(id)));
    expect_values("yes", "Lobby");
    EXPECT_EQ(file(), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Lobby'");
}

// Store works without a setup before it. The slot that was never filled gets no line and no
// default, and the single line has no line feed around it.
TEST_F(Storage, StoreIntoEmptyTableWritesOnlyOccupiedSlots)
{
    EXPECT_TRUE(upnp_storage_store_property_value(UPNP_PROPERTY_FRIENDLYNAME, "Lobby"));
    EXPECT_EQ(file(), "UPNP_FRIENDLYNAME='Lobby'");
    expect_values(NULL, "Lobby");
}

TEST_F(Storage, IdOutOfRangeChangesNothing)
{
    root.write(CONFIG, "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Lobby'");
    ASSERT_TRUE(upnp_storage_setup());
    // With two slots, 2 is the first id past the end. G_MAXUINT would turn into -1 if the range
    // check were done on a signed number, and so slip under an upper bound.
    for (guint id : {2u, 3u, G_MAXUINT}) {
        EXPECT_FALSE(upnp_storage_store_property_value((UpnpPropertyId)id, "x"));
        EXPECT_EQ(upnp_storage_get_property_value((UpnpPropertyId)id), nullptr);
    }
    EXPECT_EQ(file(), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Lobby'");
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(Storage, WriteIsAbandonedWhenLinesReachMaximumSize)
{
    const std::string original = "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Lobby'";
    root.write(CONFIG, original);
    ASSERT_TRUE(upnp_storage_setup());

    // 18 bytes of Enabled line plus 20 bytes of friendly-name frame.
    const std::string fits(8153, 'f');
    // 18 + 20 + 8153 is 8191, just under the limit. The line feed between the lines is not
    // counted, so the file itself has 8192 bytes and can still be loaded.
    EXPECT_TRUE(upnp_storage_store_property_value(UPNP_PROPERTY_FRIENDLYNAME, fits.c_str()));
    EXPECT_EQ(file(), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='" + fits + "'");
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    // Puts the short file back, so that the check below can tell an abandoned write from a
    // completed one.
    root.write(CONFIG, original);
    const std::string too_long(8154, 'f');
    // One more byte brings the lines to 8192 and the write is dropped. Store still returns true
    // and memory keeps the long value, so the two differ until a later write succeeds.
    EXPECT_TRUE(upnp_storage_store_property_value(UPNP_PROPERTY_FRIENDLYNAME, too_long.c_str()));
    EXPECT_EQ(file(), original);
    EXPECT_EQ(upnp_storage_get_property_value(UPNP_PROPERTY_FRIENDLYNAME), too_long);
    EXPECT_TRUE(log.has(LEVEL_ERROR, "[UPnP] Configuration data is greater than max "
                                     "configuration file size: 8192, aborting"))
        << log.dump();
}

TEST_F(Storage, FailedWriteStillReturnsTrueAndKeepsValue)
{
    root.write(CONFIG, "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Lobby'");
    ASSERT_TRUE(upnp_storage_setup());
    // A directory in place of the file makes the replacement fail, even as root.
    ASSERT_EQ(g_remove(root.at(CONFIG).c_str()), 0);
    ASSERT_EQ(g_mkdir(root.at(CONFIG).c_str(), 0755), 0);

    // The result of store tells whether the id was accepted, not whether the file was written; the
    // log is the only sign of the failure.
    EXPECT_TRUE(upnp_storage_store_property_value(UPNP_PROPERTY_FRIENDLYNAME, "Hall"));
    expect_values("yes", "Hall");
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].level, LEVEL_ERROR);
    EXPECT_EQ(log.lines()[0].message.rfind("[UPnP] Failed to write UPnP config file, ", 0), 0u);
    EXPECT_NE(log.lines()[0].message.find(root.at(CONFIG)), std::string::npos);
    EXPECT_TRUE(g_file_test(root.at(CONFIG).c_str(), G_FILE_TEST_IS_DIR));
}

// A change, unlike a repair, is kept only once it is in the file; the same
// change goes in once the fault is gone.
TEST_F(Storage, FailedChangeIsRefusedWithItsCauseAndMemoryKeepsTheFile)
{
    root.write(CONFIG, "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Lobby'");
    ASSERT_TRUE(upnp_storage_setup());
    ASSERT_EQ(g_remove(root.at(CONFIG).c_str()), 0);
    ASSERT_EQ(g_mkdir(root.at(CONFIG).c_str(), 0755), 0);

    g_autoptr(GError) error = NULL;
    EXPECT_FALSE(upnp_storage_change_property_value(UPNP_PROPERTY_FRIENDLYNAME, "Hall", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, G_FILE_ERROR);
    // The caller gets the bare system text for replacing a directory by a file; the path and the
    // prefix appear in the log line only.
    EXPECT_STREQ(error->message, g_strerror(EISDIR));
    expect_values("yes", "Lobby");
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].message.rfind("[UPnP] Failed to write UPnP config file, ", 0), 0u);

    ASSERT_EQ(g_rmdir(root.at(CONFIG).c_str()), 0);
    // NULL is accepted for the error when the caller does not want the cause.
    EXPECT_TRUE(upnp_storage_change_property_value(UPNP_PROPERTY_FRIENDLYNAME, "Hall", NULL));
    expect_values("yes", "Hall");
    std::string contents;
    EXPECT_TRUE(root.read(CONFIG, &contents));
    EXPECT_EQ(contents, "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Hall'");
}

} // namespace
