// The NV store of one connection: what a run has learned of the adapters' NV
// partitions over it, so that each question crosses the network once: the
// open partition handles, the answers that do not change while the run lasts
// (whether a partition exists, what a port's probe found), and the bytes of
// every partition the run has read or written.
//
// Every write of a whole partition goes through here and is verified: the
// partition is read again first and must still hold what the run last knew it
// to hold (another writer, or a damaged read, would otherwise be written over),
// and after the write it is read back and must hold exactly what was sent.
//
// A store belongs to one connection and is made by the program beside it: a
// process may hold several, each with its own handles and memory. Its handles
// are closed by nv_memory_release() before the connection ends; handles it
// hands out belong to it: callers never nv_close() them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/twu_device_shared.h"
#include "nvapi/cim_nv.h"

struct nv_store_memory; // what the store has learned (nvstore/nv_memory.cpp)

struct nv_store {
    explicit nv_store(cim_session& session);
    ~nv_store();
    nv_store(const nv_store&) = delete;
    nv_store& operator=(const nv_store&) = delete;

    cim_session& session; // the connection every question goes over
    std::unique_ptr<nv_store_memory> memory;
};

// How the whole of a partition is read the first time: NVRead of a fixed
// length from offset 0 (the boot-ROM configuration, whose layout fixes its
// length: no bytes at all is an empty partition, fewer than the length a
// failed read), or NVPartSize and NVReadAll.
struct nv_whole_read {
    bool by_length = false;
    size_t length = 0;
};

// How a verified write ended: a type of its own, so that no outcome is read as an errno
// value or a count; callers turn it into theirs (nv_io_outcome_of for an access).
enum class nv_write_result {
    written,  // the partition holds the data (or already did: nothing was sent)
    changed,  // the partition changed since it was read; nothing written
    mismatch, // written, but the read-back differs from what was sent
    refused,  // nothing written: a write to the same adapter failed its check earlier
    failed,   // a transfer failed: nothing, or an unknown part, may have been written
    absent,   // as failed, the provider having answered that there is no such partition
    // The write was sent, but its answer or the read-back that checks it was lost: the
    // partition may well hold the new bytes.
    unverified,
};

// The results below are the provider's outcomes (nvapi/cim_nv.h): absent when
// it said there is no such partition, failed or unanswered when asking failed.

// The handle of the partition opened through `dev` itself, opened on first use.
// A partition the provider said does not exist stays unopened for the run
// (absent each time it is asked for).
nv_result<nv_context*> nv_memory_open(nv_store& store, twu_device* dev, nv_part_type type,
                                      unsigned int subtype);

// The handle of the adapter's partition opened through `dev` (unless
// `ignore_dev`) or the adapter's other ports in list order; `*opened` names
// the port. The same partition routed from another port of the adapter gets
// the same handle. On failure `*opened` is untouched and the outcome is the
// last port's (failed when there was no port to ask).
nv_result<nv_context*> nv_memory_open_ports(nv_store& store, twu_device* dev, nv_part_type type,
                                            unsigned int subtype, twu_device** opened,
                                            bool ignore_dev);

// nv_exists, asked once per adapter, kind and subtype for the run (the
// provider answers for the whole adapter). Failures are not remembered.
nv_result<bool> nv_memory_exists(nv_store& store, twu_device* dev, nv_part_type type,
                                 unsigned int subtype, twu_device** holder);

// The whole partition as the run knows it, read the first time it is asked
// for. The bytes stay valid until the next write of the partition or the end
// of the memory.
nv_result<const std::vector<uint8_t>*> nv_memory_content(nv_store& store, nv_context* handle,
                                                         nv_whole_read how);

// Reads the whole partition from the adapter once more, the way the run first
// read it, into `out`, and leaves what the run remembers as it was: a second
// read to hold against the first before bytes that cannot be checked
// otherwise are relied on. Failed when the run has not read the partition.
nv_outcome nv_memory_read_again(nv_store& store, nv_context* handle, std::vector<uint8_t>& out);

// Writes `data` as the whole partition (full erase) with verification; data
// equal to what the partition holds as read or written in this run is not
// sent at all (no call is made, the result is `written`). After `changed` or
// `mismatch` later writes to the same adapter are `refused` for the store's
// life. A line naming the partition and the port is printed to standard error
// for `changed`, `mismatch` and `refused`.
// `how` tells how to read the partition back when the run has not read it yet; `partition_name` is
// what the message calls it ("dynamic configuration").
nv_write_result nv_memory_write(nv_store& store, nv_context* handle, std::span<const uint8_t> data,
                                nv_whole_read how, const char* partition_name);

// How a boot-ROM or dynamic-configuration access of the store ended
// (nvstore/bootrom_io.h, nvstore/dynamic_cfg.h): a type of its own, as
// nv_outcome is for one provider call, so that no outcome is read as an errno
// value or a count; the programs turn it into their conventions at their edges.
enum class nv_io_outcome : unsigned char {
    ok,
    absent, // the provider answered that there is no such partition (an edit: no such item)
    // Asking failed, or the partition is not what its layout or the run's copy
    // says it is (a verified write that did not hold included).
    failed,
    // Nothing asked: a kind the port's family does not have, a slot beyond the
    // layout's slots, a block shorter than a slot, data too long for one write.
    invalid,
    // Nothing done: the port's family has no layout, or the partition to be
    // written would not open.
    unusable,
    no_memory, // no room for the run's copy of the partition
    no_space,  // an edit of the run's copy does not fit in the partition
};

// An access's value together with how it ended; `value` is the empty value of
// its type unless `outcome` is ok.
template <typename T> struct nv_io_result {
    nv_io_outcome outcome = nv_io_outcome::failed;
    T value{};
    bool ok() const { return outcome == nv_io_outcome::ok; }
};

// The access outcome of a provider call's or a verified write's.
nv_io_outcome nv_io_outcome_of(nv_outcome outcome);
nv_io_outcome nv_io_outcome_of(nv_write_result result);

// What a probe of a port found (bootrom_probe of nvstore/bootrom_io.h); the
// store remembers only answers that cannot change during the run.
struct nv_probe_answer {
    nv_io_outcome outcome = nv_io_outcome::ok; // ok: the probe could tell
    // With ok: whether the port has a boot-ROM partition of its own. A port
    // without one may reach its adapter's through `alt`.
    bool own_partition = true;
    bool bootrom = false;      // with ok: the partition probed holds data
    twu_device* alt = nullptr; // another port that reaches the adapter's partition, or null
};
const nv_probe_answer* nv_memory_probe(nv_store& store, const twu_device* port, bool with_alt);
void nv_memory_remember_probe(nv_store& store, const twu_device* port, bool with_alt,
                              nv_probe_answer answer);

// Forgets the bytes read from the partitions of `adapter`'s (any port of it),
// keeping the handles: for a run that will write none of them and holds the
// bytes elsewhere. A later write of such a partition could no longer tell
// whether another writer got in first, so a run that writes keeps them.
void nv_memory_forget_contents(nv_store& store, const twu_device* adapter);

// Closes every handle the memory holds (each with its own NVClose) and forgets
// everything.
void nv_memory_release(nv_store& store);

// Number of handles the memory holds open (for tests).
size_t nv_memory_open_handles(const nv_store& store);
