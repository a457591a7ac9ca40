// The common D-Bus layer against a private bus (as the system bus) and a
// scripted access-control library.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_drel.h"
#include "test_bus.h"
#include "test_support.h"
#include "upnp_dbus_common.h"
#include "upnp_log.h"

namespace
{

using Lines = std::vector<std::string>;

constexpr const char *kName = "com.tesk.UPnP";
constexpr const char *kPath = "/com/tesk/UPnP";
constexpr const char *kProbeXml = "<node>"
                                  " <interface name='com.tesk.Test.Probe'>"
                                  "  <method name='Ping'/>"
                                  "  <method name='Disconnect'/>"
                                  " </interface>"
                                  "</node>";

// What the handlers saw; reset per test.
struct Seen {
    // Handlers and the probe method append to one list, so a test can compare the order of events
    // between them.
    Lines events;
    // The test's own connection, which on_connected uses to ask the bus who owns the name.
    GDBusConnection *client = nullptr;
    bool name_owned_in_connected = false;
    bool own_name_returned = false;
    bool failure_before_return = false;
    // The id from the latest on_connected run; 0 means that the registration was refused or has
    // not happened.
    guint registration = 0;
    // The record on_connected registers under. It holds one value, that of the latest own() call.
    UpnpDbusObjectIndex index = UPNP_DBUS_OBJECT_PUBLIC;
} seen;

// Parsed once and never released, because registrations use interfaces[0] from it in test after
// test.
GDBusNodeInfo *probe_node()
{
    static GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kProbeXml, nullptr);
    return node;
}

// Asks the bus daemon for the unique name behind a name. An error reply gives an empty string,
// which callers read as "nobody owns it". A unique name is its own owner while its connection
// lives, so the same call also tells whether a connection has gone.
std::string name_owner(GDBusConnection *client, const char *name)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (reply == nullptr)
        return std::string();
    const char *owner = nullptr;
    // The & borrows the string from reply; the return copies it before reply is released.
    g_variant_get(reply, "(&s)", &owner);
    return owner;
}

void probe_method(GDBusConnection *connection, const gchar *, const gchar *, const gchar *,
                  const gchar *method, GVariant *, GDBusMethodInvocation *invocation, gpointer)
{
    // Recorded before the connection is closed, so "probe Disconnect" comes ahead of the events
    // which that loss causes.
    seen.events.push_back(std::string("probe ") + method);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The bus going away, as far as this connection can tell.
    if (g_strcmp0(method, "Disconnect") == 0)
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
}

const GDBusInterfaceVTable kProbeVtable = {probe_method, nullptr, nullptr, {}};

void on_connected(const char *bus_name)
{
    seen.events.push_back(std::string("connected ") + bus_name);
    // Asked while the handler is still running, so the answer shows whether the layer requested
    // the name before or after calling it.
    seen.name_owned_in_connected = !name_owner(seen.client, bus_name).empty();
    seen.registration = upnp_dbus_common_register_object(
        kPath, probe_node()->interfaces[0], &kProbeVtable, nullptr, nullptr, seen.index);
}

// Registers the same probe as on_connected but records another text, so a test that sets up one
// record twice can tell which attempt came up.
void on_connected_other(const char *bus_name)
{
    seen.events.push_back(std::string("other connected ") + bus_name);
    upnp_dbus_common_register_object(kPath, probe_node()->interfaces[0], &kProbeVtable, nullptr,
                                     nullptr, seen.index);
}

// Registers nothing. With several set-ups pending, seen.index names just the last of them, and
// on_connected would register all the probes under that one record.
void on_connected_only(const char *bus_name)
{
    seen.events.push_back(std::string("connected ") + bus_name);
}

void on_disconnected()
{
    seen.events.push_back("disconnected");
}

void on_failure()
{
    seen.events.push_back("failure");
    // own() clears the flag just before the call and sets it just after, so finding it clear means
    // the failure was reported from inside the call.
    if (!seen.own_name_returned)
        seen.failure_before_return = true;
}

// The text holds exactly one line, which begins with prefix.
bool is_one_line_starting(const std::string &text, const std::string &prefix)
{
    // The first newline must be the last character: in "E x\n" it is at 3 and the size is 4. An
    // empty text is refused by the prefix test; the newline test alone would let it through, since
    // size() - 1 wraps round to npos.
    return text.rfind(prefix, 0) == 0 && text.find('\n') == text.size() - 1;
}

// Gives each test a private bus in the place of the system bus, and a client connection that stays
// apart from the ones the layer opens for its objects.
class CommonLayer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_drel::reset();
        seen = Seen();
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        bus_.export_as_system_bus();
        client_ = bus_.client();
        ASSERT_NE(client_, nullptr);
        // Set after the reset above, which puts the pointer back to null.
        seen.client = client_;
    }
    void TearDown() override
    {
        // The records live in the layer, not in the fixture, so one left up would carry into the
        // next test. This runs while bus_ still exists; records that were never used are torn down
        // as well.
        for (int i = 0; i < UPNP_DBUS_OBJECT_COUNT; i++)
            upnp_dbus_common_teardown(static_cast<UpnpDbusObjectIndex>(i));
    }

    gboolean own(UpnpDbusConnectedHandler connected, UpnpDbusFailureHandler failure,
                 const char *name, UpnpDbusObjectIndex index)
    {
        // Stored before the call because on_connected reads it later, when the main loop runs.
        seen.index = index;
        seen.own_name_returned = false;
        gboolean result = upnp_dbus_common_own_name(connected, failure, name, index);
        seen.own_name_returned = true;
        return result;
    }

    bool wait_for_owner(const char *name, bool owned)
    {
        // Serves both directions: with owned true it waits until the owner is not empty, with
        // owned false until it is empty.
        return test::wait_until([&] { return name_owner(client_, name).empty() != owned; });
    }

    bool wait_for_event(const std::string &event)
    {
        // Looks through the whole list, so an event that came before the wait began counts as
        // well.
        return test::wait_until([&] {
            for (const auto &e : seen.events) {
                if (e == event)
                    return true;
            }
            return false;
        });
    }

    // Up with a disconnected handler; then the connection closes under the
    // object, with the bus away for its reconnect attempts when asked.
    void bring_up_and_close(UpnpDbusObjectIndex index, bool bus_away = false)
    {
        // In place before the set-up, so that the handler is there when the connection is lost.
        upnp_dbus_common_set_disconnected_handler(on_disconnected, index);
        ASSERT_TRUE(own(on_connected, on_failure, kName, index));
        ASSERT_TRUE(wait_for_owner(kName, true));
        // A bus does not hand out a unique name twice, so a later owner that differs from this one
        // proves a new connection.
        closed_owner_ = name_owner(client_, kName);
        if (bus_away)
            g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/upnp-test-socket", TRUE);
        // Sent without waiting for a reply: the probe answers from this process's main loop, so
        // the loss happens during the caller's next wait. The address was changed before this, as
        // the first reconnect attempt has no delay and would otherwise find the bus.
        g_dbus_connection_call(client_, kName, kPath, "com.tesk.Test.Probe", "Disconnect", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
    }

    // Calls Ping on the probe object at the given owner; TRUE on a reply.
    bool ping(const std::string &owner)
    {
        // The call has to be asynchronous: the probe runs in this same thread's main loop, and a
        // synchronous call would block that loop until its time-out.
        bool done = false;
        bool ok = false;
        // These point into ping's own stack frame, so ping must not return before the callback has
        // run. The call gives up after 5000 ms and the wait lasts 10000 ms; if the callback still
        // has not come, g_error ends the process instead of returning.
        struct Result {
            bool *done;
            bool *ok;
        } result = {&done, &ok};
        g_dbus_connection_call(
            client_, owner.c_str(), kPath, "com.tesk.Test.Probe", "Ping", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject *source, GAsyncResult *res, gpointer data) {
                auto *r = static_cast<Result *>(data);
                g_autoptr(GVariant) reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
                *r->ok = reply != nullptr;
                *r->done = true;
            },
            &result);
        // The call's own time-out ends it well within this wait.
        if (!test::wait_until([&] { return done; }, 10000))
            g_error("no reply and no time-out from GDBus");
        return ok;
    }

    // Declared ahead of bus_, so it is destroyed after it and still captures what is logged while
    // the bus goes down.
    test::LogCapture log_;
    test::PrivateBus bus_;
    GDBusConnection *client_ = nullptr;
    std::string closed_owner_;
};

TEST_F(CommonLayer, StartFailureCallsTheFailureHandlerBeforeReturningFalse)
{
    // Access control is initialised inside own_name itself, so this failure needs no main loop to
    // show.
    fake_drel::control().init_ok = false;

    EXPECT_FALSE(own(on_connected, on_failure, kName, UPNP_DBUS_OBJECT_PUBLIC));

    EXPECT_TRUE(seen.failure_before_return);
    EXPECT_EQ(seen.events, (Lines{"failure"}));
    EXPECT_EQ(log_.tagged_text(),
              "E [UPnP] Failed to initialize DREL: access control unavailable\n");

    // The handler slots were cleared: a later attempt without handlers runs none.
    fake_drel::control().init_ok = true;
    seen.events.clear();
    // Both handlers are null here, so an event could come only from the handlers of the failed
    // attempt.
    ASSERT_TRUE(own(nullptr, nullptr, kName, UPNP_DBUS_OBJECT_PUBLIC));
    ASSERT_TRUE(wait_for_owner(kName, true));
    EXPECT_TRUE(seen.events.empty());
}

TEST_F(CommonLayer, WithoutAConnectionNothingIsRegisteredOrSent)
{
    struct Case {
        const char *name;
        bool connecting;
    };
    for (const Case &c : {Case{"idle record", false}, Case{"still connecting", true}}) {
        SCOPED_TRACE(c.name);
        log_.clear();
        if (c.connecting) {
            // The connection is made by the main loop, which does not run in this case, so the
            // record stays without one for the calls below.
            ASSERT_TRUE(own(on_connected, on_failure, kName, UPNP_DBUS_OBJECT_LEGACY));
        }

        EXPECT_EQ(upnp_dbus_common_register_object(kPath, probe_node()->interfaces[0],
                                                   &kProbeVtable, nullptr, nullptr,
                                                   UPNP_DBUS_OBJECT_LEGACY),
                  0u);
        // The floating body is consumed here all the same.
        EXPECT_FALSE(upnp_dbus_common_emit_property_changed_signal(
            kPath, g_variant_new("(sa{sv}as)", "com.tesk.UPnP", nullptr, nullptr),
            UPNP_DBUS_OBJECT_LEGACY));
        // Nothing can be registered without a connection, so the made-up id 7 counts as gone: TRUE
        // and no log line, which is why two lines are expected and not three.
        EXPECT_TRUE(upnp_dbus_common_unregister_object(7, UPNP_DBUS_OBJECT_LEGACY));
        EXPECT_EQ(log_.tagged_text(), "E [UPnP] Tried to register object with no connection\n"
                                      "E [UPnP] Tried to send signal with no connection\n");
        // Ends the attempt that the second case left pending; for the idle record there is nothing
        // to end.
        upnp_dbus_common_teardown(UPNP_DBUS_OBJECT_LEGACY);
    }
}

TEST_F(CommonLayer, TeardownOfAnIdleRecordOnlyReleasesAccessControl)
{
    upnp_dbus_common_teardown(UPNP_DBUS_OBJECT_LEGACY_NAT);

    // The release comes even though access control was never initialised for this record, as the
    // init count below shows.
    EXPECT_EQ(fake_drel::control().release_calls, 1);
    EXPECT_EQ(fake_drel::control().init_calls, 0);
    EXPECT_EQ(log_.tagged_text(), "");
    // Still idle.
    EXPECT_EQ(upnp_dbus_common_register_object(kPath, probe_node()->interfaces[0], &kProbeVtable,
                                               nullptr, nullptr, UPNP_DBUS_OBJECT_LEGACY_NAT),
              0u);
}

TEST_F(CommonLayer, InterfacesAreInPlaceBeforeTheNameIsOwned)
{
    ASSERT_TRUE(own(on_connected, on_failure, kName, UPNP_DBUS_OBJECT_PUBLIC));
    EXPECT_EQ(fake_drel::control().init_calls, 1);
    // Nothing happens before the main loop runs.
    EXPECT_TRUE(seen.events.empty());

    ASSERT_TRUE(wait_for_owner(kName, true));
    EXPECT_EQ(seen.events, (Lines{"connected com.tesk.UPnP"}));
    // The name was still free when the connected handler ran. A client that waits for the name
    // therefore finds the interface already there.
    EXPECT_FALSE(seen.name_owned_in_connected);
    EXPECT_NE(seen.registration, 0u);

    // The object has a connection of its own, not the test's.
    std::string owner = name_owner(client_, kName);
    EXPECT_NE(owner, g_dbus_connection_get_unique_name(client_));
    EXPECT_TRUE(ping(kName));
    EXPECT_EQ(log_.tagged_text(), "");

    upnp_dbus_common_teardown(UPNP_DBUS_OBJECT_PUBLIC);
    EXPECT_EQ(fake_drel::control().release_calls, 1);
    EXPECT_TRUE(wait_for_owner(kName, false));
    // The connection itself is gone too.
    EXPECT_TRUE(wait_for_owner(owner.c_str(), false));
}

TEST_F(CommonLayer, PropertiesChangedIsBroadcastFromTheObjectsConnection)
{
    ASSERT_TRUE(own(on_connected, on_failure, kName, UPNP_DBUS_OBJECT_PUBLIC));
    ASSERT_TRUE(wait_for_owner(kName, true));

    Lines signals;
    // The null sender and path match signals from any connection and object, so the comparison
    // below also proves where the signal came from. The callback writes to a local list, so the
    // subscription has to end before the test returns.
    guint subscription = g_dbus_connection_signal_subscribe(
        client_, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const gchar *sender, const gchar *path, const gchar *, const gchar *,
           GVariant *body, gpointer data) {
            g_autofree gchar *text = g_variant_print(body, FALSE);
            static_cast<Lines *>(data)->push_back(std::string(sender) + " " + path + " " + text);
        },
        &signals, nullptr);
    // A round trip, so that the bus has the match rule before anything is sent.
    name_owner(client_, kName);

    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&changed, "{sv}", "FriendlyName", g_variant_new_string("Kitchen"));
    // g_variant_new ends and consumes the builder, and the null for "as" stands for an empty
    // array, the "[]" in the expected text.
    EXPECT_TRUE(upnp_dbus_common_emit_property_changed_signal(
        kPath, g_variant_new("(sa{sv}as)", "com.tesk.UPnP", &changed, nullptr),
        UPNP_DBUS_OBJECT_PUBLIC));

    EXPECT_TRUE(test::wait_until([&] { return !signals.empty(); }));
    EXPECT_EQ(signals, (Lines{name_owner(client_, kName) +
                              " /com/tesk/UPnP ('com.tesk.UPnP', {'FriendlyName': <'Kitchen'>}, "
                              "[])"}));
    g_dbus_connection_signal_unsubscribe(client_, subscription);
    EXPECT_EQ(log_.tagged_text(), "");
}

TEST_F(CommonLayer, RefusedRegistrationIsLogged)
{
    ASSERT_TRUE(own(on_connected, on_failure, kName, UPNP_DBUS_OBJECT_PUBLIC));
    ASSERT_TRUE(wait_for_owner(kName, true));

    // on_connected has already registered this interface at this path on the same connection, and
    // GDBus refuses a second one with an error.
    EXPECT_EQ(upnp_dbus_common_register_object(kPath, probe_node()->interfaces[0], &kProbeVtable,
                                               nullptr, nullptr, UPNP_DBUS_OBJECT_PUBLIC),
              0u);
    // The rest of the line is GLib's own error text, so just the prefix and the line count are
    // checked.
    EXPECT_TRUE(is_one_line_starting(log_.tagged_text(), "E [UPnP] Failed to register object: "))
        << log_.dump();
}

TEST_F(CommonLayer, NameOwnedElsewhereFailsButKeepsTheRegistrations)
{
    // Someone else holds the name already.
    guint other = g_bus_own_name_on_connection(client_, kName, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                               nullptr, nullptr, nullptr);
    ASSERT_TRUE(wait_for_owner(kName, true));

    ASSERT_TRUE(own(on_connected, on_failure, kName, UPNP_DBUS_OBJECT_INTERNAL));
    ASSERT_TRUE(wait_for_event("failure"));
    // The connected handler comes first because it runs before the name is requested; losing the
    // name is found out after that.
    EXPECT_EQ(seen.events, (Lines{"connected com.tesk.UPnP", "failure"}));
    EXPECT_EQ(log_.tagged_text(), "E [UPnP] Failed to own D-Bus name \"com.tesk.UPnP\"\n");
    EXPECT_EQ(name_owner(client_, kName), g_dbus_connection_get_unique_name(client_));

    // The object waits in the queue for the name, on a connection of its own.
    g_autoptr(GVariant) queue = g_dbus_connection_call_sync(
        client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListQueuedOwners", g_variant_new("(s)", kName), G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(queue, nullptr);
    g_autoptr(GVariant) list = g_variant_get_child_value(queue, 0);
    g_autofree const gchar **owners = g_variant_get_strv(list, nullptr);
    // The queue lists the current owner first, here the test's client, and then those waiting, so
    // the object is at index 1.
    ASSERT_EQ(g_strv_length((gchar **)owners), 2u);
    // The array is freed on its own and its strings belong to list, hence the copy.
    std::string object_owner = owners[1];

    // Unregistering is skipped while the name is not owned, so the object
    // still answers, until teardown drops its connection.
    EXPECT_TRUE(upnp_dbus_common_unregister_object(seen.registration, UPNP_DBUS_OBJECT_INTERNAL));
    EXPECT_TRUE(ping(object_owner));
    upnp_dbus_common_teardown(UPNP_DBUS_OBJECT_INTERNAL);
    EXPECT_TRUE(wait_for_owner(object_owner.c_str(), false));
    // Given up after the object's teardown; while the object was still queued, the bus would have
    // passed the name on to it.
    g_bus_unown_name(other);
}

TEST_F(CommonLayer, LostConnectionComesBackOnANewOne)
{
    // The process goes on.
    bring_up_and_close(UPNP_DBUS_OBJECT_PUBLIC);
    // Both conditions count: the old owner may still answer until the close takes effect, and the
    // name has no owner between the two connections.
    ASSERT_TRUE(test::wait_until([&] {
        std::string owner = name_owner(client_, kName);
        return !owner.empty() && owner != closed_owner_;
    })) << log_.dump();

    // The handler undid the registration before the connected handler ran
    // again, and the failure handler logged its line after the cause; the old
    // connection has really gone from the bus.
    EXPECT_EQ(seen.events, (Lines{"connected com.tesk.UPnP", "probe Disconnect", "disconnected",
                                  "failure", "connected com.tesk.UPnP"}));
    EXPECT_TRUE(wait_for_owner(closed_owner_.c_str(), false));
    EXPECT_TRUE(ping(kName));
    EXPECT_EQ(log_.tagged_text(), "E [UPnP] com.tesk.UPnP: connection to the system bus lost: "
                                  "closed\n"
                                  "I [UPnP] com.tesk.UPnP: reconnected to the system bus\n");
}

TEST_F(CommonLayer, ReconnectBacksOffUntilTheBusIsBack)
{
    // The bus is away for the first four attempts: 0, 100, 200, 400 ms apart.
    bring_up_and_close(UPNP_DBUS_OBJECT_LEGACY, true);
    // The closing bracket is part of the searched text, so attempt 1 does not also match attempt
    // 10.
    auto failed = [&](int attempt) {
        return log_.count_containing("reconnecting to the system bus failed (attempt " +
                                     std::to_string(attempt) + ")");
    };
    // With those delays the fourth failure comes about 700 ms after the loss (0 + 100 + 200 +
    // 400). Waiting for it keeps the bus away for all four.
    ASSERT_TRUE(test::wait_until([&] { return failed(4) == 1; })) << log_.dump();
    // Logged at the 1st, 2nd and 4th failure, not at each.
    EXPECT_EQ((std::vector<size_t>{failed(1), failed(2), failed(3)}),
              (std::vector<size_t>{1, 1, 0}))
        << log_.dump();

    bus_.export_as_system_bus();
    ASSERT_TRUE(wait_for_owner(kName, true));
    // An answer shows that the connected handler registered the probe again on the new connection;
    // the name alone would not show that.
    EXPECT_TRUE(ping(kName));
    // One failure for the loss; the failed attempts after it are no new ones.
    EXPECT_EQ(seen.events, (Lines{"connected com.tesk.UPnP", "probe Disconnect", "disconnected",
                                  "failure", "connected com.tesk.UPnP", "probe Ping"}));
    // A lost connection is not a failed set-up.
    EXPECT_EQ(log_.count_containing("Failed to connect"), 0u) << log_.dump();
}

TEST_F(CommonLayer, TeardownEndsAPendingReconnect)
{
    bring_up_and_close(UPNP_DBUS_OBJECT_PUBLIC, true);
    // Once the first failure is logged, the next attempt is waiting on its timer, which is the
    // state the teardown has to end.
    ASSERT_TRUE(test::wait_until([&] { return log_.count_containing("failed (attempt 1)") == 1; }))
        << log_.dump();

    upnp_dbus_common_teardown(UPNP_DBUS_OBJECT_PUBLIC);
    // The bus comes back after the teardown, so an old attempt that lived on would succeed and
    // show up as a second event.
    bus_.export_as_system_bus();
    seen.events.clear();
    // Another object's set-up on the same record: only it connects, however
    // long the old attempts would have gone on (the next was 100 ms away).
    ASSERT_TRUE(own(on_connected_other, nullptr, kName, UPNP_DBUS_OBJECT_PUBLIC));
    ASSERT_TRUE(wait_for_owner(kName, true));
    // Expected to run out: 500 ms is five times the delay that was pending.
    EXPECT_FALSE(test::wait_until([&] { return seen.events.size() > 1; }, 500));
    EXPECT_EQ(seen.events, (Lines{"other connected com.tesk.UPnP"}));
    EXPECT_EQ(log_.count_containing("failed (attempt 2)"), 0u) << log_.dump();
}

TEST_F(CommonLayer, UnreachableBusIsReportedAsynchronouslyAndTriedAgain)
{
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/upnp-test-socket", TRUE);

    // An unreachable address does not make this FALSE; the result of connecting comes later,
    // through the failure handler.
    ASSERT_TRUE(own(on_connected, on_failure, kName, UPNP_DBUS_OBJECT_LEGACY));
    EXPECT_TRUE(seen.events.empty());
    ASSERT_TRUE(wait_for_event("failure"));
    EXPECT_EQ(seen.events, (Lines{"failure"}));
    EXPECT_TRUE(is_one_line_starting(log_.tagged_text(), "E [UPnP] Failed to connect to DBus: "))
        << log_.dump();

    // A bus that comes up later (or back, after going away during the first
    // handshake) is found by the retries: the object comes up by itself.
    bus_.export_as_system_bus();
    ASSERT_TRUE(wait_for_owner(kName, true));
    EXPECT_EQ(seen.events, (Lines{"failure", "connected com.tesk.UPnP"}));
    // Still one after the successful retry: attempts that follow the first failure do not repeat
    // this line.
    EXPECT_EQ(log_.count_containing("Failed to connect to DBus"), 1u) << log_.dump();
}

TEST_F(CommonLayer, TeardownWhileConnectingAbandonsThatAttempt)
{
    // The main loop does not run between this set-up and the teardown below, so the first attempt
    // cannot have completed.
    ASSERT_TRUE(own(on_connected, on_failure, kName, UPNP_DBUS_OBJECT_PUBLIC));
    upnp_dbus_common_teardown(UPNP_DBUS_OBJECT_PUBLIC);

    ASSERT_TRUE(own(on_connected_other, on_failure, kName, UPNP_DBUS_OBJECT_PUBLIC));
    ASSERT_TRUE(wait_for_owner(kName, true));
    // A round trip through the main loop, for any late completion.
    EXPECT_TRUE(ping(kName));

    // No "failure" either: an abandoned attempt ends without calling the handlers it was given.
    EXPECT_EQ(seen.events, (Lines{"other connected com.tesk.UPnP", "probe Ping"}));
    EXPECT_EQ(log_.tagged_text(), "");
}

// Handshakes take turns: one torn down while it waits for its turn never comes
// up, and the one behind it still does.
TEST_F(CommonLayer, AnAttemptTornDownWhileWaitingItsTurnNeverComesUp)
{
    const char *internal = "com.tesk.UPnP.Internal";
    const char *legacy = "com.tesk.UPnP.Legacy";
    ASSERT_TRUE(own(on_connected_only, on_failure, kName, UPNP_DBUS_OBJECT_PUBLIC));
    ASSERT_TRUE(own(on_connected_only, on_failure, internal, UPNP_DBUS_OBJECT_INTERNAL));
    ASSERT_TRUE(own(on_connected_only, on_failure, legacy, UPNP_DBUS_OBJECT_LEGACY));
    upnp_dbus_common_teardown(UPNP_DBUS_OBJECT_INTERNAL);

    // The legacy object is last in line, so once its name is owned the turn of the one torn down
    // has passed, and the checks below need no further wait.
    ASSERT_TRUE(wait_for_owner(legacy, true));
    EXPECT_FALSE(name_owner(client_, kName).empty());
    EXPECT_TRUE(name_owner(client_, internal).empty());
    EXPECT_EQ(seen.events, (Lines{"connected com.tesk.UPnP", "connected com.tesk.UPnP.Legacy"}));
    EXPECT_EQ(log_.tagged_text(), "");
}

TEST_F(CommonLayer, SynchronousCallsUseThePublicConnectionOnceItIsUp)
{
    // RequestName makes the calling connection visible as the owner of a probe name.
    auto request_probe = [](const char *probe) {
        // A synchronous call works here because the bus daemon answers it, not an object served by
        // this thread's main loop.
        return upnp_dbus_common_call_method_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "RequestName",
                                                 g_variant_new("(su)", probe, 0u));
    };

    // Before: a connection of the call's own, closed again afterwards.
    g_autoptr(GVariant) early = request_probe("com.tesk.Test.Early");
    ASSERT_NE(early, nullptr) << log_.dump();
    // The bus frees a connection's names when it closes, so the probe name disappears only if the
    // temporary connection was really closed.
    EXPECT_TRUE(wait_for_owner("com.tesk.Test.Early", false));

    ASSERT_TRUE(own(on_connected, on_failure, kName, UPNP_DBUS_OBJECT_PUBLIC));
    ASSERT_TRUE(wait_for_owner(kName, true));
    g_autoptr(GVariant) late = request_probe("com.tesk.Test.Late");
    ASSERT_NE(late, nullptr) << log_.dump();
    // Both names resolve to the same unique name, which means that one connection holds them.
    EXPECT_EQ(name_owner(client_, "com.tesk.Test.Late"), name_owner(client_, kName));
    EXPECT_EQ(log_.tagged_text(), "");
}

TEST_F(CommonLayer, FailedSynchronousCallIsLoggedAndGivesNull)
{
    struct Case {
        const char *method;
        const char *logged;
    };
    const Case cases[] = {
        {"Nope", "E [UPnP] Failed to call method 'Nope': "},
        // GIO refuses a malformed member name without filling the error.
        {"No-pe", "E [UPnP] Failed to call method 'No-pe': invalid call\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        log_.clear();
        GVariant *reply =
            upnp_dbus_common_call_method_sync("com.tesk.Test.Nobody", "/com/tesk/Test",
                                              "com.tesk.Test", c.method, g_variant_new("(s)", "x"));
        EXPECT_EQ(reply, nullptr);
        std::string ours;
        // Collects error lines alone, since the check below wants exactly one line and other
        // levels may have been captured too.
        for (const auto &line : log_.lines()) {
            if (line.level == UPNP_LOG_LEVEL_ERROR)
                ours += "E " + line.message + "\n";
        }
        EXPECT_TRUE(is_one_line_starting(ours, c.logged)) << log_.dump();
    }
}

TEST(CommonLayerAuth, AsksAccessControlEveryTimeWithInterfaceDotMethod)
{
    struct Case {
        bool allow;
        const char *error;
        gboolean expected;
        const char *log;
    };
    const Case cases[] = {
        {true, "", TRUE, ""},
        {false, "", FALSE, ""},
        // An error only adds a warning; the answer stands.
        {false, "policy unreadable", FALSE, "[UPnP] DREL auth check error: policy unreadable"},
        {true, "cache stale", TRUE, "[UPnP] DREL auth check error: cache stale"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.allow ? "allow" : "deny") + " / " + c.error);
        // There is no fixture here, so each case clears the scripted answers and the recorded
        // checks itself.
        fake_drel::reset();
        fake_drel::control().allow = c.allow;
        fake_drel::control().auth_error = c.error;
        test::LogCapture log;

        // Asked twice with the same arguments: an answer remembered from the first round would
        // leave one recorded check instead of two.
        for (int round = 0; round < 2; round++)
            EXPECT_EQ(
                upnp_dbus_common_check_auth(":1.9", "com.tesk.UPnP.NATTraversal", "SetPortRange"),
                c.expected);

        using Check = std::pair<std::string, std::string>;
        EXPECT_EQ(fake_drel::control().checks,
                  (std::vector<Check>{{":1.9", "com.tesk.UPnP.NATTraversal.SetPortRange"},
                                      {":1.9", "com.tesk.UPnP.NATTraversal.SetPortRange"}}));
        std::string expected = *c.log == '\0' ? "" : "W " + std::string(c.log) + "\n";
        // The expected line is doubled because each round logs its own warning; without an error
        // both halves are empty.
        EXPECT_EQ(log.tagged_text(), expected + expected);
    }
}

} // namespace

namespace
{

// A missing name is a programming error: it stops with GLib's assertion text.
TEST(CommonLayerDeathTest, MissingNamesStopWithTheirAssertion)
{
    // This style runs the test binary anew for each death check instead of carrying on from a
    // plain fork, which matters because GDBus keeps a worker thread once it has been used.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each check passes null for one required name and valid text for the others, so the assertion
    // matched on stderr can only be that argument's. The null at the end is the parameters, which
    // are not what stops the call.
    EXPECT_DEATH(upnp_dbus_common_call_method_sync(nullptr, "/p", "i.f", "M", nullptr),
                 "service != NULL");
    EXPECT_DEATH(upnp_dbus_common_call_method_sync("a.b", nullptr, "i.f", "M", nullptr),
                 "path != NULL");
    EXPECT_DEATH(upnp_dbus_common_call_method_sync("a.b", "/p", nullptr, "M", nullptr),
                 "interface != NULL");
    EXPECT_DEATH(upnp_dbus_common_call_method_sync("a.b", "/p", "i.f", nullptr, nullptr),
                 "method != NULL");
    EXPECT_DEATH(upnp_dbus_common_check_auth(nullptr, "i.f", "M"), "sender != NULL");
    EXPECT_DEATH(upnp_dbus_common_check_auth(":1.1", nullptr, "M"), "interface_name != NULL");
    EXPECT_DEATH(upnp_dbus_common_check_auth(":1.1", "i.f", nullptr), "method_name != NULL");
}

} // namespace
