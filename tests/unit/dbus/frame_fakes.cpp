/*
 * Replaces the set-up and teardown functions of the four D-Bus objects and the manager with
 * recorders that share one Control record. Calls append their names to a common list, so a test
 * can check their order across objects. A set-up also stores the frame's callback and returns a
 * scripted result, and a teardown can fire that stored callback.
 */
#include "frame_fakes.h"

#include "upnp_dbus.h"
#include "upnp_dbus_internal.h"
#include "upnp_dbus_legacy.h"
#include "upnp_dbus_legacy_nat.h"
#include "upnp_manager.h"

namespace frame_fakes
{

Control &control()
{
    static Control instance;
    return instance;
}

void reset()
{
    // Assigning a fresh Control clears the recorded calls and callbacks and puts the scripted
    // results back to TRUE.
    control() = Control();
}

} // namespace frame_fakes

namespace
{

gboolean setup(int object, const char *name, UpnpDbusReadyCallback callback)
{
    frame_fakes::Control &c = frame_fakes::control();
    c.calls.push_back(name);
    // Kept even when the scripted result is FALSE, so a refused set-up still leaves its callback
    // here.
    c.ready[object] = callback;
    return c.setup_result;
}

void teardown(int object, const char *name)
{
    frame_fakes::Control &c = frame_fakes::control();
    c.calls.push_back(name);
    if (c.report_ready_in_teardown && c.ready[object] != nullptr)
        c.ready[object](TRUE);
}

} // namespace

gboolean upnp_dbus_setup(UpnpDbusReadyCallback cb)
{
    return setup(0, "upnp_dbus_setup", cb);
}

gboolean upnp_dbus_internal_setup(UpnpDbusReadyCallback cb)
{
    return setup(1, "upnp_dbus_internal_setup", cb);
}

gboolean upnp_dbus_legacy_setup(UpnpDbusReadyCallback cb)
{
    return setup(2, "upnp_dbus_legacy_setup", cb);
}

gboolean upnp_dbus_legacy_nat_setup(UpnpDbusReadyCallback cb)
{
    return setup(3, "upnp_dbus_legacy_nat_setup", cb);
}

void upnp_dbus_teardown(void)
{
    teardown(0, "upnp_dbus_teardown");
}

void upnp_dbus_internal_teardown(void)
{
    teardown(1, "upnp_dbus_internal_teardown");
}

void upnp_dbus_legacy_teardown(void)
{
    teardown(2, "upnp_dbus_legacy_teardown");
}

void upnp_dbus_legacy_nat_teardown(void)
{
    teardown(3, "upnp_dbus_legacy_nat_teardown");
}

gboolean upnp_manager_init(void)
{
    frame_fakes::control().calls.push_back("upnp_manager_init");
    return frame_fakes::control().init_result;
}

const char *upnp_manager_unread_settings(void)
{
    // Leaves no entry in calls.
    return NULL;
}

void upnp_manager_teardown(void)
{
    frame_fakes::control().calls.push_back("upnp_manager_teardown");
}
