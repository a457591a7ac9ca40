#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "upnp_paths.h"

namespace
{

// A caller may hold a path while it asks for others, or for the same one again.
TEST(Paths, ResultsStayValidAcrossCalls)
{
    test::SandboxRoot root;
    const char *upnp = upnp_paths_upnp_config();
    const char *nat = upnp_paths_nat_config();
    const char *options = upnp_paths_options_file();
    const char *upnp_again = upnp_paths_upnp_config();
    EXPECT_EQ(std::string(upnp), root.at("/etc/upnp/upnp"));
    EXPECT_EQ(std::string(nat), root.at("/etc/upnp/nat_traversal"));
    EXPECT_EQ(std::string(options), root.at("/run/libupnp/libupnp.options"));
    EXPECT_EQ(std::string(upnp_again), root.at("/etc/upnp/upnp"));
}

// A new root gives new paths; those handed out under the old one stay readable.
TEST(Paths, FollowTheRootAndKeepEarlierResults)
{
    std::string first_expected;
    const char *first = nullptr;
    {
        test::SandboxRoot root;
        first = upnp_paths_nat_config();
        first_expected = root.at("/etc/upnp/nat_traversal");
    }
    test::SandboxRoot root;
    const char *second = upnp_paths_nat_config();
    EXPECT_EQ(std::string(second), root.at("/etc/upnp/nat_traversal"));
    EXPECT_EQ(std::string(first), first_expected);
}

} // namespace
