// What only the legacy UPnP configuration object /com/tesk/UPnP/Legacy does,
// against the stand-in of the common D-Bus layer and the managers. What it
// shares with the NAT object is in test_legacy_twins.cpp.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_dbus_common.h"
#include "legacy_bus.h"
#include "legacy_fixture.h"
#include "legacy_helpers.h"
#include "test_support.h"
#include "upnp_dbus_legacy.h"
#include "upnp_log.h"

namespace
{

using Lines = std::vector<std::string>;
using fake_dbus::common;
using fake_dbus::events;
using fake_dbus::manager;
using legacy_helpers::Outcome;

using legacy_helpers::kInvalidArgs;

// Drives property writes through the registered handler, where they rest as pending values until
// Sync or teardown hands them to the fake manager. The tests watch both ends of that path: what a
// read answers, and which calls and signals the fake's timeline records. bring_up() comes before
// the writes and empties timeline and log, so the lists compared later hold only what the test
// caused. The manager is scripted either to refuse a value, which drops it, or to fail at storing
// it, which keeps it pending. The last test takes the same path over a real private bus.
constexpr const char *kPath = legacy_helpers::kLegacy.path;
constexpr const char *kInterface = legacy_helpers::kLegacy.interface;

using LegacyObject = legacy_helpers::FixtureOf<legacy_helpers::kLegacy>;

TEST_F(LegacyObject, NameRefusedAtSyncIsDropped)
{
    bring_up();
    manager().refused = {"set_friendlyname"};
    ASSERT_TRUE(write("FriendlyName", g_variant_new_bytestring("It's")).ok());
    // Still the pending value. GVariant switches to double quotes when the text itself holds an
    // apostrophe.
    EXPECT_EQ(read("FriendlyName").value, "b\"It's\"");

    expect_sync_succeeds();
    EXPECT_EQ(calls(), Lines({"set_friendlyname(It's)"}));
    // Back to the manager's own name: a refusal clears the pending value, yet the Sync reports
    // success.
    EXPECT_EQ(read("FriendlyName").value, "b'Lobby'");
    EXPECT_TRUE(fake_dbus::of_kind("emit").empty());
}

// What the settings file cannot take stays written for the next Sync, which
// names it; what it took is applied. Still unstorable at exit, it is logged as
// lost.
TEST_F(LegacyObject, UnstorableValuesStayPendingAndSyncNamesThem)
{
    // Starts TRUE so that writing FALSE is a real change for the manager to take.
    manager().enabled = TRUE;
    bring_up();
    manager().unstorable = {"set_friendlyname"};
    ASSERT_TRUE(write("FriendlyName", g_variant_new_bytestring("Attic")).ok());
    ASSERT_TRUE(write("Enabled", g_variant_new_boolean(FALSE)).ok());

    test::HandlerReply reply = call("Sync");
    EXPECT_EQ(reply.error_name, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(reply.message, "Cannot store set_friendlyname: No space left on device");
    // Enabled was written last but is applied first: Sync has its own order, whatever the order of
    // the writes.
    EXPECT_EQ(calls(), Lines({"set_enabled(0)", "set_friendlyname(Attic)"}));
    EXPECT_EQ(read("FriendlyName").value, "b'Attic'");
    EXPECT_EQ(read("Enabled").value, "false");

    // Once the fault is gone the same change goes in, and only it.
    manager().unstorable.clear();
    fake_dbus::events().clear();
    expect_sync_succeeds();
    // No second set_enabled, so a value the manager took is no longer pending even though the same
    // Sync answered with an error.
    EXPECT_EQ(calls(), Lines({"set_friendlyname(Attic)"}));

    manager().unstorable = {"set_friendlyname"};
    ASSERT_TRUE(write("FriendlyName", g_variant_new_bytestring("Cellar")).ok());
    log_.clear();
    // Called here so that the log can be read before the fixture resets everything. The fixture's
    // own teardown call then finds nothing left to do.
    upnp_dbus_legacy_teardown();
    EXPECT_TRUE(log_.has(UPNP_LOG_LEVEL_ERROR,
                         "[UPnP] Written legacy values lost at exit: Cannot store "
                         "set_friendlyname: No space left on device"))
        << log_.dump();
}

// Each row writes over a pending "Earlier", so the one setter call at the end tells the outcomes
// apart: an accepted write replaces that value, a refused one leaves it to be applied.
TEST_F(LegacyObject, FriendlyNameBytesAreTextUpToTheFirstNul)
{
    struct Case {
        const char *name;
        std::string raw;
        const char *pending; // nullptr: refused
    };
    // 63 bytes of text is the most that is taken; the closing NUL is not counted.
    const std::string x63(63, 'x');
    const std::string x64(64, 'x');
    // The explicit lengths keep the NULs, at which a std::string built from the bare literal would
    // stop. GVariant reads a byte array without a final NUL as an empty string, which is why 64
    // such bytes are taken as "" and not refused as too long. With a final NUL the text ends at
    // the first one, so "At\0tic\0" gives "At".
    const Case cases[] = {
        {"text and NUL", std::string("Attic\0", 6), "Attic"},
        {"no trailing NUL", "Attic", ""},
        {"empty array", "", ""},
        {"embedded NUL", std::string("At\0tic\0", 7), "At"},
        {"63 bytes", x63 + '\0', x63.c_str()},
        {"64 bytes", x64 + '\0', nullptr},
        {"64 bytes without NUL count as empty", x64, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        bring_up();
        ASSERT_TRUE(write("FriendlyName", g_variant_new_bytestring("Earlier")).ok());

        Outcome out = write("FriendlyName", legacy_helpers::bytes(c.raw));
        if (c.pending == nullptr) {
            EXPECT_EQ(out.error_name, kInvalidArgs);
            EXPECT_EQ(out.message, "Friendlyname is too long: " + x64);
        } else {
            EXPECT_TRUE(out.ok()) << test::printable(out.message);
        }
        expect_sync_succeeds();
        std::string applied = c.pending != nullptr ? c.pending : "Earlier";
        EXPECT_EQ(calls(), Lines({"set_friendlyname(" + applied + ")"}));
        EXPECT_EQ(log_.tagged(), Lines());
    }
}

TEST_F(LegacyObject, ReadsGivePendingValuesUntilSync)
{
    bring_up();
    // Set behind the object's back, with no change callback run, so the read below shows that a
    // property without a pending value is fetched from the manager.
    manager().enabled = TRUE;
    EXPECT_EQ(read("Enabled").value, "true");
    EXPECT_EQ(read("FriendlyName").value, "b'Lobby'");

    ASSERT_TRUE(write({"Enabled", "false"}).ok());
    ASSERT_TRUE(write({"FriendlyName", "b'Attic'"}).ok());
    EXPECT_EQ(read("Enabled").value, "false");
    EXPECT_EQ(read("FriendlyName").value, "b'Attic'");
    EXPECT_TRUE(manager().enabled);
    EXPECT_TRUE(fake_dbus::of_kind("emit").empty());

    expect_sync_succeeds();
    EXPECT_EQ(read("FriendlyName").value, "b'Attic'");
    // With the pending name gone after the Sync, a manager without a name leaves the read nothing
    // to answer, and it must fail instead of giving the last text.
    manager().friendlyname.reset();
    Outcome out = read("FriendlyName");
    EXPECT_EQ(out.error_name, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(out.message, "Failed to retrieve 'FriendlyName'");
    EXPECT_EQ(log_.tagged(), Lines({"W [UPnP] Failed to retrieve value for FriendlyName"}));
}

TEST_F(LegacyObject, SyncSignalsOnlyWhatTheManagerTook)
{
    bring_up();
    manager().enabled = TRUE;
    manager().refused = {"set_friendlyname"};
    ASSERT_TRUE(write({"Enabled", "false"}).ok());
    ASSERT_TRUE(write({"FriendlyName", "b'Attic'"}).ok());
    EXPECT_TRUE(fake_dbus::of_kind("emit").empty());

    expect_sync_succeeds();
    // One signal carrying Enabled alone: the refused name changed nothing in the manager, so it
    // must not be announced.
    EXPECT_EQ(bodies(), Lines({"('com.tesk.Configuration.Legacy', {'Enabled': <false>}, @as [])"}));
}

TEST_F(LegacyObject, TeardownAppliesPendingValuesWithoutSignals)
{
    bring_up();
    manager().enabled = TRUE;
    ASSERT_TRUE(write({"Enabled", "false"}).ok());
    ASSERT_TRUE(write({"FriendlyName", "b'Attic'"}).ok());

    upnp_dbus_legacy_teardown();
    // The callback and the registration go before the setters run, so the changes those setters
    // make find no way out as signals. The values have to be in the manager before the owner hears
    // ready(0).
    EXPECT_EQ(calls(), Lines({"unregister_cb upnp", "unregister 100 2", "set_enabled(0)",
                              "set_friendlyname(Attic)", "ready(0)", "teardown 2"}));
    EXPECT_TRUE(fake_dbus::of_kind("emit").empty());
    EXPECT_FALSE(manager().enabled);
    EXPECT_EQ(log_.tagged(), Lines());

    events().clear();
    upnp_dbus_legacy_teardown();
    EXPECT_EQ(calls(), Lines()) << "a second teardown did something";
}

// Through GDBus itself: what a real caller sends and gets back.
TEST_F(LegacyObject, OverTheBus)
{
    test::HandlerCaller &bus = legacy_bus::caller();
    ASSERT_TRUE(bus.ok()) << bus.error();
    // Must come before bring_up(), because the object registers while its connection comes up and
    // is put on the real bus only if this is set by then.
    common().serve = bus.server();
    bring_up();
    const char *caller = g_dbus_connection_get_unique_name(bus.client());

    test::HandlerReply got = bus.call_server(kPath, "org.freedesktop.DBus.Properties", "Get",
                                             g_variant_new("(ss)", kInterface, "FriendlyName"));
    EXPECT_EQ(got.body, "(<b'Lobby'>,)");

    // A too long name that is not UTF-8 still gets a well-formed error reply.
    std::string raw(64, '\xff');
    raw += '\0';
    test::HandlerReply set = bus.call_server(
        kPath, "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", kInterface, "FriendlyName", legacy_helpers::bytes(raw)));
    EXPECT_EQ(set.error_name, kInvalidArgs);
    EXPECT_TRUE(g_utf8_validate(set.message.c_str(), -1, nullptr));
    EXPECT_EQ(set.message.rfind("Friendlyname is too long: \xef\xbf\xbd", 0), 0u)
        << test::printable(set.message);
    // Setting through Properties.Set is checked under the action SetFriendlyName, with the
    // caller's unique bus name, even when the value is then refused. The Get before it asked for
    // no check.
    EXPECT_EQ(fake_dbus::of_kind("check"),
              Lines({std::string(caller) + " com.tesk.UPnP.Legacy.SetFriendlyName"}));

    // 12 MB fit in a call, but repeated in full as U+FFFD they would make a
    // reply beyond the bus's 32 MB limit, and the bus would drop the object's
    // connection for it. Only the start of the text is repeated.
    std::string huge(12 * 1024 * 1024, '\xff');
    huge += '\0';
    set = bus.call_server(
        kPath, "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", kInterface, "FriendlyName", legacy_helpers::bytes(huge)));
    // 256 replacement characters of 3 bytes each, 768 bytes in all, and then the dots. The 64
    // characters of the shorter name stayed below that cut.
    std::string shown;
    for (int i = 0; i < 256; i++)
        shown += "\xef\xbf\xbd";
    EXPECT_EQ(set.error_name, kInvalidArgs);
    EXPECT_EQ(set.message, "Friendlyname is too long: " + shown + "...");
    // The answer shows that the object is still on the bus and that neither refused write left a
    // pending name behind.
    got = bus.call_server(kPath, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", kInterface, "FriendlyName"));
    EXPECT_EQ(got.body, "(<b'Lobby'>,)") << "the object is gone: " << got.error_name;

    test::HandlerReply sync = bus.call_server(kPath, kInterface, "Sync", nullptr);
    EXPECT_EQ(sync.error_name, "");
    EXPECT_EQ(log_.tagged(), Lines());
}

} // namespace
