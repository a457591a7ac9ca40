// The host's start. The default friendly name when the device-information
// service is not there at the host's start, or does not answer: the host
// serves at once, and the name comes when the service does, as a change like
// any other. A start that could not read its settings says so in the unit's
// status line.

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <memory>

#include "harness.h"
#include "host_test.h"
#include "test_support.h"

namespace
{

using namespace e2e;

const char NAMELESS[] = "UPNP_ENABLED='yes'";

class LateName : public HostTest
{
  protected:
    void SetUp() override
    {
        World world;
        world.device_info.clear();
        world.upnp = NAMELESS;
        ASSERT_NO_FATAL_FAILURE(set_up_world(world));
        recorder_ = std::make_unique<Recorder>(*client_);
    }

    void TearDown() override
    {
        recorder_.reset();
        if (host_) {
            EXPECT_EQ(unclean_exit(host_.get()), "");
        }
    }

    // The device-information service, its Get in place from its first
    // message on. With a gate, Get makes the file gate.asked and answers
    // only once gate exists; the mock answers nothing else meanwhile.
    void start_device_info(const std::string &gate = "")
    {
        std::string wait;
        if (!gate.empty())
            wait = "import os, time\n"
                   "open('" +
                   gate +
                   ".asked', 'w').close()\n"
                   "for _ in range(2000):\n"
                   "    if os.path.exists('" +
                   gate +
                   "'): break\n"
                   "    time.sleep(0.01)\n";
        const std::string source = "BUS_NAME = 'com.tesk.BasicDeviceInfo1'\n"
                                   "MAIN_OBJ = '/com/tesk/BasicDeviceInfo1'\n"
                                   "MAIN_IFACE = 'com.tesk.BasicDeviceInfo1'\n"
                                   "SYSTEM_BUS = True\n"
                                   "def load(mock, parameters):\n"
                                   "    mock.AddMethod(MAIN_IFACE, 'Get', 'as', 'a{ss}', '''\n" +
                                   wait + "ret = " + DEVICE_INFO + "\n''')\n";
        const std::string file = root_.path() + "/device_info_template.py";
        ASSERT_TRUE(g_file_set_contents(file.c_str(), source.c_str(), -1, nullptr));
        device_info_ = bus_->start_template(file);
        ASSERT_NE(device_info_, nullptr) << bus_->error();
    }

    std::string friendly_name()
    {
        Reply reply = client_->get(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName");
        return reply.ok ? print(reply.value) : reply.error_name + ": " + reply.error_message;
    }

    std::string file()
    {
        std::string contents;
        return root_.read(UPNP_FILE, &contents) ? contents : "(missing)";
    }

    std::unique_ptr<Recorder> recorder_;
};

TEST_F(LateName, ServiceStartingAfterTheHostNamesTheDevice)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_TRUE(host_->wait_for_line(
        "error: [UPnP] Failed to get product info via com.tesk.BasicDeviceInfo1.Get"))
        << host_->output();
    EXPECT_EQ(friendly_name(),
              "org.freedesktop.DBus.Error.Failed: Failed to get 'FriendlyName' value");

    ASSERT_NO_FATAL_FAILURE(start_device_info());
    // Stored, announced and acted on as a client's change would be.
    ASSERT_TRUE(recorder_->wait_for_count(PUBLIC_PATH, 1)) << host_->output();
    EXPECT_EQ(recorder_->summaries(PUBLIC_PATH),
              std::vector<std::string>{"com.tesk.UPnP FriendlyName='X1 - S1'"});
    EXPECT_EQ(friendly_name(), "'X1 - S1'");
    EXPECT_EQ(file(), std::string(NAMELESS) + "\nUPNP_FRIENDLYNAME='X1 - S1'");
    EXPECT_TRUE(test::wait_until([&] {
        std::vector<std::string> calls = unit_calls(systemd_);
        return !calls.empty() && calls.back() == "ReloadUnit upnp.service";
    })) << host_->output();
    EXPECT_EQ(device_info_->calls(), std::vector<std::string>{"Get"});
}

TEST_F(LateName, ServiceThatDoesNotAnswerHoldsNoOneAndNeverReplacesAClientsName)
{
    const std::string gate = root_.path() + "/answer-now";
    ASSERT_NO_FATAL_FAILURE(start_device_info(gate));
    // Well inside the 30 s that the question may take.
    ASSERT_NO_FATAL_FAILURE(spawn_host());
    ASSERT_TRUE(
        client_->wait_for_names({PUBLIC_NAME, INTERNAL_NAME, LEGACY_NAME, LEGACY_NAT_NAME}, 10000))
        << host_->output();
    const std::string asked = gate + ".asked";
    ASSERT_TRUE(test::wait_until([&] { return g_file_test(asked.c_str(), G_FILE_TEST_EXISTS); }))
        << host_->output();

    Reply set = client_->call(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "SetFriendlyName",
                              g_variant_new("(s)", "Mine"));
    ASSERT_TRUE(set.ok) << set.describe();
    ASSERT_TRUE(g_file_set_contents(gate.c_str(), "", -1, nullptr));
    ASSERT_TRUE(host_->wait_for_line(
        "info: [UPnP] Kept the friendly name set meanwhile, not the generated one"))
        << host_->output();
    EXPECT_EQ(friendly_name(), "'Mine'");
    EXPECT_EQ(file(), std::string(NAMELESS) + "\nUPNP_FRIENDLYNAME='Mine'");
}

class FailedStart : public HostTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(set_up_world());
        ASSERT_TRUE(notify_.bound());
    }

    void TearDown() override
    {
        if (host_) {
            EXPECT_EQ(unclean_exit(host_.get()), "");
        }
    }

    // A path: abstract sockets belong to a network namespace, and the host
    // runs in one of its own.
    NotifySocket notify_{false};
};

TEST_F(FailedStart, StatusLineNamesTheSettingsFileThatCouldNotBeRead)
{
    struct Case {
        const char *missing;
        const char *fixed_path;
    } cases[] = {{"upnp", UPNP_FILE}, {"nat_traversal", NAT_FILE}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.missing);
        root_.write(UPNP_FILE, SEED_UPNP);
        root_.write(NAT_FILE, SEED_NAT);
        ASSERT_EQ(g_remove((root_.path() + c.fixed_path).c_str()), 0);
        HostProcess::Options options;
        options.env = {{"NOTIFY_SOCKET", notify_.env_value()}};
        ASSERT_NO_FATAL_FAILURE(start_host(options));
        const std::string status = "STATUS=Not started: the UPnP settings could not be read from " +
                                   root_.path() + c.fixed_path + " (see the journal)";
        EXPECT_TRUE(test::wait_until([&] {
            const auto &got = notify_.messages();
            return std::find(got.begin(), got.end(), status) != got.end();
        })) << host_->output();
        EXPECT_TRUE(host_->has_line("error: [UPnP] Failed to start.")) << host_->output();
        EXPECT_EQ(unclean_exit(host_.get()), "");
        host_.reset();
    }
}

} // namespace
