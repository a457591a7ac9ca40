// upnp_utils against the fake libpelo alone: the address choice, the active
// interface and the options file.

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <optional>

#include "network_fixture.h"
#include "upnp_manager.h"
#include "upnp_utils.h"

using namespace mtest;
using fake_pelo::Address;
using fake_pelo::Kind;

namespace
{

const GLogLevelFlags WARNING = G_LOG_LEVEL_WARNING;

// Failure output names the table row instead of dumping its bytes.
template <typename Row>
auto operator<<(std::ostream &os, const Row &row) -> decltype((void)row.name, os)
{
    return os << row.name;
}

// upnp_utils against the fake alone.
class UtilsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_pelo::reset();
        pelo().active = {"eth0"};
    }
    void TearDown() override
    {
        EXPECT_TRUE(fake_pelo::balanced());
    }

    test::SandboxRoot root;
    test::LogCapture logs;
};

struct ScopeRow {
    const char *name;
    std::vector<Address> addresses;
    std::optional<std::string> chosen;
    std::vector<std::string> warnings;
};

class ScopeChoice : public UtilsTest, public ::testing::WithParamInterface<ScopeRow>
{
};

TEST_P(ScopeChoice, WidestScopeLaterWinsTenAtMost)
{
    const ScopeRow &row = GetParam();
    pelo().devices["eth0"].addresses = row.addresses;

    g_autofree gchar *chosen = upnp_utils_get_greatest_scope_ipaddress_from_interface("eth0");

    EXPECT_EQ(chosen != NULL ? std::optional<std::string>(chosen) : std::nullopt, row.chosen);
    std::vector<std::string> messages;
    for (const auto &line : logs.lines()) {
        EXPECT_EQ(line.level, WARNING);
        messages.push_back(line.message);
    }
    EXPECT_EQ(messages, row.warnings);
}

std::vector<Address> eleven_addresses()
{
    std::vector<Address> out;
    for (int i = 1; i <= 9; i++)
        out.push_back({"10.0.0." + std::to_string(i), PELO_SCOPE_HOST});
    out.push_back({"10.0.0.10", PELO_SCOPE_LINK});
    out.push_back({"10.0.0.11", PELO_SCOPE_GLOBAL});
    return out;
}

std::vector<Address> ten_addresses()
{
    std::vector<Address> out = eleven_addresses();
    out.pop_back();
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Manager, ScopeChoice,
    ::testing::Values(
        ScopeRow{"link_then_global", {{"169.254.1.1", 2}, {"8.8.8.8", 5}}, "8.8.8.8", {}},
        ScopeRow{"global_then_link", {{"8.8.8.8", 5}, {"169.254.1.1", 2}}, "8.8.8.8", {}},
        ScopeRow{"equal_scopes_later_wins", {{"10.0.0.1", 4}, {"10.0.0.2", 4}}, "10.0.0.2", {}},
        ScopeRow{
            "scope_zero_only", {{"127.0.0.1", 0}}, std::nullopt, {"[UPnP] Unhandled scope: 0"}},
        ScopeRow{"scope_six_skipped",
                 {{"1.1.1.1", 6}, {"10.1.1.1", 3}},
                 "10.1.1.1",
                 {"[UPnP] Unhandled scope: 6"}},
        ScopeRow{"negative_scope", {{"1.1.1.1", -1}}, std::nullopt, {"[UPnP] Unhandled scope: -1"}},
        ScopeRow{"ten_all_count", ten_addresses(), "10.0.0.10", {}},
        ScopeRow{"eleventh_never_looked_at",
                 eleven_addresses(),
                 "10.0.0.10",
                 {"[UPnP] Too many addresses received for device 'eth0', skipping"}},
        ScopeRow{"empty", {}, std::nullopt, {}},
        ScopeRow{"chosen_without_text", {{"10.0.0.1", 3}, {std::nullopt, 5}}, std::nullopt, {}}),
    [](const ::testing::TestParamInfo<ScopeRow> &info) { return info.param.name; });

TEST_F(UtilsTest, NullAddressArrayGivesNothing)
{
    pelo().devices["eth0"].null_addresses = true;
    g_autofree gchar *chosen = upnp_utils_get_greatest_scope_ipaddress_from_interface("eth0");
    EXPECT_EQ(chosen, nullptr);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(UtilsTest, ActiveInterfaceIsTheFirstWithAName)
{
    struct Case {
        std::vector<std::optional<std::string>> active;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {{"eth0"}, "eth0"},
        {{std::nullopt, "wlan0", "eth1"}, "wlan0"},
        {{std::nullopt, std::nullopt}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case &c : cases) {
        pelo().active = c.active;
        g_autofree gchar *name = upnp_utils_get_active_interface();
        EXPECT_EQ(name != NULL ? std::optional<std::string>(name) : std::nullopt, c.name);
        EXPECT_TRUE(fake_pelo::balanced());
    }
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(UtilsTest, LookupFailuresGiveNothing)
{
    struct Case {
        const char *name;
        int fake_pelo::Control::*result;
        bool address_lookup;
        int level;
        const char *line;
    };
    const Case cases[] = {
        {"init_active", &fake_pelo::Control::init_result, false, UPNP_LOG_LEVEL_ERROR,
         "[UPnP] Failed to initialize libpelo, aborting"},
        {"init_address", &fake_pelo::Control::init_result, true, UPNP_LOG_LEVEL_ERROR,
         "[UPnP] Failed to initialize libpelo, aborting"},
        {"active_devices", &fake_pelo::Control::get_active_devices_result, false, WARNING,
         "[UPnP] Unable to get active interface"},
        {"device_by_name", &fake_pelo::Control::get_device_by_name_result, true, WARNING,
         "[UPnP] Failed to get device name from libpelo"},
        {"addresses", &fake_pelo::Control::get_addresses_result, true, UPNP_LOG_LEVEL_ERROR,
         "[UPnP] Failed to get addresses of device: eth0"},
    };
    pelo().devices["eth0"].addresses = {{"10.0.0.2", 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        pelo().*c.result = -EIO;

        g_autofree gchar *got = c.address_lookup
                                    ? upnp_utils_get_greatest_scope_ipaddress_from_interface("eth0")
                                    : upnp_utils_get_active_interface();

        EXPECT_EQ(got, nullptr);
        EXPECT_TRUE(logs.has(c.level, c.line)) << logs.dump();
        EXPECT_EQ(logs.lines().size(), 1u);
        EXPECT_TRUE(fake_pelo::balanced());
        pelo().*c.result = 0;
    }
}

TEST_F(UtilsTest, OptionsFileHoldsExactlyTheAssignment)
{
    struct Case {
        const char *address;
        const char *contents;
        bool warning;
    };
    const Case cases[] = {
        {"10.1.2.3", "LIBUPNPOPTIONS='-i 10.1.2.3'", false},
        {NULL, "LIBUPNPOPTIONS=''", true},
        {"192.168.100.200", "LIBUPNPOPTIONS='-i 192.168.100.200'", false},
    };
    for (const Case &c : cases) {
        logs.clear();
        upnp_utils_write_upnp_options_file(c.address);

        std::string contents;
        ASSERT_TRUE(root.read(OPTIONS_PATH, &contents));
        EXPECT_EQ(contents, c.contents);
        GStatBuf st;
        ASSERT_EQ(g_stat(root.at(OPTIONS_PATH).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(logs.has(WARNING, "[UPnP] No addresses found on active interface, Check "
                                    "network configuration."),
                  c.warning);
        EXPECT_EQ(logs.lines().size(), c.warning ? 1u : 0u);
    }
}

TEST_F(UtilsTest, FailedOptionsWriteIsLogged)
{
    // A plain file where the directory should be.
    root.write("/run/libupnp", "not a directory");

    upnp_utils_write_upnp_options_file("10.1.2.3");

    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].level, (int)UPNP_LOG_LEVEL_ERROR);
    EXPECT_EQ(logs.lines()[0].message.rfind("[UPnP] Failed to write UPnP options file, ", 0), 0u)
        << logs.dump();
}

} // namespace
