#pragma once

// The service jobs on "upnp": the manager's requests, queued and run one job
// at a time through libtavrel's asynchronous call, each judged only when its
// turn comes (upnp_service_jobs.cpp says why). Judging a network request
// writes the options file for the active interface's address (upnp_utils)
// before the daemon is brought up on it; the settings are read through the
// manager's getters. Called on the main-loop thread by the manager only.

#include <glib.h>

// A settings change: restart and/or reload the daemon as its turn finds the
// settings, or start or stop it.
void upnp_service_jobs_request_update(gboolean restart, gboolean reload);
// A network change: follow the active interface's address.
void upnp_service_jobs_request_network(void);
// Follows the daemon's state as the service manager announces it, so that a
// daemon that ends without a job of ours resets the NAT status too.
void upnp_service_jobs_watch(void);
// At the manager's teardown: waits on the default main context (at most 2 s a
// job, 5 s in all) for the jobs still due, logs what is abandoned or dropped,
// and forgets the address. What the jobs left of the daemon's state is kept
// for the next start.
void upnp_service_jobs_teardown(void);
