// Access decisions against a private bus with a stand-in polkit.

#include "drel.h"
#include "drel_private.h"
#include "test_bus.h"
#include "test_support.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <unistd.h>

namespace
{

// Runs the drel access checks, synchronous and asynchronous, against a private message bus on
// which a polkit mock can be started, and tests who is allowed, who is denied and with which
// error. The Drel fixture points the system bus address at its private bus before it initialises
// the library, and releases it again afterwards; DrelOtherUser adds a caller under another uid,
// which is what makes a check reach polkit. A test sets the mock's answer, runs a check, then
// reads the mock's call log or the library's count of uid questions. The plain TEST cases manage
// bus and library themselves, because they need two buses or none that works.
constexpr const char *kAction = "com.tesk.UPnP.SetFriendlyName";
// The same action as kAction in lower case, which is the form the checks send to polkit and quote
// in errors. Callers pass the mixed-case form, so both are needed to see the conversion.
constexpr const char *kActionId = "com.tesk.upnp.setfriendlyname";

// Scans the mock's log of method names, so it tells whether polkit was consulted, not what it
// answered.
bool asked_polkit(test::DbusMock *polkit)
{
    for (const auto &call : polkit->calls()) {
        if (call == "CheckAuthorization")
            return true;
    }
    return false;
}

// One asynchronous check, awaited on the thread-default main context.
struct AsyncCheck {
    // Set last by on_done, so once it is true the two results below are final.
    bool done = false;
    gboolean allowed = FALSE;
    // Owned here. It stays null after a plain refusal by polkit, so a denial without an error
    // means polkit said no, and one with an error means no decision could be obtained.
    GError *error = nullptr;

    ~AsyncCheck()
    {
        g_clear_error(&error);
    }
    void start(const std::string &sender, const char *bus_guid,
               DrelCheckFlags flags = DREL_CHECK_FLAGS_NONE, const char *action = kAction)
    {
        drel_check_auth_async(sender.c_str(), bus_guid, action, flags, nullptr, on_done, this);
    }
    bool wait(int timeout_ms = 5000)
    {
        return test::wait_until([this] { return done; }, timeout_ms);
    }
    static void on_done(GObject *, GAsyncResult *result, gpointer self)
    {
        auto *check = static_cast<AsyncCheck *>(self);
        check->allowed = drel_check_auth_finish(result, &check->error);
        check->done = true;
    }
};

// The flags value of the last CheckAuthorization polkit received, or -1.
gint64 last_polkit_flags(test::DbusMock *polkit)
{
    g_autoptr(GVariant) calls = polkit->raw_calls();
    gint64 flags = -1;
    GVariantIter iter;
    g_variant_iter_init(&iter, calls);
    const char *method = nullptr;
    GVariant *raw_args = nullptr;
    // Each entry is a timestamp, which is skipped, a method name borrowed from the log, and the
    // argument array as a new reference.
    while (g_variant_iter_next(&iter, "(t&s@av)", nullptr, &method, &raw_args)) {
        // Takes over the reference before the test below, so that an entry skipped by continue is
        // freed as well.
        g_autoptr(GVariant) args = raw_args;
        if (g_strcmp0(method, "CheckAuthorization") != 0 || g_variant_n_children(args) < 4)
            continue;
        // The arguments are subject, action id, details, flags and cancellation id, so index 3 is
        // the flags. Each one is boxed in a variant, which has to be opened before the number can
        // be read.
        g_autoptr(GVariant) boxed = g_variant_get_child_value(args, 3);
        g_autoptr(GVariant) value = g_variant_get_variant(boxed);
        flags = g_variant_get_uint32(value);
    }
    return flags;
}

// The subjects' names and the cancellation ids of the CheckAuthorization
// questions polkit received, in order; and the ids it was asked to cancel.
struct PolkitQuestions {
    std::vector<std::string> subjects;
    std::vector<std::string> ids;
    std::vector<std::string> cancelled;
};

PolkitQuestions polkit_questions(test::DbusMock *polkit)
{
    PolkitQuestions out;
    g_autoptr(GVariant) calls = polkit->raw_calls();
    GVariantIter iter;
    g_variant_iter_init(&iter, calls);
    const char *method = nullptr;
    GVariant *raw_args = nullptr;
    while (g_variant_iter_next(&iter, "(t&s@av)", nullptr, &method, &raw_args)) {
        g_autoptr(GVariant) args = raw_args;
        if (g_strcmp0(method, "CancelCheckAuthorization") == 0) {
            g_autoptr(GVariant) boxed = g_variant_get_child_value(args, 0);
            g_autoptr(GVariant) id = g_variant_get_variant(boxed);
            out.cancelled.push_back(g_variant_get_string(id, nullptr));
            continue;
        }
        if (g_strcmp0(method, "CheckAuthorization") != 0 || g_variant_n_children(args) < 5)
            continue;
        g_autoptr(GVariant) subject_box = g_variant_get_child_value(args, 0);
        g_autoptr(GVariant) subject = g_variant_get_variant(subject_box);
        g_autoptr(GVariant) details = g_variant_get_child_value(subject, 1);
        const char *name = nullptr;
        g_variant_lookup(details, "name", "&s", &name);
        out.subjects.push_back(name != nullptr ? name : "");
        g_autoptr(GVariant) id_box = g_variant_get_child_value(args, 4);
        g_autoptr(GVariant) id = g_variant_get_variant(id_box);
        out.ids.push_back(g_variant_get_string(id, nullptr));
    }
    return out;
}

bool hang(test::DbusMock *polkit, bool on)
{
    g_autoptr(GVariant) done =
        polkit->call("org.freedesktop.DBus.Mock", "SimulateHang", g_variant_new("(b)", on));
    return done != nullptr;
}

// Answers the questions polkit holds (with its current verdicts).
bool release_hung(test::DbusMock *polkit)
{
    g_autoptr(GVariant) done =
        polkit->call("org.freedesktop.DBus.Mock", "ReleaseHangingCalls", nullptr);
    return done != nullptr;
}

// Makes polkit grant only this action (nullptr: none).
bool allow_only(test::DbusMock *polkit, const char *action_id)
{
    // A single pointer serves as an array of length one. The empty list needs its explicit length
    // 0, since a null array has no terminator to count up to. The new variant is floating and is
    // taken over by the tuple built below.
    GVariant *allowed =
        action_id ? g_variant_new_strv(&action_id, 1) : g_variant_new_strv(nullptr, 0);
    g_autoptr(GVariant) set =
        polkit->call("org.freedesktop.DBus.Mock", "SetAllowed", g_variant_new("(@as)", allowed));
    return set != nullptr;
}

// The guid is borrowed from the connection and must be copied if it is to outlive it.
const char *guid_of(GDBusConnection *connection)
{
    return g_dbus_connection_get_guid(connection);
}

class Drel : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        bus_.export_as_system_bus();
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(drel_init(&error)) << error->message;
        initialised_ = true;
    }
    void TearDown() override
    {
        if (initialised_)
            drel_release();
        drel_set_call_timeout(0);
        drel_set_limits(0, 0, 0);
    }
    test::DbusMock *start_polkit()
    {
        test::DbusMock *polkit = bus_.start_template("polkitd");
        EXPECT_NE(polkit, nullptr) << bus_.error();
        return polkit;
    }
    // A caller that is neither root nor this process's user.
    std::string unprivileged_sender()
    {
        std::string name = bus_.connect_as(65534, 65534);
        EXPECT_FALSE(name.empty()) << bus_.error();
        return name;
    }
    test::PrivateBus bus_{test::BusOptions{{}, true}};
    bool initialised_ = false;
};

// The tests with a caller of another user, sender_, which only root can make.
class DrelOtherUser : public Drel
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(Drel::SetUp());
        if (getuid() != 0)
            GTEST_SKIP() << "needs root to run a caller as uid 65534";
        sender_ = unprivileged_sender();
        ASSERT_FALSE(sender_.empty());
    }
    // A polkit stand-in that holds every question until released.
    test::DbusMock *start_hung_polkit()
    {
        test::DbusMock *polkit = start_polkit();
        if (polkit != nullptr) {
            EXPECT_TRUE(hang(polkit, true)) << polkit->last_error();
        }
        return polkit;
    }
    // A caller of a second user ("daemon", uid 1: the bus refuses uids
    // without a passwd entry).
    std::string second_user()
    {
        std::string name = bus_.connect_as(1, 1);
        EXPECT_FALSE(name.empty()) << bus_.error();
        return name;
    }
    std::string sender_;
};

TEST_F(Drel, OwnUserIsAllowedWithoutAskingPolkit)
{
    // Polkit is running although it is not expected to be used; otherwise an empty log would prove
    // nothing.
    test::DbusMock *polkit = start_polkit();
    ASSERT_NE(polkit, nullptr);
    GDBusConnection *own = bus_.client();
    ASSERT_NE(own, nullptr);
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(drel_check_auth(g_dbus_connection_get_unique_name(own), kAction, &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_FALSE(asked_polkit(polkit));
}

// Grants a different action in each round and asks about the same one. Only the grant of the
// lower-case id may allow it, and a refusal must come back without an error.
TEST_F(DrelOtherUser, OtherUsersAreDecidedByPolkit)
{
    test::DbusMock *polkit = start_polkit();
    ASSERT_NE(polkit, nullptr);

    struct Case {
        const char *allowed; // the action polkit allows, or nullptr
        bool expected;
    } cases[] = {
        {kActionId, true},
        {nullptr, false},
        {"com.tesk.upnp.enable", false},
        // polkit knows only lower-case ids: the mixed-case text must not match as such.
        {kAction, false},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(allow_only(polkit, c.allowed)) << polkit->last_error();
        // Empties the log so that the search below cannot find the question of an earlier round.
        polkit->clear_calls();

        g_autoptr(GError) error = nullptr;
        EXPECT_EQ(drel_check_auth(sender_.c_str(), kAction, &error), c.expected)
            << (c.allowed ? c.allowed : "(nothing allowed)");
        EXPECT_EQ(error, nullptr) << error->message;

        g_autoptr(GVariant) calls = polkit->raw_calls();
        ASSERT_NE(calls, nullptr);
        g_autofree gchar *printed = g_variant_print(calls, FALSE);
        // The exact arguments as GVariant prints them. For a sender :1.5 the subject reads
        // ('system-bus-name', {'name': <':1.5'>}), followed by the lower-case id, no details,
        // flags 0 and an empty cancellation id. Values inside variants are printed with their
        // types, hence the @a{ss} and uint32.
        std::string expected = "'CheckAuthorization', [<('system-bus-name', {'name': <'" + sender_ +
                               "'>})>, <'" + kActionId + "'>, <@a{ss} {}>, <uint32 0>, <''>]";
        EXPECT_NE(std::string(printed).find(expected), std::string::npos) << printed;
    }
}

// The UPnP daemon's user gets the internal object's two actions without
// polkit, and nothing else; no other user gets them that way.
TEST_F(DrelOtherUser, TheDaemonsUserMayReportOnTheInternalObjectOnly)
{
    test::DbusMock *polkit = start_polkit();
    ASSERT_NE(polkit, nullptr);
    ASSERT_TRUE(allow_only(polkit, nullptr)) << polkit->last_error();
    struct Case {
        const char *daemon_user; // the caller (uid 65534) is "nobody"
        const char *action;
        bool expected;
        bool asks_polkit;
    } cases[] = {
        {"nobody", "com.tesk.UPnP.Internal.NATTraversal.SetActive", true, false},
        {"nobody", "com.tesk.UPnP.Internal.NATTraversal.SetExternalIPAddress", true, false},
        {"nobody", kAction, false, true},
        {"nobody", "com.tesk.UPnP.NATTraversal.Legacy.SetActive", false, true},
        {"nobody", "com.tesk.UPnP.Internal.NATTraversal.SetActiveX", false, true},
        // No such user on this machine: the grant is nobody's.
        {"no-such-user-here", "com.tesk.UPnP.Internal.NATTraversal.SetActive", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.daemon_user) + " " + c.action);
        drel_set_daemon_user(c.daemon_user);
        polkit->clear_calls();
        g_autoptr(GError) error = nullptr;
        EXPECT_EQ(drel_check_auth(sender_.c_str(), c.action, &error), c.expected);
        AsyncCheck check;
        check.start(sender_, nullptr, DREL_CHECK_FLAGS_NONE, c.action);
        ASSERT_TRUE(check.wait());
        EXPECT_EQ(check.allowed, c.expected);
        EXPECT_EQ(asked_polkit(polkit), c.asks_polkit);
    }
    drel_set_daemon_user(nullptr);
}

TEST_F(DrelOtherUser, FailuresDenyWithAReason)
{

    // This part has to run before polkit is started: with no owner for its name and nothing to
    // start it, the bus itself answers that the service is unknown.
    g_autoptr(GError) absent = nullptr;
    EXPECT_FALSE(drel_check_auth(sender_.c_str(), kAction, &absent));
    ASSERT_NE(absent, nullptr);
    EXPECT_TRUE(g_error_matches(absent, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN))
        << absent->message;
    EXPECT_NE(
        std::string(absent->message).find("Cannot ask polkit about " + std::string(kActionId)),
        std::string::npos)
        << absent->message;

    test::DbusMock *polkit = start_polkit();
    ASSERT_NE(polkit, nullptr);
    // The mock would now grant any action, so the denial below can come only from the missing
    // answer, not from its default refusal.
    g_autoptr(GVariant) allow =
        polkit->call("org.freedesktop.DBus.Mock", "AllowUnknown", g_variant_new("(b)", TRUE));
    ASSERT_NE(allow, nullptr) << polkit->last_error();
    g_autoptr(GVariant) hang =
        polkit->call("org.freedesktop.DBus.Mock", "SimulateHang", g_variant_new("(b)", TRUE));
    ASSERT_NE(hang, nullptr) << polkit->last_error();
    // Shortened only now, so that the test need not sit through the normal bound.
    drel_set_call_timeout(200);
    g_autoptr(GError) hung = nullptr;
    EXPECT_FALSE(drel_check_auth(sender_.c_str(), kAction, &hung));
    ASSERT_NE(hung, nullptr);
    EXPECT_TRUE(g_error_matches(hung, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << hung->message;
}

// Covers each answer of polkit with and without interaction. The interaction flag must change what
// polkit is told, from 0 to 1, and leave the decision to polkit.
TEST_F(DrelOtherUser, AsynchronousChecksDecideLikeTheSynchronousOne)
{
    test::DbusMock *polkit = start_polkit();
    ASSERT_NE(polkit, nullptr);
    GDBusConnection *own = bus_.client();
    ASSERT_NE(own, nullptr);
    const char *guid = guid_of(own);

    struct Case {
        const char *allowed; // the action polkit allows, or nullptr
        DrelCheckFlags flags;
        gboolean expected;
        gint64 polkit_flags; // AllowUserInteraction only for a call that allowed it
    } cases[] = {
        {kActionId, DREL_CHECK_FLAGS_NONE, TRUE, 0},
        {kActionId, DREL_CHECK_FLAGS_ALLOW_INTERACTION, TRUE, 1},
        {nullptr, DREL_CHECK_FLAGS_NONE, FALSE, 0},
        {nullptr, DREL_CHECK_FLAGS_ALLOW_INTERACTION, FALSE, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.allowed ? "allowed" : "nothing allowed") + " flags " +
                     std::to_string(c.flags));
        ASSERT_TRUE(allow_only(polkit, c.allowed)) << polkit->last_error();
        polkit->clear_calls();

        // A fresh object for each round, as done is not reset by start.
        AsyncCheck check;
        check.start(sender_, guid, c.flags);
        ASSERT_TRUE(check.wait());
        EXPECT_EQ(check.allowed, c.expected);
        EXPECT_EQ(check.error, nullptr) << check.error->message;
        // Would be -1 if the check had been decided without polkit, so this also proves that
        // polkit was asked.
        EXPECT_EQ(last_polkit_flags(polkit), c.polkit_flags);
    }
}

// Two checks overlap on one main context: the first waits for a polkit that does not answer, the
// second is for this process's own user and needs no polkit. If a pending check blocked the loop,
// the second could not finish first.
TEST_F(DrelOtherUser, HungPolkitDeniesAfterItsBoundWhileOthersAreAnswered)
{
    test::DbusMock *polkit = start_polkit();
    ASSERT_NE(polkit, nullptr);
    g_autoptr(GVariant) hang =
        polkit->call("org.freedesktop.DBus.Mock", "SimulateHang", g_variant_new("(b)", TRUE));
    ASSERT_NE(hang, nullptr) << polkit->last_error();
    GDBusConnection *own = bus_.client();
    ASSERT_NE(own, nullptr);
    // Long enough for the quick check to finish well before it, and far below the 5000 that wait
    // allows for the hung one.
    drel_set_call_timeout(500);

    AsyncCheck hung;
    hung.start(sender_, guid_of(own));
    AsyncCheck quick;
    quick.start(g_dbus_connection_get_unique_name(own), guid_of(own));
    ASSERT_TRUE(quick.wait());
    EXPECT_TRUE(quick.allowed);
    // Must be read before waiting on hung, since that wait lets it finish too.
    EXPECT_FALSE(hung.done) << "the hung check was answered before the quick one";

    ASSERT_TRUE(hung.wait());
    EXPECT_FALSE(hung.allowed);
    ASSERT_NE(hung.error, nullptr);
    // Denied for want of an answer within the bound, not for anything polkit said.
    EXPECT_TRUE(g_error_matches(hung.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        << hung.error->message;
}

// One user's checks beyond its bound are denied at once, without a question;
// the waiting checks of the users are asked in turn, so another user's check
// comes right after the one question of the first user asked before it.
TEST_F(DrelOtherUser, EachUserIsBoundAndServedInTurn)
{
    test::DbusMock *polkit = start_hung_polkit();
    ASSERT_NE(polkit, nullptr);
    std::string neighbour = second_user();
    ASSERT_FALSE(neighbour.empty());
    drel_set_limits(4, 1, 0);

    std::vector<std::unique_ptr<AsyncCheck>> flood;
    for (int i = 0; i < 6; i++) {
        flood.push_back(std::make_unique<AsyncCheck>());
        flood.back()->start(sender_, nullptr);
    }
    ASSERT_TRUE(test::wait_until([&] { return flood[4]->done && flood[5]->done; }));
    for (int i = 4; i < 6; i++) {
        EXPECT_TRUE(g_error_matches(flood[i]->error, DREL_ERROR, DREL_ERROR_BUSY))
            << (flood[i]->error ? flood[i]->error->message : "no error");
        EXPECT_NE(std::string(flood[i]->error->message).find("uid 65534"), std::string::npos);
    }
    AsyncCheck other;
    other.start(neighbour, nullptr);

    // One question out at a time: each answer lets the next one go.
    for (size_t asked = 1; asked <= 5; asked++) {
        ASSERT_TRUE(test::wait_until([&] {
            return polkit_questions(polkit).subjects.size() == asked;
        })) << "question "
            << asked;
        ASSERT_TRUE(release_hung(polkit)) << polkit->last_error();
    }
    ASSERT_TRUE(test::wait_until([&] { return other.done && flood[3]->done; }));
    EXPECT_EQ(polkit_questions(polkit).subjects,
              (std::vector<std::string>{sender_, sender_, neighbour, sender_, sender_}));
    EXPECT_FALSE(other.allowed);
    EXPECT_EQ(other.error, nullptr) << other.error->message;
}

// A check still waiting for its turn when its caller leaves ends without a
// question to polkit.
TEST_F(DrelOtherUser, ACallerThatLeftIsNeverAskedAbout)
{
    test::DbusMock *polkit = start_hung_polkit();
    ASSERT_NE(polkit, nullptr);
    std::string leaving = second_user();
    ASSERT_FALSE(leaving.empty());
    drel_set_limits(0, 1, 0);

    AsyncCheck first;
    first.start(sender_, nullptr);
    ASSERT_TRUE(test::wait_until([&] { return polkit_questions(polkit).subjects.size() == 1; }));
    AsyncCheck waiting;
    waiting.start(leaving, nullptr);
    ASSERT_TRUE(bus_.end_peer(leaving));
    ASSERT_TRUE(waiting.wait());
    EXPECT_FALSE(waiting.allowed);
    EXPECT_TRUE(g_error_matches(waiting.error, DREL_ERROR, DREL_ERROR_CALLER_GONE))
        << (waiting.error ? waiting.error->message : "no error");

    ASSERT_TRUE(release_hung(polkit)) << polkit->last_error();
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(polkit_questions(polkit).subjects, std::vector<std::string>{sender_});
}

// A question nobody waits for any more is withdrawn under its own id; once
// enough went unanswered, the next question goes over a fresh connection,
// since the bus keeps a slot for each until the connection that asked goes.
TEST_F(DrelOtherUser, GivenUpQuestionsAreWithdrawnAndMoveToAFreshConnection)
{
    test::DbusMock *polkit = start_hung_polkit();
    ASSERT_NE(polkit, nullptr);
    ASSERT_TRUE(polkit->add_method("org.freedesktop.PolicyKit1.Authority",
                                   "CancelCheckAuthorization", "s", "", ""))
        << polkit->last_error();
    drel_set_call_timeout(200);
    drel_set_limits(0, 0, 2);

    guint opened = 0;
    for (int round = 0; round < 2; round++) {
        AsyncCheck check;
        check.start(sender_, nullptr);
        ASSERT_TRUE(check.wait());
        EXPECT_TRUE(g_error_matches(check.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
            << (check.error ? check.error->message : "no error");
        // The first check opened the connection.
        if (round == 0)
            opened = drel_connections_opened();
    }
    ASSERT_TRUE(test::wait_until([&] { return polkit_questions(polkit).cancelled.size() == 2; }))
        << polkit_questions(polkit).cancelled.size() << " of 2 withdrawn";
    PolkitQuestions questions = polkit_questions(polkit);
    EXPECT_EQ(questions.cancelled, questions.ids);
    EXPECT_NE(questions.ids[0], questions.ids[1]);
    EXPECT_EQ(drel_connections_opened(), opened) << "renewed before the next question";

    ASSERT_TRUE(hang(polkit, false)) << polkit->last_error();
    AsyncCheck next;
    next.start(sender_, nullptr);
    ASSERT_TRUE(next.wait());
    EXPECT_EQ(next.error, nullptr) << next.error->message;
    EXPECT_EQ(drel_connections_opened(), opened + 1);
}

TEST_F(Drel, KnownCallersCostNoQuestionToTheBus)
{
    GDBusConnection *own = bus_.client();
    ASSERT_NE(own, nullptr);
    std::string sender = g_dbus_connection_get_unique_name(own);

    // The counter runs on for the whole process, so only differences from this value mean
    // anything.
    guint before = drel_uid_questions();
    // Three rounds of one asynchronous and one synchronous check make six checks, which together
    // may cost a single uid question. This also shows that both kinds share what is known about a
    // caller.
    for (int round = 0; round < 3; round++) {
        AsyncCheck check;
        check.start(sender, guid_of(own));
        ASSERT_TRUE(check.wait());
        EXPECT_TRUE(check.allowed);
        EXPECT_TRUE(drel_check_auth(sender.c_str(), kAction, nullptr));
    }
    EXPECT_EQ(drel_uid_questions() - before, 1u) << "the caller's uid was asked again";

    // A caller that comes after is a new name, and is asked about.
    GDBusConnection *next = bus_.client();
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(drel_check_auth(g_dbus_connection_get_unique_name(next), kAction, nullptr));
    EXPECT_EQ(drel_uid_questions() - before, 2u);
}

// A restarted bus hands out the same unique names again, to other peers: what
// was known about a name on the old bus says nothing about it on the new one.
TEST(DrelBusRestart, NamesFromAnEarlierBusAreAskedAfresh)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a caller as uid 65534";
    auto first = std::make_unique<test::PrivateBus>(test::BusOptions{{}, true});
    ASSERT_TRUE(first->ok()) << first->error();
    first->export_as_system_bus();
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(drel_init(&error)) << error->message;

    GDBusConnection *root_caller = first->client();
    ASSERT_NE(root_caller, nullptr);
    std::string name = g_dbus_connection_get_unique_name(root_caller);
    // Copied because the connection that owns the string goes away with the first bus.
    g_autofree gchar *old_guid = g_strdup(guid_of(root_caller));
    AsyncCheck known;
    // Makes the library learn that this name belongs to root, which is the knowledge that must not
    // survive.
    known.start(name, old_guid);
    ASSERT_TRUE(known.wait());
    ASSERT_TRUE(known.allowed);

    first.reset();
    auto second = std::make_unique<test::PrivateBus>(test::BusOptions{{}, true});
    ASSERT_TRUE(second->ok()) << second->error();
    second->export_as_system_bus();
    // Unique names count up from the same start on every bus.
    std::string reused;
    // Connects unprivileged callers one after another until one receives the old name. If that was
    // :1.2, the callers named :1.0 and :1.1 are passed over. The limit of 30 ends the search if
    // the name was missed.
    for (int i = 0; i < 30 && reused != name; i++)
        reused = second->connect_as(65534, 65534);
    ASSERT_EQ(reused, name) << "no unprivileged caller got the earlier name";
    // Needed only for the guid of the new bus, and connected after the loop so that it cannot take
    // the wanted name itself.
    GDBusConnection *witness = second->client();
    ASSERT_NE(witness, nullptr);

    guint before = drel_uid_questions();
    AsyncCheck again;
    again.start(name, guid_of(witness));
    ASSERT_TRUE(again.wait());
    EXPECT_FALSE(again.allowed) << "served from what the earlier bus said";
    // Exactly one question shows that the uid was looked up afresh. No polkit runs on this bus, so
    // the error about polkit below shows that the caller was no longer taken for root.
    EXPECT_EQ(drel_uid_questions() - before, 1u);
    ASSERT_NE(again.error, nullptr);
    EXPECT_NE(std::string(again.error->message).find("Cannot ask polkit"), std::string::npos)
        << again.error->message;

    // A call that came over the old bus cannot be judged on the new one.
    AsyncCheck stale;
    stale.start(name, old_guid);
    ASSERT_TRUE(stale.wait());
    EXPECT_FALSE(stale.allowed);
    ASSERT_NE(stale.error, nullptr);
    EXPECT_STREQ(stale.error->message, "Cannot check access: the caller is not on the system bus");
    drel_release();
}

// The unique names this process holds on the bus, but for those in except.
std::vector<std::string> own_names_but(GDBusConnection *client,
                                       const std::vector<std::string> &except)
{
    std::vector<std::string> found;
    g_autoptr(GVariant) names = g_dbus_connection_call_sync(
        client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (names == nullptr)
        return found;
    // Only the array is allocated; the strings in it point into names, so it is freed without them
    // and they are copied when stored.
    g_autofree const gchar **all = nullptr;
    g_variant_get(names, "(^a&s)", &all);
    for (const gchar **n = all; *n != nullptr; n++) {
        if ((*n)[0] != ':' || std::find(except.begin(), except.end(), *n) != except.end())
            continue;
        g_autoptr(GVariant) pid = g_dbus_connection_call_sync(
            client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", *n), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // Stays 0, which matches no process id here, if the name left the bus between the listing
        // and this question.
        guint32 value = 0;
        if (pid != nullptr)
            g_variant_get(pid, "(u)", &value);
        if (value == (guint32)getpid())
            found.push_back(*n);
    }
    return found;
}

bool has_owner(GDBusConnection *client, const std::string &name)
{
    g_autoptr(GVariant) has = g_dbus_connection_call_sync(
        client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // Starts as TRUE so that a failed question counts as still owned; a caller waiting for the
    // name to go is not satisfied by an error.
    gboolean owned = TRUE;
    if (has != nullptr)
        g_variant_get(has, "(b)", &owned);
    return owned;
}

// A message GIO cannot decode closes the connection it arrives on; the next
// check, of either kind, opens a fresh one instead of denying everyone from
// then on, and the dead one is let go.
TEST_F(Drel, AClosedConnectionIsReplacedAtTheNextCheck)
{
    GDBusConnection *own = bus_.client();
    ASSERT_NE(own, nullptr);
    std::string sender = g_dbus_connection_get_unique_name(own);
    // Every connection of this process's that is not libdrel's: those it had
    // before libdrel opened one (a closing one of libdrel's among them).
    drel_release();
    std::vector<std::string> others = own_names_but(own, {sender});
    others.push_back(sender);
    g_autoptr(GError) init_error = nullptr;
    ASSERT_TRUE(drel_init(&init_error)) << init_error->message;
    for (bool synchronous : {true, false}) {
        SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
        // Makes sure the library has a working connection before its name is looked up.
        ASSERT_TRUE(drel_check_auth(sender.c_str(), kAction, nullptr));
        std::vector<std::string> names = own_names_but(own, others);
        ASSERT_EQ(names.size(), 1u);

        g_autoptr(GDBusMessage) bad = g_dbus_message_new_signal("/x", "com.tesk.Test", "Bad");
        // Addressed to the library's connection alone, so the test's own connections do not
        // receive the message.
        g_dbus_message_set_destination(bad, names[0].c_str());
        g_dbus_message_set_body(bad,
                                g_variant_new_parsed("([(@g 'sssss', @y 1), (@g 'v', @y 1)], '')"));
        ASSERT_TRUE(g_dbus_connection_send_message(own, bad, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                   nullptr, nullptr));
        // Sends the message out now, before the next check is started.
        g_dbus_connection_flush_sync(own, nullptr, nullptr);

        // Whether the old connection has closed yet or closes under the
        // check, the answer is the same.
        GDBusConnection *next = bus_.client();
        ASSERT_NE(next, nullptr);
        const char *next_name = g_dbus_connection_get_unique_name(next);
        // Also belongs to this process, so it must be excluded when the second round looks for the
        // library's name.
        others.push_back(next_name);
        if (synchronous) {
            g_autoptr(GError) error = nullptr;
            EXPECT_TRUE(drel_check_auth(next_name, kAction, &error))
                << (error ? error->message : "");
        } else {
            AsyncCheck check;
            check.start(next_name, guid_of(next));
            ASSERT_TRUE(check.wait());
            EXPECT_TRUE(check.allowed) << (check.error ? check.error->message : "");
        }
        // The old connection may close a little later than the check returns, so its name is
        // polled for rather than tested once.
        EXPECT_TRUE(test::wait_until([&] { return !has_owner(own, names[0]); }))
            << names[0] << " is still on the bus";
    }
}

// Each bad input must yield a denial with its own error text. The first case has a well-formed
// name that nobody owns; the others are refused for their form, including a null sender, a null or
// empty action and an action with non-ASCII bytes.
TEST_F(Drel, BadCallersAreDeniedWithAReason)
{
    struct Case {
        const char *sender;
        const char *action;
        const char *message;
    } cases[] = {
        {":1.9999", kAction, "Cannot identify the caller :1.9999: "},
        {"com.tesk.UPnP", kAction,
         "Cannot check access: \"com.tesk.UPnP\" is not a unique bus name"},
        {nullptr, kAction, "Cannot check access: \"(none)\" is not a unique bus name"},
        {":1.1", nullptr, "Cannot check access: invalid action name"},
        {":1.1", "", "Cannot check access: invalid action name"},
        {":1.1", "com.tesk.UPnP.Set\xc3\xa9", "Cannot check access: invalid action name"},
    };
    for (const auto &c : cases) {
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(drel_check_auth(c.sender, c.action, &error)) << c.message;
        ASSERT_NE(error, nullptr) << c.message;
        // Searching backwards from position 0 tests for a prefix. The unknown caller's message
        // goes on with text from the bus, which is not compared.
        EXPECT_EQ(std::string(error->message).rfind(c.message, 0), 0u) << error->message;
    }
}

// The fixture's init counts as one use, the init here makes two. The first release leaves one and
// checks still work; the second leaves none and checks are refused.
TEST_F(Drel, CountsItsUsers)
{
    GDBusConnection *own = bus_.client();
    ASSERT_NE(own, nullptr);
    const char *sender = g_dbus_connection_get_unique_name(own);

    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(drel_init(&error));
    drel_release();
    EXPECT_TRUE(drel_check_auth(sender, kAction, nullptr)) << "one user is left";

    drel_release();
    // The fixture's use has been given back above, so TearDown must not release it again.
    initialised_ = false;
    drel_release(); // one too many is harmless
    g_autoptr(GError) after = nullptr;
    EXPECT_FALSE(drel_check_auth(sender, kAction, &after));
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(g_error_matches(after, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED));
    EXPECT_STREQ(after->message, "Access control is not initialised");
}

TEST(DrelWithoutBus, ABusThatNeverAnswersFailsTheCheckWithinTheLimit)
{
    test::SilentBus silent;
    ASSERT_FALSE(silent.address().empty());
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", silent.address().c_str(), TRUE);

    drel_set_call_timeout(200);
    g_autoptr(GError) init_error = nullptr;
    ASSERT_TRUE(drel_init(&init_error)) << "the bus is not asked before a check";
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(drel_check_auth(":1.1", kAction, &error));
    drel_release();
    drel_set_call_timeout(0);
    g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED)) << error->message;
    EXPECT_STREQ(error->message,
                 "Cannot connect to the system bus for access checks: the bus did not answer");
}

TEST(DrelWithoutBus, NoBusFailsTheCheckWithAReason)
{
    g_autofree gchar *dir = g_dir_make_tmp("drel-nobus-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string address = std::string("unix:path=") + dir + "/missing";
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    ASSERT_TRUE(drel_init(nullptr));
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(drel_check_auth(":1.1", kAction, &error));
    drel_release();
    g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    g_rmdir(dir);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error->message)
                  .rfind("Cannot connect to the system bus for access checks: ", 0),
              0u)
        << error->message;
}

} // namespace
