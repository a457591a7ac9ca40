/*
 * Starts one private bus on the first use of caller(), returns the same HandlerCaller from then
 * on, and releases both through a global gtest environment when the tests are over.
 */
#include "legacy_bus.h"

#include <gtest/gtest.h>

#include <memory>

namespace legacy_bus
{

namespace
{

struct State {
    std::unique_ptr<test::PrivateBus> bus;
    std::unique_ptr<test::HandlerCaller> caller;
};

State &state()
{
    static State instance;
    return instance;
}

// Stops the bus once all tests have run.
class BusEnvironment : public ::testing::Environment
{
  public:
    void TearDown() override
    {
        // The caller was built on the bus, so it goes first.
        state().caller.reset();
        state().bus.reset();
    }
};

::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

} // namespace

test::HandlerCaller &caller()
{
    State &s = state();
    if (s.caller == nullptr) {
        s.bus = std::make_unique<test::PrivateBus>();
        s.caller = std::make_unique<test::HandlerCaller>(*s.bus);
    }
    return *s.caller;
}

} // namespace legacy_bus
