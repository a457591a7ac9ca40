#pragma once

// Following the active interface on the fake network only: the fake libpelo's
// state and subscriptions, for what real netlink cannot be made to show.

#include "fake_pelo.h"
#include "network_fixture.h"

namespace mtest
{

inline fake_pelo::Control &pelo()
{
    return fake_pelo::control();
}

inline std::vector<int> ipv4_events(const std::string &device)
{
    return *net::ipv4_events(device);
}

} // namespace mtest
