#pragma once

// Following the active interface: eth0 active with one global address, and
// the options file's contents for it and for a new address.

#include "manager_fixture.h"

namespace mtest
{

inline constexpr char FILE_FIRST[] = "LIBUPNPOPTIONS='-i 10.0.0.2'";
inline constexpr char FILE_NEW[] = "LIBUPNPOPTIONS='-i 10.0.0.9'";

inline fake_pelo::Control &pelo()
{
    return fake_pelo::control();
}

// eth0 is active and has one global address.
class NetworkTest : public ManagerTest
{
  protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        pelo().active = {"eth0"};
        pelo().devices["eth0"].addresses = {{"10.0.0.2", PELO_SCOPE_GLOBAL}};
    }

    std::vector<int> ipv4_events(const std::string &device)
    {
        std::vector<int> events;
        for (const auto &s : fake_pelo::subscriptions(fake_pelo::Kind::IPV4, device))
            events.push_back(s.event);
        return events;
    }
};

} // namespace mtest
