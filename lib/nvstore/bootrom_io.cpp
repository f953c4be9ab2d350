#include "nvstore/bootrom_io.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "nvstore/nv_shared.h"

namespace {

bool kind_served(const twu_device* dev, nv_part_type partn_type) {
    if (partn_type == NV_PART_BOOTROM_CFG)
        return true;
    return partn_type == NV_PART_BOOTROM_CFG_DEFAULTS &&
           twu_device_type(dev->pci_device_id) > 0xAFF;
}

// DAMSON and DAMSON2 keep one partition for the whole adapter.
bool adapter_wide_partition(const twu_device* dev) {
    return (dev->pci_device_id & 0xE00) == 0xA00;
}

const char* partition_name(nv_part_type partn_type) {
    return partn_type == NV_PART_BOOTROM_CFG_DEFAULTS ? "factory-default boot-ROM configuration"
                                                      : "boot-ROM configuration";
}

// The whole partition is read at once: the layout fixes its length, and a
// slot is only ever written back inside the whole partition.
nv_whole_read whole_partition_read(const tw_expcfg_param& layout) {
    return nv_whole_read{true, layout.partn_length};
}

// The region of the partition `bootrom_read` and `bootrom_write` work on.
struct partition_region {
    bool whole;
    size_t offset;
    size_t length;
};

partition_region region_of(const twu_device* dev, const tw_expcfg_param& layout, int flags) {
    const bool whole = (flags & EXPROM_WHOLE_PARTITION) != 0 || layout.num_pfs < 2;
    if (whole)
        return {true, 0, layout.partn_length};
    return {false, dev->port_index * layout.cfg_length, layout.cfg_length};
}

// Writes `data` as the whole partition, verified.
nv_io_outcome write_partition(nv_store& store, nv_context* handle, std::span<const uint8_t> data,
                              const tw_expcfg_param& layout, nv_part_type partn_type) {
    if (data.size() > UINT32_MAX)
        return nv_io_outcome::invalid;
    return nv_io_outcome_of(nv_memory_write(store, handle, data, whole_partition_read(layout),
                                            partition_name(partn_type)));
}

// Whether an open partition holds data: the number of bytes read from its
// start, or -1 when the read failed. Where the family's layout is known the
// whole partition is read in the same one call, and the configuration run
// that follows finds it in the run's memory.
long peek(nv_store& store, nv_context* handle, const twu_device* dev) {
    tw_expcfg_param layout;
    if (get_expcfg_params(dev, &layout) == 0) {
        const nv_result<const std::vector<uint8_t>*> stored =
            nv_memory_content(store, handle, whole_partition_read(layout));
        if (stored.ok())
            return static_cast<long>(stored.value->size());
        // A partition that does not read whole may still hold data: ask the
        // first bytes alone, as the probe always has.
    }
    uint8_t probe[4];
    const nv_result<size_t> got = nv_read_result(store.session, handle, probe, sizeof probe, 0);
    return got.ok() ? static_cast<long>(got.value) : -1;
}

// A port that has no partition of its own, with what its adapter's other ports reach.
nv_probe_answer no_own_partition(bool bootrom, twu_device* alt) {
    return {nv_io_outcome::ok, false, bootrom, alt};
}

// The probe itself, asked of the server.
nv_probe_answer probe_port(nv_store& store, twu_device* dev, bool with_alt) {
    nv_io_outcome own_outcome;
    const nv_result<nv_context*> own = nv_memory_open(store, dev, NV_PART_BOOTROM_CFG, 0);
    if (own.ok()) {
        long got = peek(store, own.value, dev);
        if (got >= 0)
            return {nv_io_outcome::ok, true, got > 0, nullptr};
        // The partition opened but would not read: try the way the
        // configuration run reads it.
        uint8_t probe[4];
        const nv_io_result<size_t> read =
            bootrom_read(store, dev, probe, sizeof probe, 0, NV_PART_BOOTROM_CFG);
        if (read.ok())
            return {nv_io_outcome::ok, true, read.value > 0, nullptr};
        own_outcome = read.outcome;
    } else {
        own_outcome = nv_io_outcome_of(own.outcome);
    }
    if (!with_alt)
        return {own_outcome, true, false, nullptr};

    twu_device* other = nullptr;
    const nv_result<nv_context*> shared =
        nv_memory_open_ports(store, dev, NV_PART_BOOTROM_CFG, 0, &other, true);
    if (!shared.ok()) {
        if (twu_maybe_vf(dev))
            return no_own_partition(false, nullptr);
        return {own_outcome, true, false, nullptr};
    }
    if (peek(store, shared.value, other) > 0)
        return no_own_partition(true, other);
    return no_own_partition(false, nullptr);
}

// Answers that stay true for the whole run: the partition was read, or the
// provider said that there is none.
bool probe_answer_lasts(const nv_probe_answer& answer) {
    return answer.outcome == nv_io_outcome::ok || answer.outcome == nv_io_outcome::absent;
}

} // namespace

nv_result<nv_context*> bootrom_open_result(nv_store& store, twu_device* port, nv_part_type type) {
    if (!kind_served(port, type))
        return {nv_outcome::failed, nullptr};
    if (adapter_wide_partition(port)) {
        twu_device* opened = nullptr;
        return nv_memory_open_ports(store, port, type, 0, &opened, false);
    }
    return nv_memory_open(store, port, type, 0);
}

bool bootrom_whole_read(const twu_device* port, nv_whole_read* how) {
    tw_expcfg_param layout;
    if (get_expcfg_params(port, &layout) != 0)
        return false;
    *how = whole_partition_read(layout);
    return true;
}

nv_io_result<size_t> bootrom_read(nv_store& store, twu_device* dev, void* buf, size_t nbuf,
                                  int flags, nv_part_type partn_type) {
    if (!kind_served(dev, partn_type))
        return {nv_io_outcome::invalid, 0};
    const nv_result<nv_context*> opened = bootrom_open_result(store, dev, partn_type);
    if (!opened.ok())
        return {nv_io_outcome_of(opened.outcome), 0};
    tw_expcfg_param layout;
    if (get_expcfg_params(dev, &layout) != 0)
        return {nv_io_outcome::unusable, 0};
    const partition_region region = region_of(dev, layout, flags);
    // A port index beyond the slots would read another port's block or the
    // area that is not ours.
    if (!region.whole && dev->port_index >= layout.num_pfs)
        return {nv_io_outcome::invalid, 0};
    size_t length = nbuf;
    if (nbuf > region.length) {
        std::memset(static_cast<uint8_t*>(buf) + region.length, 0, nbuf - region.length);
        length = region.length;
    }
    // The whole partition is read (or known) even for one slot, so that a
    // later slot write rewrites the other slots exactly as they were read.
    const nv_result<const std::vector<uint8_t>*> stored =
        nv_memory_content(store, opened.value, whole_partition_read(layout));
    if (!stored.ok())
        return {nv_io_outcome_of(stored.outcome), 0};
    // An empty partition (a board without a boot ROM) reads as nothing.
    if (stored.value->empty())
        return {nv_io_outcome::ok, 0};
    std::memcpy(buf, stored.value->data() + region.offset, length);
    return {nv_io_outcome::ok, length};
}

nv_io_outcome bootrom_write(nv_store& store, twu_device* dev, const void* buf, size_t nbuf,
                            int flags) {
    const nv_result<nv_context*> opened = bootrom_open_result(store, dev, NV_PART_BOOTROM_CFG);
    nv_context* handle = opened.value;
    tw_expcfg_param layout;
    if (!opened.ok() || get_expcfg_params(dev, &layout) != 0)
        return nv_io_outcome::unusable;
    const auto* bytes = static_cast<const uint8_t*>(buf);
    if ((flags & EXPROM_WHOLE_PARTITION) != 0 || layout.num_pfs < 2)
        return write_partition(store, handle, {bytes, nbuf}, layout, NV_PART_BOOTROM_CFG);

    // A slot write rewrites the whole partition, so the other slots must be
    // known byte for byte first: a short or failed read writes nothing, and
    // the verified write refuses a partition that changed since it was read.
    if (dev->port_index >= layout.num_pfs || nbuf < layout.cfg_length)
        return nv_io_outcome::invalid;
    const nv_result<const std::vector<uint8_t>*> stored =
        nv_memory_content(store, handle, whole_partition_read(layout));
    if (!stored.ok())
        return nv_io_outcome_of(stored.outcome);
    if (stored.value->size() != layout.partn_length)
        return nv_io_outcome::failed;
    std::vector<uint8_t> partition(*stored.value);
    std::memcpy(partition.data() + dev->port_index * layout.cfg_length, buf, layout.cfg_length);
    return write_partition(store, handle, partition, layout, NV_PART_BOOTROM_CFG);
}

nv_probe_answer bootrom_probe(nv_store& store, twu_device* dev, bool with_alt) {
    if (const nv_probe_answer* known = nv_memory_probe(store, dev, with_alt))
        return *known;
    const nv_probe_answer answer = probe_port(store, dev, with_alt);
    if (probe_answer_lasts(answer))
        nv_memory_remember_probe(store, dev, with_alt, answer);
    return answer;
}
