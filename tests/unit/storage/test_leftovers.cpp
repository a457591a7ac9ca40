// What writes cut short by a crash leave in /etc/upnp: each store removes the
// leftovers of its own file at set-up, and nothing else.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fake_dbus_common.h"
#include "test_support.h"
#include "upnp_nat_storage.h"
#include "upnp_storage.h"

namespace
{

const char DIR[] = "/etc/upnp";
// A leftover is named with a dot, the file's own name, ".lumbo-" and six characters.
const char UPNP_LEFTOVER[] = ".upnp.lumbo-Ab12Cd";
const char NAT_LEFTOVER[] = ".nat_traversal.lumbo-Xy34Zw";

TEST(Leftovers, EachStoreRemovesOnlyItsOwnAtSetup)
{
    test::SandboxRoot root;
    test::LogCapture log;
    fake_dbus::reset();
    root.write("/etc/upnp/upnp", "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Lobby'");
    root.write("/etc/upnp/nat_traversal",
               "[Network.UPnP.NATTraversal]\nEnabled=no\nActive=no\nRouter=\n"
               "ExternalIPAddress=\nMaxPort=65535\nMinPort=32768\n");
    // Each name misses the pattern by one feature or more: no leading dot, a suffix of five
    // characters instead of six, or something after the suffix.
    const char *const look_alikes[] = {
        "upnp.backup",       "upnp.Ab12Cd",          "nat_traversal.Ab12Cd",
        ".upnp.lumbo-Ab12C", ".upnp.lumbo-Ab12Cd.1",
    };
    // The NAT leftover is expected to survive the first set-up, because the UPnP store must not
    // touch the other store's files. It leaves this set only after the NAT store's own set-up.
    std::set<std::string> expected = {"upnp", "nat_traversal", NAT_LEFTOVER};
    for (const char *name : look_alikes) {
        root.write(std::string(DIR) + "/" + name, "keep");
        expected.insert(name);
    }
    root.write(std::string(DIR) + "/" + NAT_LEFTOVER, "half");
    root.write(std::string(DIR) + "/" + UPNP_LEFTOVER, "half");
    // The same name one directory up shows that the removal stays inside /etc/upnp.
    root.write(std::string("/etc/") + UPNP_LEFTOVER, "another directory");

    ASSERT_TRUE(upnp_storage_setup());
    EXPECT_EQ(test::list_dir(root.at(DIR)), expected);

    ASSERT_TRUE(upnp_nat_storage_setup());
    expected.erase(NAT_LEFTOVER);
    EXPECT_EQ(test::list_dir(root.at(DIR)), expected);

    EXPECT_TRUE(root.exists(std::string("/etc/") + UPNP_LEFTOVER));
    // Both files hold valid values, so neither set-up has a reason to log, and removing leftovers
    // is silent too.
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    upnp_nat_storage_teardown();
    upnp_storage_teardown();
}

} // namespace
