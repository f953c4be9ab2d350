// Entry points of the device layer: preparing it and enumerating the ports of
// every supported adapter that the management service reports.
#pragma once

#include "base/twu_device_shared.h"

struct cim_session; // cimxml/cim_client.h

// Prepares the device layer before the first enumeration. Returns 0; callers
// treat a negative result as failure.
int twu_device_init();

// Enumerates the ports through the remote management service. Returns the
// number of records (0 or more) with `*pdevs` set to one array of grouped
// records that lives for the rest of the run, or -1 with `*pdevs` untouched.
// Defined by the remote service, which builds the records.
int twu_device_enum(cim_session& session, twu_device** pdevs);
