// The files installed beside the plug-in: the polkit actions valid against
// their DTD (polkit drops a malformed file without a word) and covering every
// action the plug-in asks about, the bus policy accepted by dbus-daemon with
// no permissive rule, the unit filled in and the sample settings in the
// formats the plug-in reads.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "harness.h"
#include "test_support.h"

namespace
{

using e2e::source_file;

// The copy that polkit installs on the system, so the machine running the tests needs it at this
// path.
const char *const POLKIT_DTD = "/usr/share/polkit-1/policyconfig-1.dtd";

void expect_valid(const std::string &file, const std::string &dtd)
{
    // With --dtdvalid the file is checked against the given DTD whatever its own DOCTYPE says, and
    // a violation gives a nonzero status.
    e2e::CommandResult result = e2e::run_command({"xmllint", "--noout", "--dtdvalid", dtd, file});
    EXPECT_EQ(result.status, 0) << file << ":\n" << result.err;
}

// A tiny element walker over GMarkup: the path of open elements, their
// attributes, and the text of leaf elements.
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
};

struct Walk {
    // The outermost element comes first and the innermost last, so back() is the current element
    // and the one before it is its parent.
    std::vector<Element> stack;
    std::function<void(const Walk &)> on_open;
    // Also called for the white space between elements, so a handler has to look at the stack
    // before it uses the text. Either handler may be left unset.
    std::function<void(const Walk &, const std::string &)> on_text;
};

// Returns false if the file cannot be read or is not well formed. Handlers may already have run
// for the part before an error, so what they collected counts only after true.
bool walk_file(const std::string &path, Walk *walk)
{
    // These lambdas capture nothing, which lets them serve as C function pointers; the Walk
    // reaches them through the data argument instead.
    static const GMarkupParser parser = {
        [](GMarkupParseContext *, const gchar *name, const gchar **names, const gchar **values,
           gpointer data, GError **) {
            auto *w = static_cast<Walk *>(data);
            Element element{name, {}};
            // names and values are parallel arrays, and the null at the end of names ends both.
            for (int i = 0; names[i] != nullptr; i++)
                element.attributes[names[i]] = values[i];
            // Pushed before on_open is called, so that the handler finds the new element at back()
            // with its attributes filled in.
            w->stack.push_back(element);
            if (w->on_open)
                w->on_open(*w);
        },
        [](GMarkupParseContext *, const gchar *, gpointer data, GError **) {
            // GMarkup refuses a closing tag that does not match before it calls this, and calls it
            // for self-closing elements too, so each pop has its push.
            static_cast<Walk *>(data)->stack.pop_back();
        },
        [](GMarkupParseContext *, const gchar *text, gsize len, gpointer data, GError **) {
            auto *w = static_cast<Walk *>(data);
            // GMarkup's text is not sure to end in a NUL, so the string is built from the length.
            if (w->on_text && !w->stack.empty())
                w->on_text(*w, std::string(text, len));
        },
        nullptr,
        nullptr,
    };
    bool ok = false;
    std::string text = test::read_file(path, &ok);
    if (!ok)
        return false;
    g_autoptr(GMarkupParseContext) context =
        g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, walk, nullptr);
    // The first call accepts a text that stops while elements are still open; the second one
    // reports it.
    return g_markup_parse_context_parse(context, text.data(), (gssize)text.size(), nullptr) &&
           g_markup_parse_context_end_parse(context, nullptr);
}

TEST(Policy, PolkitActionsAreValidAndCoverEveryCheckTheObjectsMake)
{
    const std::string file = source_file("data/com.tesk.upnp.policy");
    expect_valid(file, POLKIT_DTD);

    // interface (or bus name) "." method (or Set + property), as the objects ask.
    const std::vector<std::string> asked = {
        "com.tesk.UPnP.Enable",
        "com.tesk.UPnP.Disable",
        "com.tesk.UPnP.SetFriendlyName",
        "com.tesk.UPnP.NATTraversal.Enable",
        "com.tesk.UPnP.NATTraversal.Disable",
        "com.tesk.UPnP.NATTraversal.SetRouter",
        "com.tesk.UPnP.NATTraversal.SetPortRange",
        "com.tesk.UPnP.Internal.NATTraversal.SetActive",
        "com.tesk.UPnP.Internal.NATTraversal.SetExternalIPAddress",
        "com.tesk.UPnP.Legacy.SetFriendlyName",
        "com.tesk.UPnP.Legacy.SetEnabled",
        "com.tesk.UPnP.Legacy.Sync",
        "com.tesk.UPnP.NATTraversal.Legacy.SetEnabled",
        "com.tesk.UPnP.NATTraversal.Legacy.SetActive",
        "com.tesk.UPnP.NATTraversal.Legacy.SetRouter",
        "com.tesk.UPnP.NATTraversal.Legacy.SetExternalIPAddress",
        "com.tesk.UPnP.NATTraversal.Legacy.SetMaxPort",
        "com.tesk.UPnP.NATTraversal.Legacy.SetMinPort",
        "com.tesk.UPnP.NATTraversal.Legacy.Sync",
    };
    std::set<std::string> expected;
    for (const auto &action : asked) {
        // Polkit action ids may not contain capitals, so "com.tesk.UPnP.Legacy.Sync" is declared
        // as "com.tesk.upnp.legacy.sync".
        g_autofree gchar *lower = g_ascii_strdown(action.c_str(), -1);
        expected.insert(lower);
    }

    std::set<std::string> declared;
    std::map<std::string, std::string> defaults; // "id/allow_any" -> value
    Walk walk;
    walk.on_open = [&](const Walk &w) {
        if (w.stack.back().name == "action")
            declared.insert(w.stack.back().attributes.at("id"));
    };
    walk.on_text = [&](const Walk &w, const std::string &text) {
        size_t depth = w.stack.size();
        // For allow_any the stack is policyconfig, action, defaults, allow_any: depth is 4, index
        // 2 is defaults and index 1 the action that has the id. Testing for 3 first keeps depth -
        // 3 from wrapping below zero.
        if (depth >= 3 && w.stack[depth - 2].name == "defaults")
            defaults[w.stack[depth - 3].attributes.at("id") + "/" + w.stack.back().name] = text;
    };
    ASSERT_TRUE(walk_file(file, &walk));
    // Equal sets mean that an action nobody asks for fails just as a missing one does.
    EXPECT_EQ(declared, expected);

    for (const auto &id : declared) {
        // Indexing the map yields an empty string for an absent element, so leaving out one of the
        // three fails as well.
        for (const char *which : {"allow_any", "allow_inactive", "allow_active"})
            EXPECT_EQ(defaults[id + "/" + which], "auth_admin") << id << " " << which;
    }
}

TEST(Policy, BusPolicyIsValidAndGrantsNothingBeyondThePublicObject)
{
    const std::string file = source_file("data/com.tesk.UPnP.conf");
    std::set<std::string> owned_by_root;
    std::set<std::string> granted;        // to everyone: "destination interface member type"
    std::set<std::string> daemon_granted; // to the UPnP daemon's user
    std::vector<std::string> problems;
    Walk walk;
    walk.on_open = [&](const Walk &w) {
        // Looks only at rules directly inside a policy element, which sit at depth three or more.
        if (w.stack.size() < 3 || w.stack[w.stack.size() - 2].name != "policy")
            return;
        const auto &policy = w.stack[w.stack.size() - 2].attributes;
        const auto &rule = w.stack.back();
        // An absent attribute becomes an empty string, but the spaces between the fields stay. A
        // rule without member and type thus ends in two spaces in the sets below, and one without
        // a type in a single space.
        auto attr = [&](const char *name) {
            auto it = rule.attributes.find(name);
            return it == rule.attributes.end() ? std::string() : it->second;
        };
        bool for_root = policy.count("user") && policy.at("user") == "root";
        // Only an allow in root's policy is accepted; every other rule with an own attribute, a
        // deny included, is listed as a problem.
        if (rule.attributes.count("own")) {
            if (for_root && rule.name == "allow")
                owned_by_root.insert(attr("own"));
            else
                problems.push_back("own rule outside root's policy: " + attr("own"));
        }
        // Root's rules and denials give nothing to other users, so they stay out of the two sets
        // of grants.
        if (for_root || rule.name != "allow")
            return;
        // The daemon's user is handled apart, since its rules name destinations that would be
        // reported as broad if they applied to everyone.
        if (policy.count("user") && policy.at("user") == "upnp") {
            daemon_granted.insert(attr("send_destination") + " " + attr("send_interface") + " " +
                                  attr("send_member") + " " + attr("send_type"));
            return;
        }
        granted.insert(attr("send_destination") + " " + attr("send_interface") + " " +
                       attr("send_member") + " " + attr("send_type"));
        // Everyone else reaches the public object only, interface by interface.
        if (attr("send_destination") != "com.tesk.UPnP" || attr("send_interface").empty())
            problems.push_back("broad rule for everyone: " + attr("send_destination") + " " +
                               attr("send_interface") + " " + attr("send_type"));
    };
    ASSERT_TRUE(walk_file(file, &walk));
    EXPECT_EQ(problems, std::vector<std::string>{});
    // The daemon reports on the internal object's own interface and reads the
    // device facts, nothing more.
    EXPECT_EQ(daemon_granted, (std::set<std::string>{
                                  "com.tesk.UPnP.Internal com.tesk.UPnP.Internal.NATTraversal  ",
                                  "com.tesk.BasicDeviceInfo1 com.tesk.BasicDeviceInfo1 Get ",
                              }));
    // The public interfaces (their methods check access themselves), reading
    // properties and the standard peer interfaces; never Properties.Set.
    EXPECT_EQ(granted, (std::set<std::string>{
                           "com.tesk.UPnP com.tesk.UPnP  ",
                           "com.tesk.UPnP com.tesk.UPnP.NATTraversal  ",
                           "com.tesk.UPnP org.freedesktop.DBus.Properties Get ",
                           "com.tesk.UPnP org.freedesktop.DBus.Properties GetAll ",
                           "com.tesk.UPnP org.freedesktop.DBus.Introspectable  ",
                           "com.tesk.UPnP org.freedesktop.DBus.Peer  ",
                       }));
    EXPECT_EQ(owned_by_root,
              (std::set<std::string>{"com.tesk.UPnP", "com.tesk.UPnP.Internal",
                                     "com.tesk.UPnP.Legacy", "com.tesk.UPnP.NATTraversal.Legacy"}));

    // dbus's busconfig DTD predates most rule attributes (send_destination,
    // send_interface, ...) and refuses every real policy, the stock ones
    // included; dbus-daemon's own parser is the authority: it refuses to start
    // on any element or attribute it does not know.
    e2e::CommandResult well_formed = e2e::run_command({"xmllint", "--noout", file});
    EXPECT_EQ(well_formed.status, 0) << well_formed.err;
    test::BusOptions options;
    options.policy_files = {file};
    test::PrivateBus bus(options);
    // The bus comes up only if dbus-daemon accepts the file, which makes this the real check of
    // the policy's vocabulary.
    EXPECT_TRUE(bus.ok()) << bus.error();
}

TEST(Policy, UnitStartsTheInstalledHostWithTheInstalledPlugin)
{
    bool ok = false;
    std::string unit = test::read_file(
        std::string(g_getenv("BUILD_ROOT")) + "/data/upnp-plugin-host.service", &ok);
    ASSERT_TRUE(ok);
    // Placeholders have the form @NAME@; one that was not replaced at configure time would still
    // be in the built unit.
    EXPECT_FALSE(
        g_regex_match_simple("@[A-Z_]+@", unit.c_str(), (GRegexCompileFlags)0, (GRegexMatchFlags)0))
        << "a placeholder was left:\n"
        << unit;
    size_t start = unit.find("\nExecStart=");
    ASSERT_NE(start, std::string::npos);
    // "\nExecStart=" is 11 characters long. With start at 100 and the next newline at 150 the
    // value begins at 111 and has 150 - 100 - 11 = 39 characters. The search for the end begins at
    // start + 1 to step over the newline matched first.
    std::string line = unit.substr(start + 11, unit.find('\n', start + 1) - start - 11);
    g_auto(GStrv) words = g_strsplit(line.c_str(), " ", -1);
    ASSERT_EQ(g_strv_length(words), 2u) << line;
    EXPECT_TRUE(g_path_is_absolute(words[0]) && g_str_has_suffix(words[0], "/plugin-host")) << line;
    EXPECT_TRUE(g_path_is_absolute(words[1]) &&
                g_str_has_suffix(words[1], "/plugin-host/libupnp-plugin.so"))
        << line;
}

TEST(Policy, SampleSettingsAreInTheFormatsThePluginReads)
{
    bool ok = false;
    std::string upnp = test::read_file(source_file("data/upnp"), &ok);
    ASSERT_TRUE(ok);
    // Two quoted lines, Enabled first, no line feed after the last.
    g_auto(GStrv) lines = g_strsplit(upnp.c_str(), "\n", -1);
    // A line feed after the second line would make g_strsplit return an empty third string.
    ASSERT_EQ(g_strv_length(lines), 2u) << upnp;
    EXPECT_STREQ(lines[0], "UPNP_ENABLED='yes'");
    // The prefix has 19 characters and the closing quote is the 20th, so more than 20 means a name
    // that is not empty. It also keeps one quote from serving as both the opening and the closing
    // one.
    EXPECT_TRUE(g_str_has_prefix(lines[1], "UPNP_FRIENDLYNAME='") &&
                g_str_has_suffix(lines[1], "'") && strlen(lines[1]) > 20)
        << lines[1];

    g_autoptr(GKeyFile) nat = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(nat, source_file("data/nat_traversal").c_str(),
                                          G_KEY_FILE_NONE, nullptr));
    g_autofree gchar *start = g_key_file_get_start_group(nat);
    EXPECT_STREQ(start, "Network.UPnP.NATTraversal");
    gsize count = 0;
    // If the group is missing this returns null and count stays 0, so the set is empty and the
    // comparison below fails.
    g_auto(GStrv) keys = g_key_file_get_keys(nat, "Network.UPnP.NATTraversal", &count, nullptr);
    std::set<std::string> got(keys, keys + count);
    EXPECT_EQ(got, (std::set<std::string>{"Enabled", "Active", "Router", "ExternalIPAddress",
                                          "MaxPort", "MinPort"}));
}

} // namespace
