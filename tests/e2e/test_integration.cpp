// The product as a device integrates it: the host's log lines under the
// journal, its command line, the introspection that clients and tools read,
// and the installed tree with each file where its reader looks for it.

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <map>
#include <set>

#include "harness.h"
#include "test_support.h"

namespace
{

using e2e::CommandResult;
using e2e::run_command;

// Takes a path relative to the build directory, without a leading slash. BUILD_ROOT must be set,
// as a null pointer cannot become a std::string.
std::string build_file(const std::string &relative)
{
    return std::string(g_getenv("BUILD_ROOT")) + "/" + relative;
}

// ---------------------------------------------------------------------------
// The journal's priorities

// The host's stderr, a file, until it has exited: JOURNAL_STREAM names that
// file's device and inode when matching. A host still running once the
// stand-in plug-in has logged its last line is stopped with SIGTERM.
std::string host_log(bool matching, const std::string &plugin)
{
    g_autofree gchar *dir = g_dir_make_tmp("upnp-journal-XXXXXX", nullptr);
    std::string log = std::string(dir) + "/stderr";
    // The file has to exist before the host starts, so that its device and inode can be written
    // into the host's environment. Opening it again by path for stderr keeps the same inode.
    g_file_set_contents(log.c_str(), "", 0, nullptr);
    struct stat st = {};
    EXPECT_EQ(stat(log.c_str(), &st), 0);
    // For device 2049 and inode 131 a matching stream is "2049:131" and the other one "2049:132":
    // the same device, so the host has to compare the inode as well to tell them apart.
    std::string stream =
        std::to_string(st.st_dev) + ":" + std::to_string(matching ? st.st_ino : st.st_ino + 1);

    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    // The launcher starts from the environment of the test process; TRUE replaces a JOURNAL_STREAM
    // that was inherited from there.
    g_subprocess_launcher_setenv(launcher, "JOURNAL_STREAM", stream.c_str(), TRUE);
    // An inherited socket would let this host report its state to whatever service manager runs
    // the tests.
    g_subprocess_launcher_unsetenv(launcher, "NOTIFY_SOCKET");
    g_subprocess_launcher_set_stderr_file_path(launcher, log.c_str());
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) host = g_subprocess_launcher_spawn(
        launcher, &error, e2e::host_binary().c_str(), plugin.c_str(), nullptr);
    // The ASSERT macros return without a value and so cannot be used in a function that returns a
    // string. The failure is recorded here and the block below is skipped; error is set whenever
    // host is null.
    EXPECT_NE(host, nullptr) << error->message;
    std::string text;
    if (host != nullptr) {
        bool done = false;
        // The callback runs from the main context, so done changes only while that is being
        // iterated. It writes to a local of this block, which is why the exit is waited for before
        // the block ends.
        g_subprocess_wait_async(
            host, nullptr,
            [](GObject *, GAsyncResult *, gpointer flag) { *static_cast<bool *>(flag) = true; },
            &done);
        EXPECT_TRUE(test::wait_until([&] {
            text = test::read_file(log);
            return done || text.find("a structured line\n") != std::string::npos;
        })) << text;
        // GSubprocess sends nothing to a process that has already ended, so this needs no test of
        // done first.
        g_subprocess_send_signal(host, SIGTERM);
        EXPECT_TRUE(test::wait_until([&] { return done; }, 10000));
        // The log is read once more after the exit, because lines such as dbus_teardown are
        // written after the signal.
        text = test::read_file(log);
    }
    test::remove_tree(dir);
    return text;
}

TEST(Integration, LinesCarryTheirSyslogPriorityOnlyWhenStderrIsTheJournal)
{
    struct Case {
        const char *name;
        bool matching;
        std::string plugin;
        // Each entry is looked for at the start of a log line and may leave off the line's end, as
        // the "cannot load" entry does before the loader's own text.
        std::vector<std::string> lines;
    };
    // The stand-in logs one line at every level.
    const std::string fake = build_file("tests/e2e/libfake-plugin.so");
    const std::string missing = "/nonexistent/libnothing.so";
    // The number in angle brackets is the syslog priority: 3 for an error, 4 for a warning, 5 for
    // a notice and 6 for information. GLib's message level comes out as 5, which the dbus_teardown
    // line shows.
    const std::vector<Case> cases = {
        {"the journal's stream",
         true,
         fake,
         {"<3>[UPnP] an error line, 42%", "<4>[UPnP] a warning line", "<6>[UPnP] an info line",
          "<4>FakeDomain: a line with a domain", "<4>a structured line", "<5>fake: dbus_teardown"}},
        {"the journal's stream, no plug-in",
         true,
         missing,
         {"<3>plugin-host: cannot load " + missing + ": "}},
        // stderr redirected since systemd set JOURNAL_STREAM: the plain format.
        {"another stream",
         false,
         fake,
         {"error: [UPnP] an error line, 42%", "warning: [UPnP] a warning line",
          "info: [UPnP] an info line"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The newline put in front lets the search for "\n" plus the text find the very first line
        // of the log too.
        std::string text = "\n" + host_log(c.matching, c.plugin);
        for (const auto &line : c.lines)
            EXPECT_NE(text.find("\n" + line), std::string::npos) << line << "\n" << text;
    }
}

TEST(Integration, HostPrintsUsageAndVersionWithoutLoadingAPlugin)
{
    struct Case {
        std::string argument;
        int status;
        std::string out_prefix;
        std::string err_prefix;
    };
    // Help that was asked for goes to stdout with status 0. An unknown option is a mistake, so the
    // same usage text goes to stderr with status 2.
    const std::vector<Case> cases = {
        {"--help", 0, "usage: ", ""},
        {"-h", 0, "usage: ", ""},
        {"--version", 0, "plugin-host ", ""},
        {"--verbose", 2, "", "usage: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argument);
        CommandResult r = run_command({e2e::host_binary(), c.argument});
        EXPECT_EQ(r.status, c.status) << r.err;
        // An empty prefix matches any text at position 0, so a row with an empty out_prefix leaves
        // stdout unchecked. For stderr the extra comparison below closes that gap.
        EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out;
        EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
        if (c.err_prefix.empty()) {
            EXPECT_EQ(r.err, "");
        }
        // Shows that the argument was not taken for the path of a plug-in, which would have ended
        // in a loader error.
        EXPECT_EQ(r.err.find("cannot load"), std::string::npos) << r.err;
    }
}

// ---------------------------------------------------------------------------
// Introspection

const char DOC[] = "org.gtk.GDBus.DocString";
// D-Bus treats a property without this annotation as if it said "true". The test wants the value
// written out, so a property that merely relies on the default is missing from got and fails.
const char EMITS[] = "org.freedesktop.DBus.Property.EmitsChangedSignal";
const char DEPRECATED[] = "org.freedesktop.DBus.Deprecated";

TEST(Integration, IntrospectionSaysHowEachPropertySignalsAndDocumentsEveryMember)
{
    test::BusOptions options;
    options.policy_files = {e2e::source_file("data/com.tesk.UPnP.conf")};
    test::PrivateBus bus(options);
    ASSERT_TRUE(bus.ok()) << bus.error();
    // The mocked service manager is started and prepared before the host, so it is already on the
    // bus when the plug-in comes up.
    test::DbusMock *systemd = bus.start_template("systemd");
    ASSERT_NE(systemd, nullptr) << bus.error();
    ASSERT_TRUE(e2e::prepare_service_manager(systemd)) << systemd->last_error();
    test::SandboxRoot root;
    // The sample settings are put under the scratch root that the host is given, which keeps the
    // result independent of the settings on the machine.
    root.write("/etc/upnp/upnp", test::read_file(e2e::source_file("data/upnp")));
    root.write("/etc/upnp/nat_traversal", test::read_file(e2e::source_file("data/nat_traversal")));
    e2e::HostProcess::Options host_options;
    host_options.root = root.path();
    host_options.bus_address = bus.address();
    e2e::HostProcess host(host_options);
    ASSERT_TRUE(host.spawned()) << host.spawn_error();
    e2e::Client client(bus.address());
    // All four objects are queried below, so each name must have an owner before the first call.
    ASSERT_TRUE(client.wait_for_names(
        {e2e::PUBLIC_NAME, e2e::INTERNAL_NAME, e2e::LEGACY_NAME, e2e::LEGACY_NAT_NAME}, 30000))
        << host.output();

    // "path interface member" -> annotation -> value, for what the objects serve.
    std::map<std::string, std::map<std::string, std::string>> got;
    std::vector<std::string> undocumented;
    // Records one interface or member. A missing and an empty description count alike. The lookup
    // accepts a null annotation array, which is what an element without annotations may have.
    auto note = [&](const std::string &where, GDBusAnnotationInfo **annotations) {
        const gchar *doc = g_dbus_annotation_info_lookup(annotations, DOC);
        if (doc == nullptr || doc[0] == '\0')
            undocumented.push_back(where);
        for (const char *name : {EMITS, DEPRECATED}) {
            const gchar *value = g_dbus_annotation_info_lookup(annotations, name);
            // An entry in got is made only when one of the two annotations is present. Plain
            // methods and interfaces thus leave no trace, and the map can be compared as a whole.
            if (value != nullptr)
                got[where][name] = value;
        }
    };
    const std::vector<std::pair<const char *, const char *>> objects = {
        {e2e::PUBLIC_NAME, e2e::PUBLIC_PATH},
        {e2e::INTERNAL_NAME, e2e::INTERNAL_PATH},
        {e2e::LEGACY_NAME, e2e::LEGACY_PATH},
        {e2e::LEGACY_NAT_NAME, e2e::LEGACY_NAT_PATH}};
    for (const auto &[name, path] : objects) {
        e2e::Reply reply =
            client.call(name, path, "org.freedesktop.DBus.Introspectable", "Introspect");
        ASSERT_TRUE(reply.ok) << reply.describe();
        const gchar *xml = nullptr;
        // "&s" lends a pointer into the reply's body, so reply has to stay alive as long as xml is
        // used.
        g_variant_get(reply.body.get(), "(&s)", &xml);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(xml, &error);
        ASSERT_NE(node, nullptr) << error->message;
        // GDBus ends these arrays with a null entry, and an array may itself be null when the node
        // has none; the same double test guards methods and properties.
        for (GDBusInterfaceInfo **i = node->interfaces; i != nullptr && *i != nullptr; i++) {
            std::string iface = std::string(path) + " " + (*i)->name;
            // The standard interfaces, such as Properties and Peer, are not the plug-in's own, so
            // its documentation rules do not apply to them.
            if (g_str_has_prefix((*i)->name, "org.freedesktop.DBus."))
                continue;
            note(iface, (*i)->annotations);
            for (GDBusMethodInfo **m = (*i)->methods; m != nullptr && *m != nullptr; m++)
                note(iface + " " + (*m)->name, (*m)->annotations);
            for (GDBusPropertyInfo **p = (*i)->properties; p != nullptr && *p != nullptr; p++)
                note(iface + " " + (*p)->name, (*p)->annotations);
        }
    }
    // Comparing with an empty list, rather than testing its size, makes a failure print the names
    // of the undocumented members.
    EXPECT_EQ(undocumented, std::vector<std::string>{});

    // Public properties signal every change, those the daemon reports through
    // the internal object included; a legacy write changes what Get returns
    // with no signal until Sync, so no legacy property promises one.
    const std::string pub = std::string(e2e::PUBLIC_PATH) + " " + e2e::UPNP_IFACE + " ";
    const std::string nat = std::string(e2e::PUBLIC_PATH) + " " + e2e::NAT_IFACE + " ";
    // Unlike pub and nat this has no trailing space: the bare key stands for the interface itself,
    // which carries the Deprecated mark, and the property keys below add a space and the name.
    const std::string leg = std::string(e2e::LEGACY_PATH) + " " + e2e::LEGACY_IFACE;
    const std::string legnat = std::string(e2e::LEGACY_NAT_PATH) + " " + e2e::LEGACY_IFACE;
    const std::map<std::string, std::map<std::string, std::string>> expected = {
        {pub + "Enabled", {{EMITS, "true"}}},
        {pub + "FriendlyName", {{EMITS, "true"}}},
        {nat + "Enabled", {{EMITS, "true"}}},
        {nat + "Active", {{EMITS, "true"}}},
        {nat + "ExternalIPAddress", {{EMITS, "true"}}},
        {nat + "Router", {{EMITS, "true"}}},
        {nat + "PortRange", {{EMITS, "true"}}},
        {leg, {{DEPRECATED, "true"}}},
        {leg + " FriendlyName", {{EMITS, "false"}}},
        {leg + " Enabled", {{EMITS, "false"}}},
        {legnat, {{DEPRECATED, "true"}}},
        {legnat + " Router", {{EMITS, "false"}}},
        {legnat + " Enabled", {{EMITS, "false"}}},
        {legnat + " Active", {{EMITS, "false"}}},
        {legnat + " ExternalIPAddress", {{EMITS, "false"}}},
        {legnat + " MaxPort", {{EMITS, "false"}}},
        {legnat + " MinPort", {{EMITS, "false"}}},
    };
    // The maps must be equal in both directions, so a newly added property that signals or is
    // deprecated needs a row above.
    EXPECT_EQ(got, expected);
    EXPECT_EQ(host.terminate(), 0) << host.output();
}

// ---------------------------------------------------------------------------
// The installed tree

// One `meson install` of this build into a scratch DESTDIR per test program,
// removed when the program ends.
struct ScratchDir {
    std::string path;
    // An empty path means that no directory was made, so there is nothing to remove.
    ~ScratchDir()
    {
        if (!path.empty())
            test::remove_tree(path);
    }
};

// The first call installs and later ones return the same path. The tests share this tree, so what
// one writes there, as the first-boot test does under etc/upnp, is still present for the next.
const std::string &installed_tree()
{
    static ScratchDir dir;
    if (!dir.path.empty())
        return dir.path;
    g_autofree gchar *made = g_dir_make_tmp("upnp-install-XXXXXX", nullptr);
    // The path is stored before the install runs. A failed install is therefore still cleaned up
    // at the end, and is not tried again by the next test.
    dir.path = made;
    // With --no-rebuild the files go in as they were last built. The destdir is put in front of
    // each absolute install path, so tests find a file at dest plus its final path.
    CommandResult r = run_command({"meson", "install", "-C", g_getenv("BUILD_ROOT"), "--no-rebuild",
                                   "--quiet", "--destdir", dir.path},
                                  {}, 120000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return dir.path;
}

// Gives an empty string both when pkg-config fails and when the package does not define the
// variable, so a caller that builds paths from it should check for that.
std::string pkg_variable(const std::string &package, const std::string &variable)
{
    CommandResult r = run_command({"pkg-config", "--variable=" + variable, package});
    std::string value = r.status == 0 ? r.out : "";
    while (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

// The value of the first "Key=" line of a unit or desktop-style file.
std::string ini_value(const std::string &text, const std::string &key)
{
    // The leading newline ties the key to the start of a line, so looking for "Start" does not hit
    // "ExecStart=". It also means that the key has to follow an earlier line.
    size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos)
        return "";
    // Skips the newline, the key and the equals sign. In "[Unit]\nAlias=a\n" the match is at 6,
    // and 5 + 2 more gives 13, the index of "a".
    at += key.size() + 2;
    // On a last line without a newline find returns npos; the count is then huge and substr stops
    // at the end of the text.
    return text.substr(at, text.find('\n', at) - at);
}

TEST(Integration, InstallPutsEachFileWhereItsReaderLooks)
{
    const std::string dest = installed_tree();
    const std::string dbus_data = pkg_variable("dbus-1", "datadir");
    const std::string unit_dir = pkg_variable("systemd", "systemdsystemunitdir");
    const std::string tmpfiles_dir = pkg_variable("systemd", "tmpfilesdir");
    // An empty directory would still give a path that looks usable, directly below dest, and the
    // checks after it would fail for a misleading reason.
    ASSERT_FALSE(dbus_data.empty() || unit_dir.empty() || tmpfiles_dir.empty());
    const std::string unit_file = dest + unit_dir + "/upnp-plugin-host.service";
    const std::string tmpfiles = dest + tmpfiles_dir + "/upnp-plugin.conf";
    for (const std::string &file :
         {unit_file, tmpfiles, dest + dbus_data + "/dbus-1/system.d/com.tesk.UPnP.conf",
          dest + pkg_variable("dbus-1", "system_bus_services_dir") + "/com.tesk.UPnP.service",
          dest + "/usr/share/polkit-1/actions/com.tesk.upnp.policy"})
        EXPECT_TRUE(g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) << file;

    // The unit runs what was installed, and is no more exposed than before.
    bool ok = false;
    std::string unit = test::read_file(unit_file, &ok);
    ASSERT_TRUE(ok) << unit_file;
    g_auto(GStrv) exec = g_strsplit(ini_value(unit, "ExecStart").c_str(), " ", -1);
    // Exactly the host and the plug-in: exec[0] and exec[1] are used below, and an option added to
    // the command would shift them.
    ASSERT_EQ(g_strv_length(exec), 2u) << unit;
    // The unit holds final paths, without the scratch directory, so dest is put in front to reach
    // the installed file.
    EXPECT_TRUE(g_file_test((dest + exec[0]).c_str(), G_FILE_TEST_IS_EXECUTABLE)) << exec[0];
    EXPECT_NE(std::string(exec[0]).find("/libexec"), std::string::npos) << exec[0];
    EXPECT_TRUE(g_file_test((dest + exec[1]).c_str(), G_FILE_TEST_IS_REGULAR)) << exec[1];
    // The unit file is examined on disk, without asking a running manager. An exposure above the
    // threshold gives a nonzero status, so loosening the unit's sandboxing fails here.
    CommandResult security =
        run_command({"systemd-analyze", "security", "--offline=yes", "--threshold=18", unit_file});
    EXPECT_EQ(security.status, 0) << security.out << security.err;

    // The plug-in carries its platform libraries: nothing else is installed
    // as a library, and it exports its entry point alone.
    CommandResult libraries = run_command({"find", dest, "-name", "lib*.so*"});
    // Equality with a single line means one match, and that it is the very library the unit loads.
    EXPECT_EQ(libraries.out, dest + exec[1] + "\n");
    CommandResult symbols = run_command({"nm", "-D", "--defined-only", dest + exec[1]});
    ASSERT_EQ(symbols.status, 0) << symbols.err;
    // Cuts the address off a line such as "00001139 T create_plugin". A second symbol would remain
    // in the rest and fail the comparison. With no symbols at all find gives npos, npos + 1 is 0,
    // and the empty text fails as well.
    EXPECT_EQ(symbols.out.substr(symbols.out.find(' ') + 1), "T create_plugin\n") << symbols.out;

    // The command-line client, its man page and its completion, each where
    // the shell, man and bash-completion look for them; the daemon's page.
    for (const char *path : {"*/bin/upnpctl", "*/man/man1/upnpctl.1*",
                             "*/bash-completion/completions/upnpctl", "*/man/man8/upnpd.8*"}) {
        // find exits with 0 even when nothing matches, so the output is what counts. The star
        // after the man pages' section number lets a compressed page match.
        CommandResult found = run_command({"find", dest, "-path", path, "-type", "f"});
        EXPECT_NE(found.out, "") << path << " is not installed";
    }
}

// Both variants link the same core whole; the version script alone keeps the
// rest of it out of their dynamic symbol tables.
TEST(Integration, BothPluginVariantsExportTheEntryPointAlone)
{
    for (const char *library : {"src/libupnp-plugin.so", "src/libupnp-plugin-sandbox.so"}) {
        SCOPED_TRACE(library);
        // Taken from the build directory, since the install test allows just one library in the
        // installed tree.
        CommandResult symbols = run_command({"nm", "-D", "--defined-only", build_file(library)});
        ASSERT_EQ(symbols.status, 0) << symbols.err;
        EXPECT_EQ(symbols.out.substr(symbols.out.find(' ') + 1), "T create_plugin\n")
            << symbols.out;
    }
}

TEST(Integration, FirstBootCopiesTheSamplesAndLeavesExistingSettingsAlone)
{
    if (!e2e::running_as_root())
        GTEST_SKIP() << "systemd-tmpfiles sets the copies' owner: needs root";
    const std::string dest = installed_tree();
    const std::string tmpfiles =
        dest + pkg_variable("systemd", "tmpfilesdir") + "/upnp-plugin.conf";
    // Used twice: on a tree without settings, and again once an operator's file is in place.
    // --root makes the paths inside the configuration refer to the scratch tree rather than to the
    // machine.
    auto apply = [&] {
        CommandResult r = run_command({"systemd-tmpfiles", "--root=" + dest, "--create", tmpfiles});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    };
    apply();
    // upnpd's services file is read by the daemon's own user.
    for (const char *name : {"upnp", "nat_traversal", "upnpd.conf"}) {
        SCOPED_TRACE(name);
        std::string copy = dest + "/etc/upnp/" + name;
        struct stat st = {};
        ASSERT_EQ(stat(copy.c_str(), &st), 0) << copy;
        // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
        // Only upnpd.conf is readable by everyone; the two settings files stop at the group.
        EXPECT_EQ(st.st_mode & 07777, g_str_equal(name, "upnpd.conf") ? 0644u : 0640u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(test::read_file(copy),
                  test::read_file(e2e::source_file(std::string("data/") + name)));
    }
    // Settings already there, with a mode of the operator's, stay as they are.
    const std::string settings = dest + "/etc/upnp/upnp";
    // Both the text and the mode set next differ from what the first run left, so either a fresh
    // copy or a mere reset of the mode would be noticed.
    ASSERT_TRUE(g_file_set_contents(settings.c_str(), "UPNP_ENABLED='no'", -1, nullptr));
    // This has to follow the write, because g_file_set_contents puts a new file in place of the
    // old one and the mode would be lost.
    ASSERT_EQ(chmod(settings.c_str(), 0600), 0);
    apply();
    struct stat st = {};
    ASSERT_EQ(stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test::read_file(settings), "UPNP_ENABLED='no'");
}

TEST(Integration, BusListsTheInstalledActivatableNames)
{
    const std::string dest = installed_tree();
    const std::string services = dest + pkg_variable("dbus-1", "system_bus_services_dir");
    // A bus of its own reading the installed activation files.
    test::BusOptions options;
    options.service_dirs = {services};
    test::PrivateBus bus(options);
    ASSERT_TRUE(bus.ok()) << bus.error();
    e2e::Client client(bus.address());
    ASSERT_NE(client.connection(), nullptr) << client.error();
    e2e::Reply reply = client.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "ListActivatableNames");
    ASSERT_TRUE(reply.ok) << reply.describe();
    // "^a&s" allocates the array alone and borrows the strings from the reply. Freeing the array
    // is therefore enough, and reply must outlive names.
    g_autofree const gchar **names = nullptr;
    g_variant_get(reply.body.get(), "(^a&s)", &names);
    std::set<std::string> listed(names, names + g_strv_length(const_cast<gchar **>(names)));
    // The bus lists its own name as well, so the test asks for membership and not for an equal
    // set.
    for (const char *name :
         {e2e::PUBLIC_NAME, e2e::INTERNAL_NAME, e2e::LEGACY_NAME, e2e::LEGACY_NAT_NAME})
        EXPECT_EQ(listed.count(name), 1u) << name;

    // Each names the unit's alias, which the unit declares.
    bool ok = false;
    std::string file = test::read_file(services + "/com.tesk.UPnP.service", &ok);
    ASSERT_TRUE(ok);
    std::string unit = test::read_file(dest + pkg_variable("systemd", "systemdsystemunitdir") +
                                       "/upnp-plugin-host.service");
    // For an activation file with SystemdService the bus asks systemd to start the unit of that
    // name. If the unit did not declare the same alias, the request would find no unit.
    EXPECT_EQ(ini_value(unit, "Alias"), ini_value(file, "SystemdService")) << file << unit;
}

} // namespace
