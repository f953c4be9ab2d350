// Entry point of the device layer: enumerating the ports of every supported
// adapter that the management service reports. Every fact about a port comes
// from the management service, so there is nothing to prepare first.
#pragma once

#include "base/twu_device_shared.h"

struct cim_session; // cimxml/cim_client.h

// Enumerates the ports through the remote management service. Returns the
// number of records (0 or more) with `*pdevs` set to one array of grouped
// records that lives for the rest of the run, or -1 with `*pdevs` untouched.
// Defined by the remote service, which builds the records.
int twu_device_enum(cim_session& session, twu_device** pdevs);
