#pragma once

// Following the active interface: eth0 up with one address, and the options
// file's contents for it and for a new address. Runs on either network
// (network_world.h).

#include "manager_fixture.h"

namespace mtest
{

inline constexpr char FILE_FIRST[] = "LIBUPNPOPTIONS='-i 10.0.0.2'";
inline constexpr char FILE_NEW[] = "LIBUPNPOPTIONS='-i 10.0.0.9'";

// eth0 is the one device up and has one address.
class NetworkTest : public ManagerTest
{
  protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        net::add_up_device("eth0", "10.0.0.2");
    }
};

} // namespace mtest
