#include "manager_fixture.h"

#include "fake_dbus_common.h"
#include "upnp_manager.h"

namespace mtest
{

const char UPNP_CONFIG[] = "UPNP_ENABLED='no'\nUPNP_FRIENDLYNAME='Living Room'";
const char NAT_CONFIG[] = "[Network.UPnP.NATTraversal]\n"
                          "Enabled=yes\n"
                          "Active=no\n"
                          "Router=192.168.1.1\n"
                          "ExternalIPAddress=\n"
                          "MaxPort=65535\n"
                          "MinPort=32768\n";
const char UPNP_PATH[] = "/etc/upnp/upnp";
const char NAT_PATH[] = "/etc/upnp/nat_traversal";
const char OPTIONS_PATH[] = "/run/libupnp/libupnp.options";
const char MARKER[] = "# untouched";

std::vector<Note> upnp_notes;
std::vector<Note> nat_notes;

namespace
{

// Runs inside the callback, so the call count and port range are those of that moment, not of the
// end of the test.
Note make_note(GList *changed)
{
    Note note;
    for (GList *l = changed; l != NULL; l = l->next)
        note.ids.push_back(GPOINTER_TO_INT(l->data));
    note.service_calls_before = fake_tavrel::control().calls.size();
    upnp_manager_nat_get_portrange(&note.min_port, &note.max_port);
    return note;
}

// Not reset between tests, so each probe in the process asks for a new name ("Probe 1", "Probe 2")
// and is a real change.
int probe_counter = 0;

} // namespace

void record_upnp(GList *changed)
{
    upnp_notes.push_back(make_note(changed));
}

void record_nat(GList *changed)
{
    nat_notes.push_back(make_note(changed));
}

std::vector<std::vector<int>> ids_of(const std::vector<Note> &notes)
{
    std::vector<std::vector<int>> out;
    for (const Note &note : notes)
        out.push_back(note.ids);
    return out;
}

void ManagerTest::SetUp()
{
    fake_tavrel::reset();
    fake_pelo::reset();
    fake_dbus::reset();
    // The module keeps its belief about the service across teardown; one run
    // with UPnP disabled and no network brings it to "stopped".
    seed(UPNP_CONFIG, NAT_CONFIG);
    ASSERT_TRUE(upnp_manager_init());
    fake_tavrel::settle();
    upnp_manager_teardown();
    ASSERT_TRUE(fake_pelo::balanced());

    fake_tavrel::reset();
    fake_pelo::reset();
    fake_tavrel::control().snapshot_path = root.at(OPTIONS_PATH);
    seed(UPNP_CONFIG, NAT_CONFIG);
    root.write(OPTIONS_PATH, MARKER);
    forget();
}

void ManagerTest::TearDown()
{
    // Jobs a test left held end now, so teardown finds nothing to wait for.
    fake_tavrel::control().hold = false;
    // Ending one job can let the next queued one out, so this repeats until complete() finds none.
    while (fake_tavrel::complete()) {
    }
    fake_tavrel::settle();
    upnp_manager_teardown();
    EXPECT_TRUE(fake_pelo::balanced());
    EXPECT_EQ(fake_pelo::control().bad_unsubscribes, 0);
    EXPECT_TRUE(fake_pelo::control().subscriptions.empty());
}

void ManagerTest::seed(const std::string &upnp, const std::string &nat)
{
    root.write(UPNP_PATH, upnp);
    root.write(NAT_PATH, nat);
}

void ManagerTest::start()
{
    ASSERT_TRUE(upnp_manager_init()) << logs.dump();
    fake_tavrel::settle();
    forget();
}

// Scripted failures drive the two flags apart. A failed start gives enabled but stopped; a good
// start followed by a failed stop gives disabled but running.
void ManagerTest::reach(bool running, bool enabled)
{
    fake_tavrel::Control &t = fake_tavrel::control();
    if (running || enabled) {
        if (!running)
            t.script.push_back(fake_tavrel::failure("scripted"));
        upnp_manager_set_enabled(TRUE);
        fake_tavrel::settle();
    }
    if (running && !enabled) {
        t.script.push_back(fake_tavrel::failure("scripted"));
        upnp_manager_set_enabled(FALSE);
        fake_tavrel::settle();
    }
    // A scripted result left over would be taken by a later call and decide the outcome of the
    // test proper.
    ASSERT_TRUE(t.script.empty());
    ASSERT_EQ(upnp_manager_get_enabled(), enabled ? TRUE : FALSE);
    forget();
}

void ManagerTest::start_at(bool running, bool enabled)
{
    start();
    reach(running, enabled);
}

// Not a neutral read: it changes the friendly name and may start or stop the service, so check the
// recorded actions before calling it.
bool ManagerTest::probe_running()
{
    EXPECT_TRUE(fake_tavrel::control().script.empty());
    gboolean enabled = upnp_manager_get_enabled();
    size_t before = fake_tavrel::control().calls.size();
    std::string name = "Probe " + std::to_string(++probe_counter);
    EXPECT_TRUE(upnp_manager_set_friendlyname(name.c_str()));
    fake_tavrel::settle();
    std::vector<std::string> actions = fake_tavrel::actions();
    // Drops what was recorded earlier: with three calls before the probe, the first three actions
    // go and only its own remain.
    actions.erase(actions.begin(), actions.begin() + before);
    if (enabled) {
        EXPECT_EQ(actions.size(), 1u);
        return !actions.empty() && actions[0] == "reload";
    }
    EXPECT_LE(actions.size(), 1u);
    return !actions.empty() && actions[0] == "stop";
}

void ManagerTest::forget()
{
    fake_tavrel::control().calls.clear();
    upnp_notes.clear();
    nat_notes.clear();
    logs.clear();
}

std::string ManagerTest::read(const std::string &fixed)
{
    std::string contents;
    if (!root.read(fixed, &contents))
        return "<missing>";
    return contents;
}

std::string ManagerTest::nat_value(const char *key)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_file(file, root.at(NAT_PATH).c_str(), G_KEY_FILE_NONE, NULL))
        return "<unreadable>";
    g_autofree gchar *value = g_key_file_get_value(file, "Network.UPnP.NATTraversal", key, NULL);
    // The returned string is built before value is freed at the end of the scope.
    return value != NULL ? value : "<absent>";
}

size_t error_lines(const test::LogCapture &logs)
{
    size_t n = 0;
    for (const auto &line : logs.lines()) {
        if (line.level == UPNP_LOG_LEVEL_ERROR)
            n++;
    }
    return n;
}

} // namespace mtest
