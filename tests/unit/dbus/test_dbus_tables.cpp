// Every object's descriptor against its introspection data: each declared
// method and property has its row, each row is declared, with the declared
// signature, and only the properties declared writable take writes.

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

#include "upnp_dbus.h"
#include "upnp_dbus_internal.h"
#include "upnp_dbus_legacy.h"
#include "upnp_dbus_legacy_nat.h"
#include "upnp_dbus_object.h"

namespace
{

// Runs one parameterised test per D-Bus object: it parses the introspection text of each interface
// and hands the parsed info, with the interface's own rows, to two checkers. Each checker walks
// the rows first, collecting their names in a set, and then walks the declarations against that
// set, so a mismatch shows up from either side. Rows end at an entry with a null name, GLib's
// arrays at a null pointer.
struct Described {
    const char *name;
    const UpnpDbusObject *(*descriptor)(void);
};

const Described kObjects[] = {
    {"public", upnp_dbus_descriptor},
    {"internal", upnp_dbus_internal_descriptor},
    {"legacy", upnp_dbus_legacy_descriptor},
    {"legacy_nat", upnp_dbus_legacy_nat_descriptor},
};

// Failure output names the object instead of dumping its bytes.
void PrintTo(const Described &described, std::ostream *os)
{
    *os << described.name;
}

class Tables : public ::testing::TestWithParam<Described>
{
};

void check_methods(const UpnpDbusInterface &interface, GDBusInterfaceInfo *info)
{
    std::set<std::string> rows;
    for (const UpnpDbusMethod *m = interface.methods; m != nullptr && m->name != nullptr; m++) {
        SCOPED_TRACE(m->name);
        EXPECT_TRUE(rows.insert(m->name).second) << "a second row";
        EXPECT_NE(g_dbus_interface_info_lookup_method(info, m->name), nullptr) << "not declared";
        EXPECT_NE(m->run, nullptr);
        // Stops this helper before a std::string is built from a null pointer. It ends only
        // check_methods; the caller still goes on to the properties.
        ASSERT_NE(m->action, nullptr);
        std::string action = m->action;
        // The dot makes the whole last part count: for "Sync", an action ending in ".Sync" passes
        // and one ending in ".ReSync" does not.
        EXPECT_TRUE(action.ends_with(std::string(".") + m->name)) << action;
    }
    for (GDBusMethodInfo **m = info->methods; m != nullptr && *m != nullptr; m++)
        EXPECT_EQ(rows.count((*m)->name), 1u) << (*m)->name << " has no row";
}

void check_properties(const UpnpDbusInterface &interface, GDBusInterfaceInfo *info)
{
    std::set<std::string> rows;
    for (const UpnpDbusProperty *p = interface.properties; p != nullptr && p->name != nullptr;
         p++) {
        SCOPED_TRACE(p->name);
        EXPECT_TRUE(rows.insert(p->name).second) << "a second row";
        GDBusPropertyInfo *declared = g_dbus_interface_info_lookup_property(info, p->name);
        // Fatal because the signature and flags are read through this pointer just below.
        ASSERT_NE(declared, nullptr) << "not declared";
        EXPECT_STREQ(p->signature, declared->signature);
        EXPECT_NE(p->read, nullptr);
        EXPECT_NE(p->follows, 0u) << "follows no change id";
        bool writable = (declared->flags & G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE) != 0;
        // Compares both ways: a writable property without a pending kind fails, and so does a
        // read-only one that has one.
        EXPECT_EQ(p->pending.kind != UPNP_DBUS_PENDING_NONE, writable);
        if (writable) {
            EXPECT_NE(p->pending.cell, nullptr);
        }
    }
    for (GDBusPropertyInfo **p = info->properties; p != nullptr && *p != nullptr; p++)
        EXPECT_EQ(rows.count((*p)->name), 1u) << (*p)->name << " has no row";
    // An interface names a store exactly when it has at least one property row.
    EXPECT_EQ(interface.store != UPNP_DBUS_STORE_NONE, !rows.empty());
}

TEST_P(Tables, MatchTheIntrospection)
{
    const UpnpDbusObject *object = GetParam().descriptor();
    ASSERT_NE(object, nullptr);
    EXPECT_NE(object->bus_name, nullptr);
    EXPECT_NE(object->path, nullptr);
    ASSERT_NE(object->interfaces, nullptr);
    int interfaces = 0;
    for (const UpnpDbusInterface *i = object->interfaces; i->name != nullptr; i++, interfaces++) {
        SCOPED_TRACE(i->name);
        g_autoptr(GError) error = nullptr;
        // The node owns what the lookups below return, so both checkers must run before it is
        // released at the end of the pass.
        g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(i->introspection, &error);
        ASSERT_NE(node, nullptr) << error->message;
        if (node->path != nullptr) {
            EXPECT_STREQ(node->path, object->path);
        }
        ASSERT_NE(node->interfaces[0], nullptr);
        EXPECT_EQ(node->interfaces[1], nullptr) << "one interface per text";
        GDBusInterfaceInfo *info = g_dbus_node_info_lookup_interface(node, i->name);
        ASSERT_NE(info, nullptr) << "the text declares another interface";
        check_methods(*i, info);
        check_properties(*i, info);
    }
    // Without this, an object with an empty interface table would pass with nothing checked.
    EXPECT_GE(interfaces, 1);
}

INSTANTIATE_TEST_SUITE_P(Objects, Tables, ::testing::ValuesIn(kObjects),
                         [](const ::testing::TestParamInfo<Described> &info) {
                             return info.param.name;
                         });

} // namespace
