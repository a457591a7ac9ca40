// The plug-in loaded into this test process, as a host would, on a private
// bus: its four objects come up, go down again with every bus name released,
// and come up once more after a second set-up.

#include <gmodule.h>
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "test_bus.h"
#include "test_support.h"
#include "upnp_plugin_interface.h"

namespace
{

const char *const BUS_NAMES[] = {"com.tesk.UPnP", "com.tesk.UPnP.Internal", "com.tesk.UPnP.Legacy",
                                 "com.tesk.UPnP.NATTraversal.Legacy"};

int owned_names(GDBusConnection *client)
{
    int n = 0;
    for (const char *name : BUS_NAMES)
        n += test::name_has_owner(client, name) ? 1 : 0;
    return n;
}

TEST(PluginCycle, SetupTeardownSetupAgain)
{
    test::PrivateBus bus({{e2e::source_file("data/com.tesk.UPnP.conf")}});
    ASSERT_TRUE(bus.ok()) << bus.error();
    if (!e2e::running_as_root())
        GTEST_SKIP() << "only root may own the plug-in's bus names under its policy";
    bus.export_as_system_bus();
    GDBusConnection *client = bus.client();
    ASSERT_NE(client, nullptr) << bus.error();

    GModule *module = g_module_open(e2e::sandbox_plugin().c_str(), G_MODULE_BIND_LOCAL);
    ASSERT_NE(module, nullptr) << g_module_error();
    gpointer symbol = nullptr;
    ASSERT_TRUE(g_module_symbol(module, PLUGIN_ENTRY_POINT, &symbol));

    test::LogCapture logs;
    PluginInterface iface = {};
    iface.host_data = &iface;
    iface.reserved = &iface;
    reinterpret_cast<CreatePluginFunc>(symbol)(&iface);
    EXPECT_EQ(iface.host_data, &iface);
    EXPECT_EQ(iface.reserved, nullptr);
    EXPECT_FALSE(iface.is_ready());

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        iface.dbus_setup();
        EXPECT_FALSE(iface.is_ready()) << "objects come up from the main loop only";
        EXPECT_TRUE(test::wait_until([&] { return iface.is_ready() != FALSE; }, 10000))
            << logs.dump();
        EXPECT_EQ(test::wait_until([&] { return owned_names(client) == 4; }, 10000), true);

        iface.dbus_teardown();
        EXPECT_FALSE(iface.is_ready());
        EXPECT_TRUE(test::wait_until([&] { return owned_names(client) == 0; }, 10000))
            << "every bus name is released at teardown";
    }
    iface.stop();
    // The plug-in is never unloaded, as a host keeps it: its bus connections may
    // still finish closing from GIO's worker thread.
}

} // namespace
