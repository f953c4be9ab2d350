/*
 * Reads an adapter's factory-default boot-ROM and dynamic configuration partitions and decides
 * whether a copy may be used. Each reader fills a factory_copy in three steps: it reads the bytes,
 * runs the matching soundness check, then reads the partition again through its store handle and
 * compares. The first step that fails sets the status (ENOMEM, ENODATA or EBADMSG) and ends the
 * read. Damage is reported on standard error before EBADMSG is set, while a read that cannot be
 * made is only marked ENODATA.
 */
#include "factory_images.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "device_shared.h"
#include "nv_status.h"
#include "nvstore/bootrom_io.h"
#include "nvstore/nv_memory.h"
#include "tlv/tlv_partition.h"
#include "twgpxe/gpxe_utils.h"

namespace {

// Offset of the total-length word in a partition header.
constexpr size_t header_total_length_at = 16;

void report_damaged(const twu_device* dev, const char* partition_name, const char* what) {
    std::fprintf(stderr, "The factory-default %s reached through %s %s; nothing was written.\n",
                 partition_name, printable_name(dev->netif_name).c_str(), what);
}

// The copy is relied on only when the adapter hands out the same bytes a
// second time: one damaged reply must not become the live configuration.
void check_second_read(nv_store& store, factory_copy& copy, nv_context* handle,
                       const twu_device* dev, const char* partition_name) {
    std::vector<uint8_t> again;
    // No handle or a failed second read leaves nothing to compare, so the copy is marked
    // unreadable and no line is printed.
    if (handle == nullptr || nv_memory_read_again(store, handle, again) != nv_outcome::ok) {
        copy.status = ENODATA;
        return;
    }
    if (again != copy.bytes) {
        report_damaged(dev, partition_name, "read differently twice (a reply was damaged)");
        copy.status = EBADMSG;
    }
}

bool is_erased(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

} // namespace

bool bootrom_partition_sound(std::span<const uint8_t> partition, const tw_expcfg_param& layout) {
    // The copy must be exactly one partition, and the slots must fit inside it. Example: with a
    // partition length of 4096 and a configuration length of 1024, four slots fit exactly, while
    // five would need 5120 and are refused.
    if (partition.size() != layout.partn_length || layout.cfg_length == 0 ||
        layout.num_pfs * layout.cfg_length > partition.size())
        return false;
    for (size_t slot = 0; slot < layout.num_pfs; slot++) {
        const std::span<const uint8_t> block =
            partition.subspan(slot * layout.cfg_length, layout.cfg_length);
        if (is_erased(block))
            continue;
        // Each block is copied, because the validation takes a writable buffer.
        std::vector<uint8_t> scratch(block.begin(), block.end());
        const twgpxe_buffer buf{scratch.data(), static_cast<int>(scratch.size())};
        if (!_gpxe_validate_expcfg_buffer(&buf, nullptr))
            return false;
    }
    return true;
}

bool dynamic_cfg_image_sound(std::span<const uint8_t> image) {
    // The validation walks a copy: it takes the buffer it checks as writable.
    std::vector<uint8_t> scratch(image.begin(), image.end());
    size_t at = 0;
    // Only the first partition must be there. A later offset without room for a header, or without
    // the partition-header tag, ends the image as sound.
    for (bool first = true;; first = false) {
        const size_t remaining = scratch.size() - at;
        if (!first && (remaining < sizeof(tlv_partition_header) ||
                       tlv_word_read(scratch.data() + at) != TLV_TAG_PARTITION_HEADER))
            return true;
        nvram_partition_t view;
        if (tlv_init_partition_from_buffer(&view, scratch.data() + at, remaining) != TLV_OK)
            return false;
        // The total length is read from the header at offset 16. Example: in a 4096-byte image
        // whose first partition is 1024 bytes long, the next one is looked for at 1024 with 3072
        // bytes remaining.
        const uint32_t total_length = tlv_word_read(scratch.data() + at + header_total_length_at);
        // A partition that reaches or passes the end of the image is the last one.
        if (total_length >= remaining)
            return true;
        at += total_length;
    }
}

factory_copy read_factory_bootrom_cfg(nv_store& store, twu_device* dev,
                                      const tw_expcfg_param& layout) {
    constexpr const char* name = "boot-ROM configuration";
    factory_copy copy;
    try {
        // A failed allocation is reported as ENOMEM rather than thrown to the caller.
        copy.bytes.resize(layout.partn_length);
    } catch (const std::bad_alloc&) {
        copy.status = ENOMEM;
        return copy;
    }
    const int got = read_status(bootrom_read(store, dev, copy.bytes.data(), copy.bytes.size(),
                                             EXPROM_WHOLE_PARTITION, NV_PART_BOOTROM_CFG_DEFAULTS));
    // A short read, or one of a different length, counts as unreadable.
    if (got < 0 || static_cast<size_t>(got) != copy.bytes.size()) {
        copy.status = ENODATA;
        return copy;
    }
    if (!bootrom_partition_sound(copy.bytes, layout)) {
        report_damaged(dev, name, "does not validate");
        copy.status = EBADMSG;
        return copy;
    }
    // The handle is fetched only after the first read has validated. It is needed for the second
    // read, and a null value ends in ENODATA there.
    const nv_result<nv_context*> handle =
        bootrom_open_result(store, dev, NV_PART_BOOTROM_CFG_DEFAULTS);
    check_second_read(store, copy, handle.value, dev, name);
    return copy;
}

factory_copy read_factory_dynamic_cfg(nv_store& store, twu_device* dev) {
    constexpr const char* name = "dynamic configuration";
    factory_copy copy;
    twu_device* opened = nullptr;
    // The partition may be opened through another port of the adapter, and `opened` receives the
    // port that was used.
    nv_context* handle =
        nv_memory_open_ports(store, dev, NV_PART_DYNAMIC_CFG_DEFAULTS, 0, &opened, false).value;
    // A failed open or a failed content read both leave `first` null.
    const std::vector<uint8_t>* first =
        handle != nullptr ? nv_memory_content(store, handle, nv_whole_read{}).value : nullptr;
    if (first == nullptr) {
        copy.status = ENODATA;
        return copy;
    }
    try {
        // The store's bytes are copied, so the comparison in check_second_read holds the first
        // read against a fresh one.
        copy.bytes = *first;
    } catch (const std::bad_alloc&) {
        copy.status = ENOMEM;
        return copy;
    }
    if (!dynamic_cfg_image_sound(copy.bytes)) {
        report_damaged(dev, name, "does not validate");
        copy.status = EBADMSG;
        return copy;
    }
    check_second_read(store, copy, handle, dev, name);
    return copy;
}
