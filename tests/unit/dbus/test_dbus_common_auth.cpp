// The common layer's access check that holds the call while access control
// decides, over a private bus, against a scripted access-control library.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drel.h"
#include "fake_drel.h"
#include "test_bus.h"
#include "test_support.h"
#include "upnp_dbus_common.h"

namespace
{

using Lines = std::vector<std::string>;

constexpr const char *kName = "com.tesk.UPnP.Internal";
constexpr const char *kPath = "/com/tesk/Guarded";
// Must equal the interface name in the XML that on_connected parses. Clients address their calls
// by this string, and it also begins each entry in ran.
constexpr const char *kInterface = "com.tesk.Test.Guarded";
constexpr UpnpDbusObjectIndex kIndex = UPNP_DBUS_OBJECT_INTERNAL;

Lines ran;         // "<interface>.<method> <parameters>" of every call allowed through
std::string value; // what the last Change allowed through set; the property Value
gint generation;   // moved with value: reads of Value may be answered off the main loop

guint value_generation()
{
    return (guint)g_atomic_int_get(&generation);
}

void set_value(const char *text)
{
    g_atomic_int_inc(&generation);
    value = text;
}

void run_allowed(GDBusMethodInvocation *invocation, const char *interface_name,
                 const char *method_name, GVariant *parameters, gpointer)
{
    g_autofree gchar *text = g_variant_print(parameters, FALSE);
    ran.push_back(std::string(interface_name) + "." + method_name + " " + text);
    const char *changed = nullptr;
    g_variant_get(parameters, "(&s)", &changed);
    set_value(changed);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant *get_value(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                    GError **, gpointer)
{
    return g_variant_new_string(value.c_str());
}

// Never replies itself. It hands the invocation to the check, and the answer comes later, from
// run_allowed or as a denial sent by the common layer.
void guarded_method(GDBusConnection *, const gchar *sender, const gchar *, const gchar *interface,
                    const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                    gpointer)
{
    upnp_dbus_common_check_auth_async(invocation, sender, interface, method, parameters,
                                      run_allowed, nullptr, kIndex);
}

const GDBusInterfaceVTable kVtable = {guarded_method, get_value, nullptr, {}};

void on_connected(const char *)
{
    static GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(
        "<node><interface name='com.tesk.Test.Guarded'><method name='Change'>"
        "<arg name='v' type='s' direction='in'/></method>"
        "<property name='Value' type='s' access='read'/></interface></node>",
        nullptr);
    upnp_dbus_common_register_object(kPath, node->interfaces[0], &kVtable, nullptr, nullptr,
                                     kIndex);
}

// Filled in by the reply callback in start(), so it must outlive the call. An empty error means
// success only once done is true, because a call still open looks the same.
struct Answer {
    bool done = false;
    std::string error; // "name: message", empty for a success
};

class CommonAuth : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_drel::reset();
        ran.clear();
        value.clear();
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        bus_.export_as_system_bus();
        client_ = bus_.client();
        ASSERT_NE(client_, nullptr);
        upnp_dbus_common_keep_reads(value_generation, kIndex);
        ASSERT_TRUE(upnp_dbus_common_own_name(on_connected, nullptr, kName, kIndex));
        ASSERT_TRUE(
            test::wait_until([&] { return call("ready", G_DBUS_CALL_FLAGS_NONE).error.empty(); }));
        fake_drel::reset();
        ran.clear();
        set_value("");
    }
    void TearDown() override
    {
        upnp_dbus_common_teardown(kIndex);
        fake_drel::reset();
    }

    void start(Answer *answer, const char *text, GDBusCallFlags flags,
               GDBusConnection *from = nullptr, int timeout_ms = 5000)
    {
        send(answer, "Change", g_variant_new("(s)", text), flags, from, kInterface, timeout_ms);
    }
    // Properties.Get of Value; the answer's error holds the value read.
    void start_read(Answer *answer, GDBusConnection *from = nullptr)
    {
        send(answer, "Get", g_variant_new("(ss)", kInterface, "Value"), G_DBUS_CALL_FLAGS_NONE,
             from, "org.freedesktop.DBus.Properties", 5000);
    }
    void send(Answer *answer, const char *method, GVariant *args, GDBusCallFlags flags,
              GDBusConnection *from, const char *interface, int timeout_ms)
    {
        g_dbus_connection_call(
            from != nullptr ? from : client_, kName, kPath, interface, method, args, nullptr, flags,
            timeout_ms, nullptr,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                auto *a = static_cast<Answer *>(data);
                g_autoptr(GError) error = nullptr;
                g_autoptr(GVariant) reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply == nullptr) {
                    g_autofree gchar *name = g_dbus_error_get_remote_error(error);
                    g_dbus_error_strip_remote_error(error);
                    a->error = std::string(name ? name : "(local)") + ": " + error->message;
                } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) {
                    g_autofree gchar *read = g_variant_print(reply, FALSE);
                    a->error = read;
                }
                a->done = true;
            },
            answer);
    }
    // Properties.Get of Value without iterating this thread's main context,
    // where the layer runs: only an answer off the main loop comes back.
    std::string read_off_main_loop(GDBusConnection *from = nullptr)
    {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            from != nullptr ? from : client_, kName, kPath, "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", kInterface, "Value"), nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, &error);
        if (reply == nullptr)
            return error->message;
        g_autofree gchar *text = g_variant_print(reply, FALSE);
        return text;
    }
    // Properties.Get of Value, iterating the main context: the value read.
    std::string read()
    {
        Answer answer;
        start_read(&answer);
        return finished(answer).error;
    }
    Answer call(const char *value, GDBusCallFlags flags)
    {
        Answer answer;
        start(&answer, value, flags);
        return finished(answer);
    }
    static const Answer &finished(const Answer &answer)
    {
        if (!test::wait_until([&] { return answer.done; }, 10000))
            g_error("no reply and no time-out from GDBus");
        return answer;
    }

    // Iterates this thread's main context until the bus daemon has answered.
    bool call_bus_daemon()
    {
        bool done = false;
        g_dbus_connection_call(
            client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                g_autoptr(GVariant) reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                *static_cast<bool *>(data) = reply != nullptr;
            },
            &done);
        // An error reply leaves done false, so the wait runs out and the caller's assertion fails.
        return test::wait_until([&] { return done; });
    }

    test::LogCapture log_;
    test::PrivateBus bus_;
    GDBusConnection *client_ = nullptr;
};

const std::string kDenied = "org.freedesktop.DBus.Error.AccessDenied: Operation not allowed";

TEST_F(CommonAuth, TheCallGoesOnOnlyWhenAllowed)
{
    struct Case {
        bool allow;
        const char *error; // access control's error text, or ""
        GDBusCallFlags flags;
        std::string reply;
        int drel_flags; // what access control was told about interaction
        const char *log;
    };
    // The last row differs from a plain denial in the log alone: the caller reads the same
    // kDenied, and access control's own text "polkit hung" stays on this side.
    const Case cases[] = {
        {true, "", G_DBUS_CALL_FLAGS_NONE, "", DREL_CHECK_FLAGS_NONE, ""},
        {true, "", G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, "",
         DREL_CHECK_FLAGS_ALLOW_INTERACTION, ""},
        {false, "", G_DBUS_CALL_FLAGS_NONE, kDenied, DREL_CHECK_FLAGS_NONE, ""},
        {false, "polkit hung", G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, kDenied,
         DREL_CHECK_FLAGS_ALLOW_INTERACTION, "W [UPnP] DREL auth check error: polkit hung\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.allow ? "allow" : "deny") + " flags " + std::to_string(c.flags));
        fake_drel::reset();
        fake_drel::control().allow = c.allow;
        fake_drel::control().auth_error = c.error;
        ran.clear();
        log_.clear();

        Answer answer = call("x", c.flags);
        EXPECT_EQ(answer.error, c.reply);
        EXPECT_EQ(ran, c.reply.empty() ? Lines{"com.tesk.Test.Guarded.Change ('x',)"} : Lines{});
        using Check = std::pair<std::string, std::string>;
        // Exactly one check per call, with the caller's unique bus name as subject and
        // "interface.method" as the action.
        EXPECT_EQ(fake_drel::control().checks,
                  (std::vector<Check>{{g_dbus_connection_get_unique_name(client_),
                                       "com.tesk.Test.Guarded.Change"}}));
        EXPECT_EQ(fake_drel::control().async_flags, std::vector<int>{c.drel_flags});
        // The name only means the caller on the bus the call came over.
        EXPECT_EQ(fake_drel::control().async_guids, Lines{g_dbus_connection_get_guid(client_)});
        EXPECT_EQ(log_.tagged_text(), c.log);
    }
}

// One caller's calls go on in the order they came, whichever check ends
// first; another caller's call does not wait for them.
TEST_F(CommonAuth, OneCallersCallsKeepTheirOrderOthersDoNotWait)
{
    fake_drel::control().hold = true;
    GDBusConnection *other = bus_.client();
    ASSERT_NE(other, nullptr);
    Answer first;
    Answer second;
    start(&first, "1", G_DBUS_CALL_FLAGS_NONE);
    start(&second, "2", G_DBUS_CALL_FLAGS_NONE);
    // Both checks must be in before the other connection calls, since nothing orders messages from
    // two connections. This pins "1" and "2" to places 0 and 1, and "3" to place 2.
    ASSERT_TRUE(test::wait_until([] { return fake_drel::control().held.size() == 2; }));
    Answer elsewhere;
    start(&elsewhere, "3", G_DBUS_CALL_FLAGS_NONE, other);
    ASSERT_TRUE(test::wait_until([] { return fake_drel::control().held.size() == 3; }));

    // The held checks are answered from the highest place down, so the places of those still open
    // cannot shift.
    fake_drel::answer_held_one(2);
    ASSERT_TRUE(test::wait_until([&] { return elsewhere.done; }));
    fake_drel::answer_held_one(1);
    // A round trip later the second call's decision is in; it still waits.
    ASSERT_TRUE(call_bus_daemon());
    EXPECT_FALSE(second.done);
    EXPECT_EQ(ran, Lines{"com.tesk.Test.Guarded.Change ('3',)"});

    // The first decision releases both calls, because the second one's was already in. ran
    // therefore reads 3, 1, 2, although the checks ended in the order 3, 2, 1.
    fake_drel::answer_held_one(0);
    ASSERT_TRUE(test::wait_until([&] { return first.done && second.done; }));
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(ran,
              (Lines{"com.tesk.Test.Guarded.Change ('3',)", "com.tesk.Test.Guarded.Change ('1',)",
                     "com.tesk.Test.Guarded.Change ('2',)"}));
}

// The object goes while its check is open: the caller is denied at once, and
// the late decision runs nothing of the object's.
TEST_F(CommonAuth, TeardownAnswersOpenChecksAndDropsTheirDecision)
{
    fake_drel::control().hold = true;
    Answer pending;
    Answer decided; // allowed, and waiting for the call before it
    start(&pending, "late", G_DBUS_CALL_FLAGS_NONE);
    start(&decided, "queued", G_DBUS_CALL_FLAGS_NONE);
    ASSERT_TRUE(test::wait_until([] { return fake_drel::control().held.size() == 2; }));
    fake_drel::answer_held_one(1);
    ASSERT_TRUE(call_bus_daemon());

    // Both callers are denied, even the one whose check had said yes: it was still queued behind
    // "late" and had not run.
    upnp_dbus_common_teardown(kIndex);
    ASSERT_TRUE(test::wait_until([&] { return pending.done && decided.done; }));
    EXPECT_EQ(pending.error, kDenied);
    EXPECT_EQ(decided.error, kDenied);

    fake_drel::answer_held();
    // A fresh object's call, decided after the late one arrived.
    fake_drel::control().hold = false;
    // Owning the name again works after a teardown. If "late" or "queued" had run after all, they
    // would stand before "after" in ran.
    ASSERT_TRUE(upnp_dbus_common_own_name(on_connected, nullptr, kName, kIndex));
    ASSERT_TRUE(
        test::wait_until([&] { return call("after", G_DBUS_CALL_FLAGS_NONE).error.empty(); }));
    EXPECT_EQ(ran, Lines{"com.tesk.Test.Guarded.Change ('after',)"});
    EXPECT_EQ(log_.tagged_text(), "");
}

// A caller's read waits behind its own calls still being checked, so it sees
// what they did, even when an earlier answer to the same read was kept;
// another caller's read waits for nothing.
TEST_F(CommonAuth, AReadWaitsBehindItsCallersCallsOnly)
{
    ASSERT_EQ(read(), "(<''>,)");
    fake_drel::control().hold = true;
    GDBusConnection *other = bus_.client();
    ASSERT_NE(other, nullptr);
    Answer change;
    Answer own_read;
    start(&change, "new", G_DBUS_CALL_FLAGS_NONE);
    start_read(&own_read);
    ASSERT_TRUE(test::wait_until([] { return fake_drel::control().held.size() == 1; }));
    Answer other_read;
    start_read(&other_read, other);
    ASSERT_TRUE(test::wait_until([&] { return other_read.done; }));
    EXPECT_EQ(other_read.error, "(<''>,)");
    EXPECT_FALSE(own_read.done);

    fake_drel::answer_held();
    ASSERT_TRUE(test::wait_until([&] { return change.done && own_read.done; }));
    EXPECT_EQ(change.error, "");
    EXPECT_EQ(own_read.error, "(<'new'>,)");
}

// A read answered once is answered again off the main loop, while the main
// loop is not running, until the value moves: then the main loop answers the
// next one, with the new value, and that answer is kept in turn.
TEST_F(CommonAuth, AKeptReadIsAnsweredOffTheMainLoopUntilTheValueMoves)
{
    ASSERT_EQ(read(), "(<''>,)");
    GDBusConnection *other = bus_.client();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(read_off_main_loop(), "(<''>,)");
    EXPECT_EQ(read_off_main_loop(other), "(<''>,)");

    set_value("moved");
    EXPECT_EQ(read(), "(<'moved'>,)");
    EXPECT_EQ(read_off_main_loop(other), "(<'moved'>,)");

    // Registered anew on a connection of its own: nothing kept from the last.
    upnp_dbus_common_teardown(kIndex);
    upnp_dbus_common_keep_reads(value_generation, kIndex);
    ASSERT_TRUE(upnp_dbus_common_own_name(on_connected, nullptr, kName, kIndex));
    ASSERT_TRUE(test::wait_until([&] { return read() == "(<'moved'>,)"; }));
    EXPECT_EQ(read_off_main_loop(), "(<'moved'>,)");
}

// A caller that left before its check was asked gets no answer; a user over
// its bound is denied each time, with one line a minute.
TEST_F(CommonAuth, DepartedCallersAreLetGoAndBusyUsersNamedOnce)
{
    fake_drel::control().auth_error = "The caller left the bus";
    fake_drel::control().auth_error_code = DREL_ERROR_CALLER_GONE;
    Answer gone;
    start(&gone, "x", G_DBUS_CALL_FLAGS_NONE, nullptr, 300);
    ASSERT_TRUE(test::wait_until([&] { return gone.done; }));
    EXPECT_EQ(gone.error, "(local): Timeout was reached");
    // The call let go is not waited for: the caller's kept reads go on.
    ASSERT_EQ(read(), "(<''>,)");
    EXPECT_EQ(read_off_main_loop(), "(<''>,)");

    fake_drel::control().auth_error = "Too many access checks waiting for uid 1000";
    fake_drel::control().auth_error_code = DREL_ERROR_BUSY;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(call("x", G_DBUS_CALL_FLAGS_NONE).error, kDenied);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(log_.tagged_text(),
              "W [UPnP] DREL auth check error: Too many access checks waiting for uid 1000; "
              "further calls over the limit are denied without a line for a minute\n");
}

} // namespace
