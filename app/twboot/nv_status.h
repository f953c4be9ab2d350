// The NV store's outcomes (nvstore/nv_memory.h) in twboot's own convention:
// a negative errno for a failure, which the port runs print and end with.
// Each outcome keeps the number twboot has always shown for it.
#pragma once

#include <cstddef>

#include "nvstore/nv_memory.h"

// 0 for ok; else -2 absent, -5 failed, -22 invalid, -1 unusable, -12 no
// memory, -28 no space.
int negative_status(nv_io_outcome outcome);

// The number of bytes a read placed, or its negative status.
int read_status(const nv_io_result<size_t>& read);

// 0 for a port with a boot-ROM partition of its own, -95 for one without,
// else the negative status of what failed.
int probe_status(const nv_probe_answer& answer);

// A dynamic configuration's write as twboot reports it: 0, or -1 whatever
// went wrong.
int sync_status(nv_io_outcome outcome);
