// Routing of a partition access to a port of the adapter through which the
// partition opens. An adapter's NVRAM partitions are adapter-wide, but the
// NV service opens them through a named port, and not every port of an
// adapter reaches every partition.
#pragma once

#include "base/twu_device_shared.h"
#include "nvapi/cim_nv.h"

struct nv_store; // nvstore/nv_memory.h

// The port of `dev`'s adapter through which a partition of this kind opens:
// `dev` itself when it can, else the first other port in list order; null
// when none can. Costs one NVOpen per port tried; the handle that opened
// stays in the store for the run.
twu_device* twu_get_nv_device(nv_store& store, twu_device* dev, nv_part_type type,
                              unsigned int subtype);
