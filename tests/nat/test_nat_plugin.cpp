// The plug-in's side of NAT traversal's status: Active and the external
// address say what the running daemon mapped, so neither survives the
// plug-in's start nor the daemon's stop.

#include "host_test.h"

namespace e2e
{
namespace
{

class NatStatus : public HostTest
{
  protected:
    void SetUp() override
    {
        World world;
        world.nat = "[Network.UPnP.NATTraversal]\nEnabled=yes\nActive=yes\nRouter=\n"
                    "ExternalIPAddress=198.51.100.7\nMaxPort=65535\nMinPort=32768\n";
        ASSERT_NO_FATAL_FAILURE(set_up_world(world));
        ASSERT_NO_FATAL_FAILURE(start_host());
    }

    std::string status()
    {
        Reply active = client_->get(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "Active");
        Reply address = client_->get(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "ExternalIPAddress");
        if (!active.ok || !address.ok)
            return "(error)";
        return std::string(g_variant_get_boolean(active.value.get()) ? "active " : "inactive ") +
               g_variant_get_string(address.value.get(), nullptr);
    }

    void report(bool active, const char *address)
    {
        ASSERT_TRUE(client_
                        ->call(INTERNAL_NAME, INTERNAL_PATH, INTERNAL_IFACE, "SetExternalIPAddress",
                               g_variant_new("(s)", address))
                        .ok);
        ASSERT_TRUE(client_
                        ->call(INTERNAL_NAME, INTERNAL_PATH, INTERNAL_IFACE, "SetActive",
                               g_variant_new("(b)", active))
                        .ok);
    }
};

TEST_F(NatStatus, StartsInactiveWhateverTheFileSaid)
{
    EXPECT_EQ(status(), "inactive ");
    std::string file = test::read_file(root_.at(NAT_FILE));
    EXPECT_NE(file.find("Active=no\n"), std::string::npos) << file;
    EXPECT_NE(file.find("ExternalIPAddress=\n"), std::string::npos) << file;
}

TEST_F(NatStatus, TheDaemonStoppedLeavesNoMappingReported)
{
    ASSERT_NO_FATAL_FAILURE(report(true, "198.51.100.7"));
    ASSERT_EQ(status(), "active 198.51.100.7");
    Reply disable = client_->call(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "Disable");
    ASSERT_TRUE(disable.ok) << disable.describe();
    // The stop is a job of the service manager; its end is what resets.
    EXPECT_TRUE(test::wait_until([&] { return status() == "inactive "; }, 5000)) << status();
}

// The daemon ended without a job of the plug-in's (a crash): the service
// manager's word is enough.
TEST_F(NatStatus, TheDaemonFailingLeavesNoMappingReported)
{
    // The unit at the path the service manager gives it (the template's own
    // escapes names otherwise) changes state as a crash would change it.
    ASSERT_TRUE(systemd_->add_method(
        "com.tesk.Test", "SetUnitState", "s", "",
        "path = '/org/freedesktop/systemd1/unit/upnp_2eservice'\n"
        "if path not in objects:\n"
        "    self.AddObject(path, 'org.freedesktop.systemd1.Unit', {'ActiveState': 'active'}, [])\n"
        "objects[path].UpdateProperties('org.freedesktop.systemd1.Unit', "
        "{'ActiveState': args[0]})\n"))
        << systemd_->last_error();
    for (const char *state : {"failed", "inactive"}) {
        SCOPED_TRACE(state);
        ASSERT_NO_FATAL_FAILURE(report(true, "198.51.100.7"));
        ASSERT_EQ(status(), "active 198.51.100.7");
        Reply set = client_->call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                  "com.tesk.Test", "SetUnitState", g_variant_new("(s)", state));
        ASSERT_TRUE(set.ok) << set.describe();
        EXPECT_TRUE(test::wait_until([&] { return status() == "inactive "; }, 5000)) << status();
    }
}

} // namespace
} // namespace e2e
