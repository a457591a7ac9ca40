/*
 * Plays a table of D-Bus method calls against one object's handler and compares the reply, manager
 * calls, access check and log with each row. One private bus and one caller serve the whole run.
 * The fakes' events, refusals and denials and the log are set afresh per case, so no row sees what
 * an earlier one left.
 */
#include "method_cases.h"

#include <gtest/gtest.h>

#include "fake_dbus_common.h"
#include "handler_caller.h"
#include "test_bus.h"

namespace method_cases
{

void run(const GDBusInterfaceVTable *vtable, gpointer user_data, const char *sender,
         const std::set<std::string> &refusable, std::span<const MethodCase> cases,
         test::LogCapture &log)
{
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    test::HandlerCaller caller(bus);
    ASSERT_TRUE(caller.ok()) << caller.error();

    for (const MethodCase &c : cases) {
        SCOPED_TRACE(std::string(c.interface) + "." + c.method + c.parameters + " on " + c.path);
        fake_dbus::events().clear();
        fake_dbus::manager().refused = c.manager_result ? std::set<std::string>() : refusable;
        fake_dbus::common().denied.clear();
        if (!c.allow)
            fake_dbus::common().denied.insert(std::string(c.interface) + "." + c.method);
        log.clear();

        test::HandlerReply reply =
            caller.call(vtable, user_data, sender, c.path, c.interface, c.method, c.parameters);

        // Fatal, because without a reply the checks below would only judge default values. It also
        // ends the run, so later cases are not played.
        ASSERT_TRUE(reply.sent);
        EXPECT_EQ(reply.error_name, c.error_name);
        EXPECT_EQ(reply.message, c.message);
        if (reply.error_name.empty()) {
            EXPECT_EQ(reply.body, "()");
        }
        EXPECT_EQ(fake_dbus::manager_calls(), c.manager_calls);
        std::vector<std::string> expected_checks;
        if (c.access_checked)
            expected_checks.push_back(std::string(sender) + " " + c.interface + "." + c.method);
        // The whole list is compared, so a repeated check fails, as does one made when
        // access_checked is false.
        EXPECT_EQ(fake_dbus::of_kind("check"), expected_checks);
        EXPECT_EQ(log.tagged_text(), c.log);
    }
}

} // namespace method_cases
