// The UPnP settings as the manager serves them: getters, setters, the change
// callbacks, and what init and teardown do.

#include <glib/gstdio.h>

#include <cerrno>
#include <functional>
#include <ostream>

#include "manager_fixture.h"
#include "upnp_manager.h"

using namespace mtest;

namespace
{

const GLogLevelFlags WARNING = G_LOG_LEVEL_WARNING;

// Failure output names the table row instead of dumping its bytes.
template <typename Row>
auto operator<<(std::ostream &os, const Row &row) -> decltype((void)row.name, os)
{
    return os << row.name;
}

TEST_F(ManagerTest, GettersAnswerFromEmptyStorageBeforeInit)
{
    EXPECT_FALSE(upnp_manager_get_enabled());
    EXPECT_EQ(upnp_manager_get_friendlyname(), nullptr);
    EXPECT_FALSE(upnp_manager_nat_get_enabled());
    EXPECT_FALSE(upnp_manager_nat_get_active());
    EXPECT_EQ(upnp_manager_nat_get_router(), nullptr);
    EXPECT_EQ(upnp_manager_nat_get_externalIPaddress(), nullptr);
    guint min = 1, max = 1;
    upnp_manager_nat_get_portrange(&min, &max);
    EXPECT_EQ(min, 0u);
    EXPECT_EQ(max, 0u);
    EXPECT_EQ(logs.count_containing("[UPnP] Failed to convert minport value from string to int: "),
              1u);
    EXPECT_TRUE(fake_tavrel::control().calls.empty());
}

TEST_F(ManagerTest, UnchangedEnabledTouchesNothing)
{
    start_at(true, true);
    upnp_manager_register_property_changed_callback(record_upnp);
    root.write(UPNP_PATH, MARKER);

    EXPECT_TRUE(upnp_manager_set_enabled(TRUE));
    // Any non-zero value means enabled.
    EXPECT_TRUE(upnp_manager_set_enabled(2));

    EXPECT_EQ(read(UPNP_PATH), MARKER);
    EXPECT_TRUE(upnp_notes.empty());
    EXPECT_TRUE(fake_tavrel::control().calls.empty());
}

TEST_F(ManagerTest, EnablingStoresAndNotifiesBeforeRestarting)
{
    start();
    upnp_manager_register_property_changed_callback(record_upnp);

    EXPECT_TRUE(upnp_manager_set_enabled(TRUE));
    fake_tavrel::settle();

    EXPECT_EQ(read(UPNP_PATH), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Living Room'");
    ASSERT_EQ(upnp_notes.size(), 1u);
    EXPECT_EQ(upnp_notes[0].ids, std::vector<int>{UPNP_PROPERTY_ENABLED});
    EXPECT_EQ(upnp_notes[0].service_calls_before, 0u);
    EXPECT_EQ(fake_tavrel::actions(), std::vector<std::string>{"restart"});
    EXPECT_TRUE(probe_running());
}

TEST_F(ManagerTest, DisablingWithFailingStopKeepsSettingAndNotification)
{
    start_at(true, true);
    upnp_manager_register_property_changed_callback(record_upnp);
    fake_tavrel::control().script.push_back(fake_tavrel::failure("unit busy"));

    EXPECT_TRUE(upnp_manager_set_enabled(FALSE));
    fake_tavrel::settle();

    EXPECT_EQ(read(UPNP_PATH), "UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='Living Room'");
    EXPECT_EQ(ids_of(upnp_notes), (std::vector<std::vector<int>>{{UPNP_PROPERTY_ENABLED}}));
    EXPECT_TRUE(logs.has(UPNP_LOG_LEVEL_ERROR, "[UPnP] Failed to stop UPnP service: unit busy"));
    EXPECT_TRUE(probe_running());
}

TEST_F(ManagerTest, FriendlyNameSetter)
{
    struct Case {
        const char *input;
        gboolean result;
        const char *stored;
        bool notified;
        bool invalid_warning;
    };
    const Case cases[] = {
        {"Living Room", TRUE, "Living Room", false, false},
        {"bad'name", FALSE, "Living Room", false, true},
        {"", TRUE, "", true, false},
        {"Hall \xc3\xa9tage", TRUE, "Hall \xc3\xa9tage", true, false},
        {"\xff\xfe", FALSE, "Hall \xc3\xa9tage", false, true},
    };
    start();
    upnp_manager_register_property_changed_callback(record_upnp);
    for (const Case &c : cases) {
        SCOPED_TRACE(test::printable(c.input));
        forget();
        std::string before = read(UPNP_PATH);

        EXPECT_EQ(upnp_manager_set_friendlyname(c.input), c.result);

        EXPECT_STREQ(upnp_manager_get_friendlyname(), c.stored);
        std::string expected_file =
            std::string("UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='") + c.stored + "'";
        EXPECT_EQ(read(UPNP_PATH), c.notified ? expected_file : before);
        EXPECT_EQ(ids_of(upnp_notes),
                  c.notified ? std::vector<std::vector<int>>{{UPNP_PROPERTY_FRIENDLYNAME}}
                             : std::vector<std::vector<int>>{});
        EXPECT_EQ(logs.has(WARNING, "[UPnP] Friendlyname is invalid"), c.invalid_warning);
    }
}

struct CallbackList {
    const char *name;
    void (*add)(UpnpPropertyChangedCallback);
    void (*remove)(UpnpPropertyChangedCallback);
    void (*change)(void);
    UpnpPropertyChangedCallback recorder;
    UpnpPropertyChangedCallback stranger; // never registered in this list
    std::vector<Note> *notes;
    int id;
};

class CallbackLists : public ManagerTest, public ::testing::WithParamInterface<CallbackList>
{
};

TEST_P(CallbackLists, DuplicatesNullsAndRemoval)
{
    const CallbackList &list = GetParam();
    start();
    list.add(nullptr);
    list.add(list.recorder);
    list.add(list.recorder);

    list.change();
    EXPECT_EQ(ids_of(*list.notes), (std::vector<std::vector<int>>{{list.id}, {list.id}}));

    list.remove(list.stranger);
    list.notes->clear();
    list.change();
    EXPECT_EQ(list.notes->size(), 2u);

    list.remove(list.recorder);
    list.notes->clear();
    list.change();
    EXPECT_TRUE(list.notes->empty());
}

INSTANTIATE_TEST_SUITE_P(
    Manager, CallbackLists,
    ::testing::Values(CallbackList{"upnp", upnp_manager_register_property_changed_callback,
                                   upnp_manager_unregister_property_changed_callback,
                                   [] { upnp_manager_set_enabled(!upnp_manager_get_enabled()); },
                                   record_upnp, record_nat, &upnp_notes, UPNP_PROPERTY_ENABLED},
                      CallbackList{
                          "nat", upnp_manager_nat_register_property_changed_callback,
                          upnp_manager_nat_unregister_property_changed_callback,
                          [] { upnp_manager_nat_set_active(!upnp_manager_nat_get_active()); },
                          record_nat, record_upnp, &nat_notes, UPNP_NAT_PROPERTY_ACTIVE}),
    [](const ::testing::TestParamInfo<CallbackList> &info) { return info.param.name; });

TEST_F(ManagerTest, TeardownEmptiesBothListsAndLeavesTheServiceAlone)
{
    start_at(true, true);
    upnp_manager_register_property_changed_callback(record_upnp);
    upnp_manager_nat_register_property_changed_callback(record_nat);

    upnp_manager_teardown();
    EXPECT_TRUE(fake_tavrel::control().calls.empty());
    EXPECT_EQ(read(OPTIONS_PATH), MARKER);

    start();
    upnp_manager_nat_set_active(TRUE);
    upnp_manager_set_friendlyname("Garage");
    EXPECT_TRUE(upnp_notes.empty());
    EXPECT_TRUE(nat_notes.empty());

    upnp_manager_register_property_changed_callback(record_upnp);
    upnp_manager_set_friendlyname("Attic");
    EXPECT_EQ(upnp_notes.size(), 1u);
}

TEST_F(ManagerTest, InitStopsAtTheFirstFailingStep)
{
    struct Case {
        const char *name;
        std::function<void(const test::SandboxRoot &)> breakage;
        const char *error_line;
    };
    const Case cases[] = {
        {"libpelo", [](const test::SandboxRoot &) { fake_pelo::control().init_result = -EIO; },
         "[UPnP] Failed to initilize libpelo, aborting"},
        {"upnp config", [](const test::SandboxRoot &r) { g_remove(r.at(UPNP_PATH).c_str()); },
         "[UPnP] Failed to read UPnP config file"},
        {"nat config", [](const test::SandboxRoot &r) { g_remove(r.at(NAT_PATH).c_str()); },
         "[UPnP] Failed to read UPnP NAT config file"},
    };
    fake_pelo::control().active = {"eth0"};
    fake_pelo::control().devices["eth0"].addresses = {{"10.0.0.2", PELO_SCOPE_GLOBAL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seed("UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Den'", NAT_CONFIG);
        fake_pelo::control().init_result = 0;
        c.breakage(root);
        forget();

        EXPECT_FALSE(upnp_manager_init());

        // The manager's line closes the start; nothing ran after the failed step.
        ASSERT_FALSE(logs.lines().empty());
        EXPECT_EQ(logs.lines().back().level, (int)UPNP_LOG_LEVEL_ERROR);
        EXPECT_EQ(logs.lines().back().message, c.error_line) << logs.dump();
        EXPECT_TRUE(fake_tavrel::control().calls.empty());
        EXPECT_TRUE(fake_pelo::control().subscriptions.empty());
        EXPECT_EQ(read(OPTIONS_PATH), MARKER);
        upnp_manager_teardown();
        EXPECT_TRUE(fake_pelo::balanced());
    }
}

TEST_F(ManagerTest, QuotedYesIsNotEnabled)
{
    seed(UPNP_CONFIG, "[Network.UPnP.NATTraversal]\nEnabled='yes'\nActive=\"yes\"\n"
                      "Router=\nExternalIPAddress=\nMaxPort=65535\nMinPort=32768\n");
    start();
    EXPECT_STREQ(upnp_manager_nat_get_router(), "");
    EXPECT_FALSE(upnp_manager_nat_get_enabled());
    EXPECT_FALSE(upnp_manager_nat_get_active());
}

// A change the settings file cannot take is refused with what and why; the
// stored value stays in force, nothing is announced or asked of the service,
// and the same change goes through once the fault is gone.
struct StoreFailure {
    const char *name;
    const char *path;
    std::function<gboolean(GError **)> call;
    const char *message;
    std::function<std::string()> value;
};

std::string text_or_null(const char *text)
{
    return text != nullptr ? text : "(null)";
}

class StoreFailures : public ManagerTest, public ::testing::WithParamInterface<StoreFailure>
{
};

TEST_P(StoreFailures, AreRefusedAndChangeNothing)
{
    const StoreFailure &row = GetParam();
    start_at(true, true);
    upnp_manager_register_property_changed_callback(record_upnp);
    upnp_manager_nat_register_property_changed_callback(record_nat);
    const std::string before = row.value();
    ASSERT_EQ(g_remove(root.at(row.path).c_str()), 0);
    ASSERT_EQ(g_mkdir(root.at(row.path).c_str(), 0755), 0);
    forget();

    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(row.call(&error));
    fake_tavrel::settle();
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, row.message);
    EXPECT_EQ(row.value(), before);
    EXPECT_TRUE(upnp_notes.empty());
    EXPECT_TRUE(nat_notes.empty());
    EXPECT_TRUE(fake_tavrel::actions().empty());

    ASSERT_EQ(g_rmdir(root.at(row.path).c_str()), 0);
    EXPECT_TRUE(row.call(nullptr));
    EXPECT_NE(row.value(), before);
    EXPECT_EQ(upnp_notes.size() + nat_notes.size(),
              row.name == std::string("port_range") ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Manager, StoreFailures,
    ::testing::Values(
        StoreFailure{.name = "enabled",
                     .path = UPNP_PATH,
                     .call = [](GError **e) { return upnp_manager_set_enabled(FALSE, e); },
                     .message = "Cannot store whether UPnP is enabled: Is a directory",
                     .value = [] { return std::to_string(upnp_manager_get_enabled()); }},
        StoreFailure{.name = "friendly_name",
                     .path = UPNP_PATH,
                     .call = [](GError **e) { return upnp_manager_set_friendlyname("Attic", e); },
                     .message = "Cannot store the friendly name: Is a directory",
                     .value = [] { return text_or_null(upnp_manager_get_friendlyname()); }},
        StoreFailure{.name = "nat_enabled",
                     .path = NAT_PATH,
                     .call = [](GError **e) { return upnp_manager_nat_set_enabled(FALSE, e); },
                     .message = "Cannot store whether NAT traversal is enabled: Is a directory",
                     .value = [] { return std::to_string(upnp_manager_nat_get_enabled()); }},
        StoreFailure{.name = "nat_active",
                     .path = NAT_PATH,
                     .call = [](GError **e) { return upnp_manager_nat_set_active(TRUE, e); },
                     .message = "Cannot store whether NAT traversal is active: Is a directory",
                     .value = [] { return std::to_string(upnp_manager_nat_get_active()); }},
        StoreFailure{.name = "router",
                     .path = NAT_PATH,
                     .call = [](GError **e) { return upnp_manager_nat_set_router("10.0.0.1", e); },
                     .message = "Cannot store the router: Is a directory",
                     .value = [] { return text_or_null(upnp_manager_nat_get_router()); }},
        StoreFailure{
            .name = "external_address",
            .path = NAT_PATH,
            .call =
                [](GError **e) { return upnp_manager_nat_set_externalipaddress("10.0.0.9", e); },
            .message = "Cannot store the external IP address: Is a directory",
            .value = [] { return text_or_null(upnp_manager_nat_get_externalIPaddress()); }},
        StoreFailure{.name = "max_port",
                     .path = NAT_PATH,
                     .call = [](GError **e) { return upnp_manager_nat_set_maxport(60000, e); },
                     .message = "Cannot store the highest port: Is a directory",
                     .value = [] { return std::to_string(upnp_manager_nat_get_maxport()); }},
        StoreFailure{.name = "min_port",
                     .path = NAT_PATH,
                     .call = [](GError **e) { return upnp_manager_nat_set_minport(40000, e); },
                     .message = "Cannot store the lowest port: Is a directory",
                     .value = [] { return std::to_string(upnp_manager_nat_get_minport()); }},
        StoreFailure{
            .name = "port_range",
            .path = NAT_PATH,
            .call = [](GError **e) { return upnp_manager_nat_set_portrange(2000, 3000, e); },
            .message = "Cannot store the port range: Is a directory",
            .value =
                [] {
                    return std::to_string(upnp_manager_nat_get_minport()) + "-" +
                           std::to_string(upnp_manager_nat_get_maxport());
                }}),
    [](const ::testing::TestParamInfo<StoreFailure> &info) { return info.param.name; });

} // namespace
