// The real plugin-host with the sandbox plug-in on a private system bus that
// applies our bus policy, with python-dbusmock standing in for the service
// manager, polkit and the device-information service. Each test has its own
// bus, stand-ins and sandbox root; the host runs in an empty network
// namespace when the tests run as root.

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "harness.h"
#include "host_test.h"
#include "test_support.h"

namespace
{

using namespace e2e;

// A path as the host sees it; file() and root_.exists() look it up under the test's sandbox root.
const char *const OPTIONS_FILE = "/run/libupnp/libupnp.options";

// Compared whole with a reply's error name in run(), and used as the first half of the "NAME:
// message" texts that read() returns.
const char *const INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
const char *const ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied";
const char *const FAILED = "org.freedesktop.DBus.Error.Failed";

// The C++ runtime's libraries that process pid maps, one a line; none under a
// sanitizer, whose own runtime brings them in.
std::string cxx_runtime_of(GPid pid)
{
    g_autofree gchar *path = g_strdup_printf("/proc/%d/maps", (int)pid);
    g_autofree gchar *maps = nullptr;
    if (!g_file_get_contents(path, &maps, nullptr, nullptr))
        return "(no maps)";
    std::string found;
    g_auto(GStrv) lines = g_strsplit(maps, "\n", -1);
    for (gchar **line = lines; *line != nullptr; line++) {
        const char *name = strrchr(*line, '/');
        if (name == nullptr)
            continue;
        if (g_str_has_prefix(name, "/libasan") || g_str_has_prefix(name, "/libubsan"))
            return "";
        if ((g_str_has_prefix(name, "/libstdc++") || g_str_has_prefix(name, "/libgcc_s")) &&
            found.find(name + 1) == std::string::npos)
            found += std::string(name + 1) + "\n";
    }
    return found;
}

// Signal summaries as the recorder prints them: interface, property, value.
std::string pub(const std::string &change)
{
    return std::string("com.tesk.UPnP ") + change;
}
// Both public interfaces sit on PUBLIC_PATH, so in that path's signal list only the interface name
// tells a change of NATTraversal's Enabled from one of UPnP's Enabled.
std::string pubnat(const std::string &change)
{
    return std::string("com.tesk.UPnP.NATTraversal ") + change;
}
// The two legacy objects share one interface, so these summaries look alike for both; the path
// given to emits() tells them apart.
std::string leg(const std::string &change)
{
    return std::string("com.tesk.Configuration.Legacy ") + change;
}

using ArgsFn = std::function<GVariant *()>;

// One call or property write, and everything it is expected to cause.
struct Step {
    std::string dest, path, iface, member;
    // A function and not a value, because a step needs its arguments twice: describe() prints one
    // copy and run() sends another. A new GVariant is a floating reference that its first taker
    // claims, so each use builds its own.
    ArgsFn args; // a method's body tuple, or the value of a property write
    bool property_write = false;
    std::string error;   // expected error name; empty: success
    std::string message; // expected error message; empty: not compared (GIO's own text)
    // A path left out means that no signal may come from it, not that it goes unchecked: run()
    // compares the public and both legacy paths after each step.
    std::map<std::string, std::vector<std::string>> signals; // per object path
    // In the order they are made. Left empty, the step must not lead to any call.
    std::vector<std::string> units;                          // service-manager calls

    // The setters return the step itself so that they can be chained on the temporary a helper
    // returns; the finished step is copied into the list before that temporary dies.
    Step &fails(const std::string &name, const std::string &text = "")
    {
        error = name;
        message = text;
        return *this;
    }
    // Replaces what was listed for this path before, so all signals of one path belong in one
    // call, in the order they are sent. Calls for different paths add up.
    Step &emits(const std::string &on_path, std::vector<std::string> summaries)
    {
        signals[on_path] = std::move(summaries);
        return *this;
    }
    Step &calls(std::vector<std::string> unit_calls)
    {
        units = std::move(unit_calls);
        return *this;
    }
    // The text run() puts on each failure, such as "set PATH INTERFACE.Enabled false" for a
    // property write. Without it a failure would only point into run(), which all steps share.
    std::string describe() const
    {
        std::string text = (property_write ? "set " : "") + path + " " + iface + "." + member;
        if (args) {
            VariantPtr value = take(args());
            text += " " + print(value);
        }
        return text;
    }
};

// With property_write set, member is a property's name and args must yield the bare value;
// otherwise member is a method and args yields the tuple of its arguments, or is null for a method
// without any.
Step make_step(const char *dest, const char *path, const char *iface, const char *member,
               ArgsFn args, bool property_write = false)
{
    Step step;
    step.dest = dest;
    step.path = path;
    step.iface = iface;
    step.member = member;
    step.args = std::move(args);
    step.property_write = property_write;
    return step;
}
Step upnp(const char *member, ArgsFn args = nullptr)
{
    return make_step(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, member, std::move(args));
}
Step nat(const char *member, ArgsFn args = nullptr)
{
    return make_step(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, member, std::move(args));
}
Step internal(const char *member, ArgsFn args)
{
    return make_step(INTERNAL_NAME, INTERNAL_PATH, INTERNAL_IFACE, member, std::move(args));
}
// Unlike the public setters, a successful write here is expected to cause no signal and no unit
// call; those are listed on the legacy_sync() step that follows.
Step legacy_write(const char *property, ArgsFn value)
{
    return make_step(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, property, std::move(value), true);
}
Step legacy_sync()
{
    return make_step(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Sync", nullptr);
}
Step legacy_nat_write(const char *property, ArgsFn value)
{
    return make_step(LEGACY_NAT_NAME, LEGACY_NAT_PATH, LEGACY_IFACE, property, std::move(value),
                     true);
}
Step legacy_nat_sync()
{
    return make_step(LEGACY_NAT_NAME, LEGACY_NAT_PATH, LEGACY_IFACE, "Sync", nullptr);
}

// The string is captured by copy because the step runs long after this function has returned.
// GVariant makes its own copy while the closure still holds the text.
ArgsFn str_arg(std::string s)
{
    return [s] { return g_variant_new("(s)", s.c_str()); };
}
ArgsFn range_arg(guint32 min, guint32 max)
{
    return [=] { return g_variant_new("(uu)", min, max); };
}
// The bool is promoted to int in the variable argument list, which is what the "b" format reads.
ArgsFn bool_arg(bool b)
{
    return [b] { return g_variant_new("(b)", b); };
}
// Property values (not tuples).
ArgsFn bytes(std::string s)
{
    // A byte string need not be UTF-8, which a D-Bus string must be. That lets a test send bytes
    // such as C3 28 to the legacy object.
    return [s] { return g_variant_new_bytestring(s.c_str()); };
}
ArgsFn boolean(bool b)
{
    return [b] { return g_variant_new_boolean(b); };
}
ArgsFn int32(gint32 i)
{
    return [i] { return g_variant_new_int32(i); };
}

// The NAT file's values, read as the plug-in's reader does (first group).
std::map<std::string, std::string> nat_values(const test::SandboxRoot &root)
{
    // Stays empty when the file is missing or cannot be parsed, so the caller's comparison fails
    // and not this helper. Callers that look up one key with [] get an empty string for a missing
    // key as well, the same as for a key without a value.
    std::map<std::string, std::string> values;
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_file(file, root.at(NAT_FILE).c_str(), G_KEY_FILE_NONE, nullptr))
        return values;
    g_autofree gchar *group = g_key_file_get_start_group(file);
    g_auto(GStrv) keys = g_key_file_get_keys(file, group, nullptr, nullptr);
    // The key list is null when it could not be fetched, so it is checked before the walk.
    for (gchar **key = keys; key && *key; key++) {
        // The raw text after the equals sign, without unescaping: "yes" and "no" stay words here.
        g_autofree gchar *value = g_key_file_get_value(file, group, *key, nullptr);
        values[*key] = value ? value : "";
    }
    return values;
}

class E2e : public HostTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(set_up_world());
        // Only after set_up_world(), which creates the client the recorder is given, and before
        // any test starts the host.
        recorder_ = std::make_unique<Recorder>(*client_);
    }

    void TearDown() override
    {
        // A host that ended on its own during the test (a crash, or a
        // sanitizer's report) fails it as well.
        if (host_) {
            // An empty string stands for a clean end. A test may have terminated the host itself
            // by then, and one that never spawned it has no host_ to ask about.
            EXPECT_EQ(unclean_exit(host_.get()), "");
        }
    }

    // Starts the host and waits for its names and, with UPnP enabled, for
    // the start's service jobs.
    void start_host(const std::vector<std::string> &network_setup = {})
    {
        HostProcess::Options options;
        options.network_setup = network_setup;
        ASSERT_NO_FATAL_FAILURE(HostTest::start_host(options));
        // The names come before the start's service jobs have ended; with
        // UPnP enabled the last of them is the start's own restart, unless a
        // default name generated after it brings a reload.
        if (file(UPNP_FILE).find("UPNP_ENABLED='yes'") != std::string::npos) {
            ASSERT_TRUE(test::wait_until(
                [&] {
                    std::vector<std::string> calls = unit_calls(systemd_);
                    return std::find(calls.begin(), calls.end(), "RestartUnit upnp.service") !=
                           calls.end();
                },
                10000))
                << host_->output();
        }
    }

    // A property's value with its type ("uint32 2000", "b'x'", "'x'", "true"),
    // or the error as "NAME: message".
    std::string read(const char *dest, const char *path, const char *iface, const char *property)
    {
        Reply reply = client_->get(dest, path, iface, property);
        if (!reply.ok)
            return reply.error_name + ": " + reply.error_message;
        // Value and error come back as one string, so a test compares an expected failure in the
        // same way as an expected value.
        return print(reply.value);
    }

    void run(const Step &step)
    {
        SCOPED_TRACE(step.describe());
        // Signals and unit calls are both cleared before the request goes out, so that what is
        // compared below belongs to this step. Clearing later could lose signals, which leave
        // before the reply.
        recorder_->clear();
        systemd_->clear_calls();
        // Null for a method without arguments. This is a second build of the value; the one
        // describe() printed is gone.
        GVariant *args = step.args ? step.args() : nullptr;
        Reply reply = step.property_write
                          ? client_->set(step.dest, step.path, step.iface, step.member, args)
                          : client_->call(step.dest, step.path, step.iface, step.member, args);
        if (step.error.empty()) {
            EXPECT_TRUE(reply.ok) << reply.describe();
        } else {
            EXPECT_EQ(reply.error_name, step.error) << reply.describe();
            if (!step.message.empty()) {
                EXPECT_EQ(reply.error_message, step.message);
            }
        }
        // The called object's own signals leave before its reply.
        auto own = step.signals.find(step.path);
        // Counts only the called object's path. SetPortRange lists two signals on PUBLIC_PATH and
        // two on the legacy NAT path, so two must precede the reply; a refused call lists none and
        // expects 0. Signals of the other objects may come later and are compared after the
        // barrier.
        size_t own_count = own == step.signals.end() ? 0 : own->second.size();
        EXPECT_EQ(recorder_->count_before_reply(step.path, reply.serial), own_count);
        // The lists are compared only after this, so that signals sent after the reply have been
        // received too. If it fails, the rest of this step is skipped, but the next step still
        // runs.
        ASSERT_TRUE(client_->barrier());
        // Every path is compared in full and in order, so an extra signal, a missing one or a
        // swapped pair fails the step.
        for (const char *path : {PUBLIC_PATH, LEGACY_PATH, LEGACY_NAT_PATH}) {
            auto expected = step.signals.find(path);
            EXPECT_EQ(recorder_->summaries(path), expected == step.signals.end()
                                                      ? std::vector<std::string>{}
                                                      : expected->second)
                << "signals on " << path;
        }
        // Replies do not wait for the service jobs they lead to.
        test::wait_until([&] { return unit_calls(systemd_) == step.units; }, 5000);
        // The wait above ends as soon as the lists match and its result is not used: if it runs
        // out after 5 seconds, this comparison fails and prints both lists.
        EXPECT_EQ(unit_calls(systemd_), step.units);
        EXPECT_TRUE(host_->running()) << host_->output();
    }

    void run(const std::vector<Step> &steps)
    {
        // A failed step does not stop the list. Since steps build on the state the earlier ones
        // left, the first failure is the one to read; later ones may only follow from it.
        for (const auto &step : steps)
            run(step);
    }

    std::string file(const char *fixed)
    {
        std::string contents;
        return root_.read(fixed, &contents) ? contents : "(missing)";
    }

    // A member of the derived class is destroyed before those of HostTest, so the recorder goes
    // before the client it was given by reference.
    std::unique_ptr<Recorder> recorder_;
};

TEST_F(E2e, ComesUpOnAllFourNamesAndNamesTheDevice)
{
    root_.write(UPNP_FILE, "UPNP_ENABLED='yes'");
    start_host();

    EXPECT_TRUE(host_->has_line("info: [UPnP] Loading plugin")) << host_->output();
    // The name comes from the device-information service, asked once at
    // start without holding it: it may come after the names are owned.
    ASSERT_TRUE(test::wait_until([&] {
        return read(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName") == "'X1 - S1'";
    })) << host_->output();
    EXPECT_EQ(device_info_->calls(), std::vector<std::string>{"Get"});
    EXPECT_EQ(file(UPNP_FILE), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='X1 - S1'");
    EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "Enabled"), "true");
    // Host, plug-in and platform libraries throw nothing and are built
    // without the C++ runtime, whose pages would be the host's own.
    EXPECT_EQ(cxx_runtime_of(host_->pid()), "");
    // Enabled at start: the service is restarted once, then reloaded for the
    // name, as for any change of it. Without a network (the empty namespace)
    // no options file is written and nothing else runs.
    if (running_as_root()) {
        ASSERT_TRUE(test::wait_until([&] { return unit_calls(systemd_).size() == 2; }));
        EXPECT_EQ(unit_calls(systemd_), (std::vector<std::string>{"RestartUnit upnp.service",
                                                                  "ReloadUnit upnp.service"}));
        EXPECT_FALSE(root_.exists(OPTIONS_FILE));
    } else {
        ASSERT_TRUE(test::wait_until([&] {
            return !unit_calls(systemd_).empty() &&
                   unit_calls(systemd_).back() == "ReloadUnit upnp.service";
        }));
    }

    EXPECT_EQ(host_->terminate(), 0) << host_->output();
}

TEST_F(E2e, StartWithoutItsConfigFileFailsButTheObjectsStillServe)
{
    // Removed before the start. start_host() then finds no enabled flag in the file and does not
    // wait for a restart, which would not come.
    g_unlink(root_.at(UPNP_FILE).c_str());
    start_host();

    EXPECT_TRUE(host_->has_line("error: [UPnP] Failed to read UPnP config file"))
        << host_->output();
    EXPECT_TRUE(host_->has_line("error: [UPnP] Failed to start.")) << host_->output();
    // Without a configuration the flag reads as false, while the name below has no fallback and
    // gives an error. The three objects word that error differently, so each text is checked.
    EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "Enabled"), "false");
    EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName"),
              std::string(FAILED) + ": Failed to get 'FriendlyName' value");
    EXPECT_EQ(read(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "FriendlyName"),
              std::string(FAILED) + ": Failed to retrieve 'FriendlyName'");
    EXPECT_EQ(read(LEGACY_NAT_NAME, LEGACY_NAT_PATH, LEGACY_IFACE, "Router"),
              std::string(FAILED) + ": Internal error for fetching 'Router'");
    EXPECT_EQ(unit_calls(systemd_), std::vector<std::string>{});
    // Neither the failed start nor the reads may create the file.
    EXPECT_FALSE(root_.exists(UPNP_FILE));
}

TEST_F(E2e, PublicUpnpInterfaceValidatesStoresSignalsAndControlsTheService)
{
    start_host();
    // 64 characters are too many for a friendly name. The steps below run on one host and build on
    // each other: they start from the seeded, enabled service. Setting "Kitchen" twice, or
    // enabling what is enabled, succeeds without a signal or a unit call. For the argument of the
    // wrong type only the error name is compared.
    const std::string long_name(64, 'a');
    run({
        upnp("SetFriendlyName", str_arg("Kitchen"))
            .emits(PUBLIC_PATH, {pub("FriendlyName='Kitchen'")})
            .emits(LEGACY_PATH, {leg("FriendlyName='Kitchen'")})
            .calls({"ReloadUnit upnp.service"}),
        upnp("SetFriendlyName", str_arg("Kitchen")),
        upnp("SetFriendlyName", str_arg(long_name))
            .fails(INVALID_ARGS, "Method call failed: Invalid 'friendlyname' value"),
        upnp("SetFriendlyName", str_arg("It's"))
            .fails(INVALID_ARGS, "Method call failed: Invalid 'friendlyname' value"),
        upnp("SetFriendlyName", [] { return g_variant_new("(i)", 5); }).fails(INVALID_ARGS),
        upnp("Enable"),
        upnp("Disable")
            .emits(PUBLIC_PATH, {pub("Enabled=false")})
            .emits(LEGACY_PATH, {leg("Enabled=false")})
            .calls({"StopUnit upnp.service"}),
        // Renaming a disabled, stopped service touches no unit.
        upnp("SetFriendlyName", str_arg("Den"))
            .emits(PUBLIC_PATH, {pub("FriendlyName='Den'")})
            .emits(LEGACY_PATH, {leg("FriendlyName='Den'")}),
        upnp("Enable")
            .emits(PUBLIC_PATH, {pub("Enabled=true")})
            .emits(LEGACY_PATH, {leg("Enabled=true")})
            .calls({"RestartUnit upnp.service"}),
    });
    EXPECT_EQ(file(UPNP_FILE), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Den'");
    EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName"), "'Den'");
    EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "Enabled"), "true");
}

TEST_F(E2e, PublicNatTraversalInterfaceValidatesStoresSignalsAndControlsTheService)
{
    start_host();
    // SetPortRange stores two values, so PortRange is signalled twice, both times with the
    // complete new range, and the legacy object reports MaxPort before MinPort. Unlike a repeated
    // friendly name, a repeated range is signalled again, and while NAT traversal is enabled it
    // restarts the service again.
    const std::string range = "PortRange=(uint32 1000, uint32 2000)";
    run({
        nat("SetPortRange", range_arg(1000, 2000))
            .emits(PUBLIC_PATH, {pubnat(range), pubnat(range)})
            .emits(LEGACY_NAT_PATH, {leg("MaxPort=uint32 2000"), leg("MinPort=uint32 1000")}),
        nat("SetPortRange", range_arg(2000, 1000))
            .fails(INVALID_ARGS, "Method call failed: Invalid 'portrange' value"),
        nat("SetPortRange", range_arg(0, 10))
            .fails(INVALID_ARGS, "Method call failed: Invalid 'portrange' value"),
        nat("SetPortRange", range_arg(1, 65536))
            .fails(INVALID_ARGS, "Method call failed: Invalid 'portrange' value"),
        nat("SetRouter", str_arg("300.1.1.1"))
            .fails(INVALID_ARGS, "Method call failed: Invalid 'router' value"),
        nat("SetRouter", str_arg("192.0.2.1"))
            .emits(PUBLIC_PATH, {pubnat("Router='192.0.2.1'")})
            .emits(LEGACY_NAT_PATH, {leg("Router='192.0.2.1'")}),
        nat("Enable")
            .emits(PUBLIC_PATH, {pubnat("Enabled=true")})
            .emits(LEGACY_NAT_PATH, {leg("Enabled=true")})
            .calls({"RestartUnit upnp.service"}),
        // While enabled, one restart for the whole range.
        nat("SetPortRange", range_arg(1000, 2000))
            .emits(PUBLIC_PATH, {pubnat(range), pubnat(range)})
            .emits(LEGACY_NAT_PATH, {leg("MaxPort=uint32 2000"), leg("MinPort=uint32 1000")})
            .calls({"RestartUnit upnp.service"}),
        nat("Disable")
            .emits(PUBLIC_PATH, {pubnat("Enabled=false")})
            .emits(LEGACY_NAT_PATH, {leg("Enabled=false")})
            .calls({"RestartUnit upnp.service"}),
    });
    // The whole map is compared, so a stray or missing key fails too. The refused ranges and the
    // refused router must have left no trace here.
    EXPECT_EQ(nat_values(root_), (std::map<std::string, std::string>{{"Enabled", "no"},
                                                                     {"Active", "no"},
                                                                     {"Router", "192.0.2.1"},
                                                                     {"ExternalIPAddress", ""},
                                                                     {"MaxPort", "2000"},
                                                                     {"MinPort", "1000"}}));
    struct Read {
        const char *property;
        std::string value;
    };
    // The same state through the public interface: "no" in the file reads as false, and the two
    // port keys read as one pair.
    for (const Read &r : std::vector<Read>{{"Enabled", "false"},
                                           {"Active", "false"},
                                           {"ExternalIPAddress", "''"},
                                           {"Router", "'192.0.2.1'"},
                                           {"PortRange", "(uint32 1000, uint32 2000)"}})
        EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, r.property), r.value) << r.property;
}

TEST_F(E2e, InternalInterfaceTakesTheDaemonsNatStatus)
{
    // These steps list no units: a status report must not restart the service. Reporting the same
    // status twice is signalled once, and "1.2.3" is refused for having three parts where four are
    // needed.
    start_host();
    run({
        internal("SetActive", bool_arg(true))
            .emits(PUBLIC_PATH, {pubnat("Active=true")})
            .emits(LEGACY_NAT_PATH, {leg("Active=true")}),
        internal("SetActive", bool_arg(true)),
        internal("SetExternalIPAddress", str_arg("1.2.3"))
            .fails(INVALID_ARGS, "Invalid IPv4 address '1.2.3'"),
        internal("SetExternalIPAddress", str_arg("203.0.113.7"))
            .emits(PUBLIC_PATH, {pubnat("ExternalIPAddress='203.0.113.7'")})
            .emits(LEGACY_NAT_PATH, {leg("ExternalIPAddress='203.0.113.7'")}),
        internal("SetActive", str_arg("yes")).fails(INVALID_ARGS),
    });
    std::map<std::string, std::string> values = nat_values(root_);
    EXPECT_EQ(values["Active"], "yes");
    EXPECT_EQ(values["ExternalIPAddress"], "203.0.113.7");
    EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "Active"), "true");
}

TEST_F(E2e, LegacyUpnpObjectHoldsWritesUntilSync)
{
    start_host();
    // Neither step lists a signal, so run() also checks that a pending write stays silent.
    run({legacy_write("FriendlyName", bytes("Kitchen")), legacy_write("Enabled", boolean(false))});
    // Reads show the pending values; nothing reached the manager yet.
    EXPECT_EQ(read(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "FriendlyName"), "b'Kitchen'");
    EXPECT_EQ(read(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "Enabled"), "false");
    EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName"), "'Lobby'");
    EXPECT_EQ(file(UPNP_FILE), SEED_UPNP);

    const std::string too_long(64, 'n');
    // The order shows in the unit calls. Renaming an enabled service would reload it, so disabling
    // first leaves StopUnit as the only call, and enabling last leaves only RestartUnit. An
    // overlong name is refused at the write and never becomes pending, and the final Sync has
    // nothing to apply, so it is silent.
    run({
        // Disabling goes first, then the name.
        legacy_sync()
            .emits(LEGACY_PATH, {leg("Enabled=false"), leg("FriendlyName='Kitchen'")})
            .emits(PUBLIC_PATH, {pub("Enabled=false"), pub("FriendlyName='Kitchen'")})
            .calls({"StopUnit upnp.service"}),
        legacy_write("FriendlyName", bytes(too_long))
            .fails(INVALID_ARGS, "Friendlyname is too long: " + too_long),
        legacy_write("FriendlyName", [] { return g_variant_new_string("Den"); })
            .fails(INVALID_ARGS),
        legacy_write("FriendlyName", bytes("Den")),
        legacy_write("Enabled", boolean(true)),
        // Enabling goes last, after the name.
        legacy_sync()
            .emits(LEGACY_PATH, {leg("FriendlyName='Den'"), leg("Enabled=true")})
            .emits(PUBLIC_PATH, {pub("FriendlyName='Den'"), pub("Enabled=true")})
            .calls({"RestartUnit upnp.service"}),
        legacy_sync(),
    });
    EXPECT_EQ(file(UPNP_FILE), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Den'");
    EXPECT_EQ(read(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "FriendlyName"), "b'Den'");
}

TEST_F(E2e, LegacyNameTheManagerRefusesIsDroppedAtSync)
{
    struct Case {
        const char *what;
        std::string bytes;
    };
    start_host();
    // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte. The quote is refused
    // because the manager refuses it in the public setter too.
    for (const Case &c : std::vector<Case>{{"not UTF-8", "\xC3\x28"}, {"single quote", "It's"}}) {
        SCOPED_TRACE(c.what);
        // Both steps are expected to succeed: the write checks neither problem, and Sync does not
        // report the dropped name to its caller. The reads below show the old name back in force,
        // and only the host's log mentions the refusal.
        run({legacy_write("FriendlyName", bytes(c.bytes)), legacy_sync()});
        EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "FriendlyName"), "'Lobby'");
        EXPECT_EQ(read(LEGACY_NAME, LEGACY_PATH, LEGACY_IFACE, "FriendlyName"), "b'Lobby'");
        EXPECT_EQ(file(UPNP_FILE), SEED_UPNP);
    }
    EXPECT_TRUE(host_->has_line("warning: [UPnP] Friendlyname is invalid")) << host_->output();
}

TEST_F(E2e, LegacyNatObjectValidatesWritesAndAppliesThemInOrderAtSync)
{
    start_host();
    // Each bad value is refused at the write. 65536 is one above the highest port; -1 is reported
    // as the unsigned 32-bit value 4294967295; and the router text has 16 characters, one more
    // than the longest dotted IPv4 address.
    run({
        legacy_nat_write("MaxPort", int32(65536))
            .fails(INVALID_ARGS, "Invalid maxport number: 65536"),
        legacy_nat_write("MaxPort", int32(0)).fails(INVALID_ARGS, "Invalid maxport number: 0"),
        legacy_nat_write("MaxPort", int32(-1))
            .fails(INVALID_ARGS, "Invalid maxport number: 4294967295"),
        legacy_nat_write("MinPort", int32(0)).fails(INVALID_ARGS, "Invalid minport number: 0"),
        legacy_nat_write("Router", bytes("255.255.255.2555"))
            .fails(INVALID_ARGS, "Invalid router: 255.255.255.2555"),
        legacy_nat_write("MinPort", int32(1000)),
        legacy_nat_write("MaxPort", int32(2000)),
    });
    // Ports are written as signed integers but read back unsigned. This is the pending value; the
    // public range below is still the stored one.
    EXPECT_EQ(read(LEGACY_NAT_NAME, LEGACY_NAT_PATH, LEGACY_IFACE, "MaxPort"), "uint32 2000");
    EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, NAT_IFACE, "PortRange"),
              "(uint32 32768, uint32 65535)");

    // Traced from the stored 32768 to 65535: MinPort 1000 passes against 65535, then MaxPort 2000
    // against 1000, which gives two signals with the half-changed range between them. Next,
    // MinPort 3000 is refused against 2000, but MaxPort 4000 passes against 1000, leaving 1000 to
    // 4000. Sync succeeds all the same. Later, changing the router while disabled keeps it to one
    // restart per Sync.
    run({
        // MinPort first, each checked against the other bound then in force.
        legacy_nat_sync()
            .emits(LEGACY_NAT_PATH, {leg("MinPort=uint32 1000"), leg("MaxPort=uint32 2000")})
            .emits(PUBLIC_PATH, {pubnat("PortRange=(uint32 1000, uint32 65535)"),
                                 pubnat("PortRange=(uint32 1000, uint32 2000)")}),
        legacy_nat_write("MinPort", int32(3000)),
        legacy_nat_write("MaxPort", int32(4000)),
        legacy_nat_sync()
            .emits(LEGACY_NAT_PATH, {leg("MaxPort=uint32 4000")})
            .emits(PUBLIC_PATH, {pubnat("PortRange=(uint32 1000, uint32 4000)")}),
        // Enabling goes last...
        legacy_nat_write("Enabled", boolean(true)),
        legacy_nat_write("Router", bytes("192.0.2.1")),
        legacy_nat_sync()
            .emits(LEGACY_NAT_PATH, {leg("Router='192.0.2.1'"), leg("Enabled=true")})
            .emits(PUBLIC_PATH, {pubnat("Router='192.0.2.1'"), pubnat("Enabled=true")})
            .calls({"RestartUnit upnp.service"}),
        // ... and disabling first.
        legacy_nat_write("Enabled", boolean(false)),
        legacy_nat_write("Router", bytes("192.0.2.2")),
        legacy_nat_write("Active", boolean(true)),
        legacy_nat_sync()
            .emits(LEGACY_NAT_PATH,
                   {leg("Enabled=false"), leg("Router='192.0.2.2'"), leg("Active=true")})
            .emits(PUBLIC_PATH,
                   {pubnat("Enabled=false"), pubnat("Router='192.0.2.2'"), pubnat("Active=true")})
            .calls({"RestartUnit upnp.service"}),
    });
    // The dropped MinPort is reported only in the log; the reads below show that its pending value
    // is gone as well.
    EXPECT_TRUE(
        host_->has_line("warning: [UPnP] Minport value is greater than maxport, 3000 > 2000"))
        << host_->output();
    EXPECT_EQ(read(LEGACY_NAT_NAME, LEGACY_NAT_PATH, LEGACY_IFACE, "Router"), "b'192.0.2.2'");
    EXPECT_EQ(read(LEGACY_NAT_NAME, LEGACY_NAT_PATH, LEGACY_IFACE, "MinPort"), "uint32 1000");
    std::map<std::string, std::string> values = nat_values(root_);
    EXPECT_EQ(values["MinPort"], "1000");
    EXPECT_EQ(values["MaxPort"], "4000");
    EXPECT_EQ(values["Router"], "192.0.2.2");
    EXPECT_EQ(values["Active"], "yes");
}

TEST_F(E2e, ShutdownAppliesPendingLegacyUpnpWritesAndDropsLegacyNatOnes)
{
    start_host();
    // Both writes stay pending, as no Sync follows.
    run({legacy_write("FriendlyName", bytes("Pending")),
         legacy_nat_write("Router", bytes("192.0.2.9"))});
    EXPECT_EQ(host_->terminate(), 0) << host_->output();
    // Read only after terminate() has returned, since the name is written while the host shuts
    // down.
    EXPECT_EQ(file(UPNP_FILE), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Pending'");
    EXPECT_EQ(nat_values(root_)["Router"], "");
}

TEST_F(E2e, UnprivilegedCallerIsRefusedUnlessPolkitAllowsTheAction)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run a caller as uid 65534";
    start_host();
    const std::string address = bus_->address();
    // Two places refuse. On the public name the message reaches the plug-in, which asks polkit; on
    // the internal and legacy names the bus daemon rejects it by policy, before the host sees it.
    // The daemon adds details to its text, so this is only the beginning and is searched for, not
    // compared whole.
    const std::string denied_by_plugin = std::string(ACCESS_DENIED) + ": Operation not allowed";
    const std::string denied_by_bus = std::string(ACCESS_DENIED) + ": Rejected send message";
    struct Case {
        const char *dest;
        const char *path;
        std::string method;
        std::vector<std::string> args;
        std::string refusal;
    };
    const std::vector<Case> refused = {
        {PUBLIC_NAME, PUBLIC_PATH, "com.tesk.UPnP.SetFriendlyName", {"Nobody"}, denied_by_plugin},
        {PUBLIC_NAME, PUBLIC_PATH, "com.tesk.UPnP.Disable", {}, denied_by_plugin},
        {PUBLIC_NAME, PUBLIC_PATH, "com.tesk.UPnP.NATTraversal.Enable", {}, denied_by_plugin},
        {PUBLIC_NAME,
         PUBLIC_PATH,
         "com.tesk.UPnP.NATTraversal.SetPortRange",
         {"1000", "2000"},
         denied_by_plugin},
        {PUBLIC_NAME,
         PUBLIC_PATH,
         "com.tesk.UPnP.NATTraversal.SetRouter",
         {"192.0.2.1"},
         denied_by_plugin},
        {INTERNAL_NAME,
         INTERNAL_PATH,
         "com.tesk.UPnP.Internal.NATTraversal.SetActive",
         {"true"},
         denied_by_bus},
        {LEGACY_NAME, LEGACY_PATH, "com.tesk.Configuration.Legacy.Sync", {}, denied_by_bus},
        {LEGACY_NAME,
         LEGACY_PATH,
         "org.freedesktop.DBus.Properties.Set",
         {"com.tesk.Configuration.Legacy", "Enabled", "<false>"},
         denied_by_bus},
        {LEGACY_NAT_NAME, LEGACY_NAT_PATH, "com.tesk.Configuration.Legacy.Sync", {}, denied_by_bus},
        {LEGACY_NAT_NAME,
         LEGACY_NAT_PATH,
         "org.freedesktop.DBus.Properties.Get",
         {"com.tesk.Configuration.Legacy", "Router"},
         denied_by_bus},
    };
    // Drops the start's own calls, so that the empty list expected below proves the refused calls
    // touched no unit.
    systemd_->clear_calls();
    for (const Case &c : refused) {
        SCOPED_TRACE(c.method);
        CommandResult result = call_as_nobody(address, c.dest, c.path, c.method, c.args);
        EXPECT_NE(result.status, 0) << result.out;
        EXPECT_NE(result.err.find(c.refusal), std::string::npos) << result.err;
    }
    EXPECT_EQ(file(UPNP_FILE), SEED_UPNP);
    EXPECT_EQ(nat_values(root_)["Enabled"], "no");
    EXPECT_EQ(unit_calls(systemd_), std::vector<std::string>{});

    // Reads need no right.
    CommandResult reading =
        call_as_nobody(address, PUBLIC_NAME, PUBLIC_PATH, "org.freedesktop.DBus.Properties.Get",
                       {"com.tesk.UPnP", "FriendlyName"});
    EXPECT_EQ(reading.status, 0) << reading.err;
    // gdbus prints the reply's tuple, with the value in the variant that Properties.Get wraps it
    // in.
    EXPECT_EQ(reading.out, "(<'Lobby'>,)\n");

    // The polkit stand-in grants one action: that one goes through, no other.
    ASSERT_NO_FATAL_FAILURE(allow_only("com.tesk.upnp.setfriendlyname"));
    CommandResult rename = call_as_nobody(address, PUBLIC_NAME, PUBLIC_PATH,
                                          "com.tesk.UPnP.SetFriendlyName", {"Nobody"});
    EXPECT_EQ(rename.status, 0) << rename.err;
    EXPECT_EQ(file(UPNP_FILE), "UPNP_ENABLED='yes'\nUPNP_FRIENDLYNAME='Nobody'");
    // Disable has an action of its own, so the grant for renaming does not cover it.
    CommandResult disable =
        call_as_nobody(address, PUBLIC_NAME, PUBLIC_PATH, "com.tesk.UPnP.Disable");
    EXPECT_NE(disable.err.find(denied_by_plugin), std::string::npos) << disable.err;
    EXPECT_EQ(read(PUBLIC_NAME, PUBLIC_PATH, UPNP_IFACE, "Enabled"), "true");
}

TEST_F(E2e, FollowsTheActiveInterfacesAddress)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a network namespace of its own";
    start_host({"ip link add e2e0 type ifb", "ip link set e2e0 up",
                "ip addr add 192.0.2.10/24 dev e2e0", "ip route add default via 192.0.2.1"});
    // Set up before the host started: the address was written, the service
    // started, and then restarted by the start's own service step.
    EXPECT_EQ(file(OPTIONS_FILE), "LIBUPNPOPTIONS='-i 192.0.2.10'");
    EXPECT_EQ(unit_calls(systemd_),
              (std::vector<std::string>{"StartUnit upnp.service", "RestartUnit upnp.service"}));
    systemd_->clear_calls();

    // Joins the network namespace of the running host by its process id, so the command changes
    // the network the host watches and not the machine's.
    auto in_namespace = [&](const std::string &command) {
        std::vector<std::string> argv = {
            "nsenter", "--target", std::to_string(host_->pid()), "--net", "sh", "-c", command};
        CommandResult result = run_command(argv);
        ASSERT_EQ(result.status, 0) << command << ": " << result.err;
    };
    // The whole list must match, so the record has to be cleared before each change; a StopUnit
    // left from the previous one would keep the next comparison from ever holding.
    auto units_become = [&](const std::vector<std::string> &expected) {
        return test::wait_until([&] { return unit_calls(systemd_) == expected; }, 10000);
    };

    // The last address goes: the service is stopped, the file left alone.
    in_namespace("ip addr del 192.0.2.10/24 dev e2e0");
    EXPECT_TRUE(units_become({"StopUnit upnp.service"})) << host_->output();
    EXPECT_EQ(file(OPTIONS_FILE), "LIBUPNPOPTIONS='-i 192.0.2.10'");

    // A new address: written first, then the service started.
    systemd_->clear_calls();
    // Only the address is added back, not the default route.
    in_namespace("ip addr add 192.0.2.20/24 dev e2e0");
    EXPECT_TRUE(units_become({"StartUnit upnp.service"})) << host_->output();
    // Needs no wait of its own: the file is written before the StartUnit call that has just been
    // seen.
    EXPECT_EQ(file(OPTIONS_FILE), "LIBUPNPOPTIONS='-i 192.0.2.20'");
}

} // namespace
