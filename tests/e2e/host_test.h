#pragma once

// The fixture of the tests that run the real host with the sandbox plug-in: a
// private system bus that applies our bus policy, the stand-ins, a sandbox
// root seeded with both files and a client of the test's own. The host starts
// when the test asks. Inline, so that the benchmarks can share the harness
// without linking GoogleTest.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "harness.h"
#include "test_support.h"

namespace e2e
{

// What a test starts from before the host runs.
struct World {
    // Callers of other users (uid 65534) may connect.
    bool other_users = true;
    // The device-information service's answer; empty: no such service.
    std::string device_info = DEVICE_INFO;
    std::string upnp = SEED_UPNP;
    std::string nat = SEED_NAT;
};

class HostTest : public ::testing::Test
{
  protected:
    // For SetUp, under ASSERT_NO_FATAL_FAILURE.
    void set_up_world(const World &world = World())
    {
        test::BusOptions options;
        options.policy_files = {source_file("data/com.tesk.UPnP.conf")};
        options.allow_anonymous_users = world.other_users;
        bus_ = std::make_unique<test::PrivateBus>(options);
        ASSERT_TRUE(bus_->ok()) << bus_->error();
        device_info_answer_ = world.device_info;
        ASSERT_NO_FATAL_FAILURE(start_stand_ins());
        root_.write(UPNP_FILE, world.upnp);
        root_.write(NAT_FILE, world.nat);
        client_ = std::make_unique<Client>(bus_->address());
        ASSERT_NE(client_->connection(), nullptr) << client_->error();
    }

    // Also once a stopped bus is back: stand-ins do not outlive their bus.
    void start_stand_ins()
    {
        StandIns stand_ins;
        std::string error;
        ASSERT_TRUE(e2e::start_stand_ins(bus_.get(), &stand_ins, &error, device_info_answer_))
            << error;
        systemd_ = stand_ins.systemd;
        polkit_ = stand_ins.polkit;
        device_info_ = stand_ins.device_info;
    }

    // On the fixture's root, and on its bus unless options name another address.
    void spawn_host(HostProcess::Options options = {})
    {
        options.root = root_.path();
        if (options.bus_address.empty())
            options.bus_address = bus_->address();
        host_ = std::make_unique<HostProcess>(options);
        ASSERT_TRUE(host_->spawned()) << host_->spawn_error();
    }

    // Spawns the host and waits until it serves all four names, which it
    // requests only once its start operation has run.
    void start_host(HostProcess::Options options = {})
    {
        ASSERT_NO_FATAL_FAILURE(spawn_host(std::move(options)));
        ASSERT_TRUE(client_->wait_for_names(
            {PUBLIC_NAME, INTERNAL_NAME, LEGACY_NAME, LEGACY_NAT_NAME}, 30000))
            << host_->output();
    }

    // polkit grants this one action and no other.
    void allow_only(const char *action_id)
    {
        VariantPtr set = take(polkit_->call("org.freedesktop.DBus.Mock", "SetAllowed",
                                            g_variant_new_parsed("(@as [%s],)", action_id)));
        ASSERT_TRUE(set) << polkit_->last_error();
    }

    // polkit leaves every question unanswered from now on.
    void hang_polkit()
    {
        VariantPtr hang = take(
            polkit_->call("org.freedesktop.DBus.Mock", "SimulateHang", g_variant_new("(b)", TRUE)));
        ASSERT_TRUE(hang) << polkit_->last_error();
    }

    test::SandboxRoot root_;
    std::unique_ptr<test::PrivateBus> bus_;
    test::DbusMock *systemd_ = nullptr;
    test::DbusMock *polkit_ = nullptr;
    test::DbusMock *device_info_ = nullptr;
    std::unique_ptr<Client> client_;
    std::unique_ptr<HostProcess> host_;

  private:
    std::string device_info_answer_;
};

} // namespace e2e
