#pragma once

// The UPnP store in a sandbox root, with a device-information service that
// answers X1 and S1 unless a test says otherwise. Shared by the store's tests
// and those of its default name.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_dbus_common.h"
#include "test_support.h"
#include "upnp_storage.h"

inline constexpr char CONFIG[] = "/etc/upnp/upnp";
inline constexpr int LEVEL_ERROR = 1 << G_LOG_LEVEL_USER_SHIFT; // outside GLogLevelFlags

inline GVariant *product_info(const std::vector<std::pair<std::string, std::string>> &entries)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    for (const auto &[key, value] : entries)
        g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
    return g_variant_new("(a{ss})", &builder);
}

inline std::string or_null(const char *s)
{
    return s != NULL ? std::string("\"") + s + "\"" : "NULL";
}

class Storage : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_dbus::reset();
        fake_dbus::set_reply(product_info(
            {{"ProdShortName", "X1"}, {"Brand", "B"}, {"ProdNbr", "P"}, {"SerialNumber", "S1"}}));
    }
    void TearDown() override
    {
        upnp_storage_teardown();
        fake_dbus::reset();
    }
    std::string file() const
    {
        std::string contents;
        EXPECT_TRUE(root.read(CONFIG, &contents));
        return contents;
    }
    void expect_values(const char *enabled, const char *friendlyname) const
    {
        EXPECT_EQ(or_null(upnp_storage_get_property_value(UPNP_PROPERTY_ENABLED)),
                  or_null(enabled));
        EXPECT_EQ(or_null(upnp_storage_get_property_value(UPNP_PROPERTY_FRIENDLYNAME)),
                  or_null(friendlyname));
    }
    // Every line logged is a warning, and these are all of them, in order.
    void expect_warnings(const std::vector<std::string> &expected) const
    {
        std::vector<std::string> warnings;
        for (const auto &line : log.lines()) {
            EXPECT_EQ(line.level, G_LOG_LEVEL_WARNING) << line.message;
            warnings.push_back(line.message);
        }
        EXPECT_EQ(warnings, expected);
    }

    test::SandboxRoot root;
    test::LogCapture log;
};
