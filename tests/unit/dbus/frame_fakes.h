#pragma once

// Stand-ins for the four D-Bus objects and the manager, as the frame sees them.

#include <glib.h>

#include <string>
#include <vector>

#include "upnp_types.h"

namespace frame_fakes
{

struct Control {
    // Every call made through the stand-ins, by function name, in order.
    std::vector<std::string> calls;
    // The callbacks the frame handed over: public, internal, legacy, legacy NAT.
    UpnpDbusReadyCallback ready[4] = {};
    gboolean setup_result = TRUE;
    gboolean init_result = TRUE;
    // Each object reports TRUE from inside its own teardown, to show that the
    // frame's reset does not depend on what the objects say.
    bool report_ready_in_teardown = false;
};

Control &control();
void reset();

} // namespace frame_fakes
