#pragma once

// The fixture both legacy objects' tests share: fresh fakes per test, the
// object brought up on demand, and its handlers driven as a caller would.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include "legacy_bus.h"
#include "legacy_fakes.h"
#include "legacy_helpers.h"
#include "test_support.h"
#include "upnp_types.h"

namespace legacy_helpers
{

// What tells the two objects apart.
struct LegacyObjectInfo {
    gboolean (*setup)(UpnpDbusReadyCallback ready_callback);
    void (*teardown)(void);
    UpnpDbusObjectIndex index;
    const char *bus_name;
    const char *path;
    const char *interface;
};

constexpr const char *kSender = ":1.7";

// A property write as a test names it: the property and the value in GVariant text.
struct Write {
    const char *property;
    const char *value;
};

inline void on_ready(gboolean ready)
{
    legacy_fakes::note(ready ? "ready(1)" : "ready(0)");
}

class LegacyFixture : public ::testing::Test
{
  protected:
    explicit LegacyFixture(const LegacyObjectInfo &object) : object_(object) {}
    void SetUp() override
    {
        legacy_fakes::reset();
    }
    void TearDown() override
    {
        object_.teardown();
        legacy_fakes::reset();
    }

    // Set-up and the connection coming up; the record starts empty.
    void bring_up()
    {
        ASSERT_TRUE(object_.setup(on_ready));
        ASSERT_NE(legacy_fakes::common().connected[object_.index], nullptr);
        legacy_fakes::common().connected[object_.index](object_.bus_name);
        ASSERT_EQ(legacy_fakes::common().registrations.size(), 1u);
        legacy_fakes::events().clear();
        log_.clear();
    }
    // A fresh object and fakes, for one row of a table.
    void restart()
    {
        object_.teardown();
        legacy_fakes::reset();
        log_.clear();
    }

    Outcome write(const char *property, GVariant *value)
    {
        return legacy_helpers::write(property, value, object_.path, object_.interface, kSender);
    }
    Outcome write(const Write &w)
    {
        return write(w.property, g_variant_parse(nullptr, w.value, nullptr, nullptr, nullptr));
    }
    Outcome read(const char *property, bool with_error = true)
    {
        return legacy_helpers::read(property, object_.path, object_.interface, with_error);
    }
    // The registered method handler; path and interface default to the object's own.
    test::HandlerReply call(const char *method, const char *path = nullptr,
                            const char *interface = nullptr)
    {
        const legacy_fakes::Registration &r = registration();
        return legacy_bus::caller().call(
            r.vtable, r.user_data, kSender, path != nullptr ? path : object_.path,
            interface != nullptr ? interface : object_.interface, method);
    }
    void expect_sync_succeeds()
    {
        test::HandlerReply reply = call("Sync");
        EXPECT_TRUE(reply.sent) << legacy_bus::caller().error();
        EXPECT_EQ(reply.error_name, "");
        EXPECT_EQ(reply.body, "()");
    }

    const LegacyObjectInfo &object_;
    test::LogCapture log_;
};

} // namespace legacy_helpers
