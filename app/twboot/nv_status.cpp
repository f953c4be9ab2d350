/*
 * Turns NV store outcomes, read results and probe answers into twboot's status numbers, routing
 * every failure through negative_status so that each outcome always reports the same number.
 */
#include "nv_status.h"

#include <cerrno>

int negative_status(nv_io_outcome outcome) {
    switch (outcome) {
    case nv_io_outcome::ok:
        return 0;
    case nv_io_outcome::absent:
        return -ENOENT;
    case nv_io_outcome::failed:
        // Leaving the switch sends failed, and any value outside the listed enumerators, to the
        // -EIO return below.
        break;
    case nv_io_outcome::invalid:
        return -EINVAL;
    case nv_io_outcome::unusable:
        return -1;
    case nv_io_outcome::no_memory:
        return -ENOMEM;
    case nv_io_outcome::no_space:
        return -ENOSPC;
    }
    return -EIO;
}

int read_status(const nv_io_result<size_t>& read) {
    return read.ok() ? static_cast<int>(read.value) : negative_status(read.outcome);
}

int probe_status(const nv_probe_answer& answer) {
    if (answer.outcome != nv_io_outcome::ok)
        return negative_status(answer.outcome);
    return answer.own_partition ? 0 : -EOPNOTSUPP;
}

int sync_status(nv_io_outcome outcome) {
    return outcome == nv_io_outcome::ok ? 0 : -1;
}
