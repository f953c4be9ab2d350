/*
 * Keeps an adapter's dynamic configuration partition, live or factory-default, as one in-memory
 * image (a dynamic_cfg_part) that the adapter's ports share, and gives each port a
 * dynamic_cfg_context on it. dynamic_cfg_open finds an image already loaded through another port's
 * context, or reads the whole partition through the run's NV memory and decodes it, rebuilding it
 * when it does not decode. Edits go through TLV views built over the image: version and VPD edits
 * reach every partition the image holds, while the other edits reach only the first. Only
 * dynamic_cfg_sync and the bundle-update flag setter write the image back, each after raising the
 * generation. dynamic_cfg_close drops the port's reference and frees the image with the last one.
 */
#include "nvstore/dynamic_cfg.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/utils.h"
#include "formats/vpd.h"
#include "nvstore/nv_memory.h"
#include "nvstore/nv_shared.h"
#include "tlv/tlv_partition.h"

namespace {

// Zero-length item: present means the firmware bundle must not be updated.
constexpr uint32_t TAG_BUNDLE_UPDATE_DISABLED = 0x102D0000u;

// The smallest image that can hold a partition: header, trailer, end marker.
constexpr size_t MIN_PARTITION_SIZE = 40;

// Partition header bytes needed before the total-length word at HEADER_TOTAL_LENGTH_AT can be
// read; both dynamic_cfg_init_segment and for_each_segment read that word.
constexpr size_t PARTITION_HEADER_SIZE = sizeof(tlv_partition_header);
constexpr size_t HEADER_TOTAL_LENGTH_AT = 16;

// Pairs delete[] with the new[] of allocate_image, so an image released to part->buffer can later
// be freed by free_part with delete[].
struct partition_image_deleter {
    void operator()(uint8_t* buffer) const { delete[] buffer; }
};
using image_ptr = std::unique_ptr<uint8_t[], partition_image_deleter>;

// Null instead of an exception when the size cannot be allocated; callers turn null into
// no_memory.
image_ptr allocate_image(size_t size) {
    return image_ptr(new (std::nothrow) uint8_t[size]);
}

// The outcome of a TLV edit: no_space when it does not fit, absent when the
// item is not there, invalid for anything else that failed.
nv_io_outcome tlv_outcome(tlv_status rc) {
    // TLV_NOT_FOUND becomes absent and TLV_NO_SPACE becomes no_space; every other status,
    // including ones added later, becomes invalid.
    switch (rc) {
    case TLV_OK:
        return nv_io_outcome::ok;
    case TLV_NOT_FOUND:
        return nv_io_outcome::absent;
    case TLV_NO_SPACE:
        return nv_io_outcome::no_space;
    default:
        return nv_io_outcome::invalid;
    }
}

// A view over the first partition of the part's image; false when the image
// does not hold a valid partition.
bool first_partition(dynamic_cfg_part* part, nvram_partition_t* view) {
    return tlv_init_partition_from_buffer(view, part->buffer, part->buffer_size, part->reporter) ==
           TLV_OK;
}

// Parts are shared by walking the master port's list and looking at each port's open context. A
// port has a context there only while one is open, so an image lives only while some port of the
// adapter holds it. Requires dev->master_port.
dynamic_cfg_part* find_dyn_cfg_part(twu_device* dev, nv_part_type type) {
    TW_REQUIRE(dev->master_port != nullptr);
    for (twu_sll* node = dev->master_port->ports.head; node != nullptr; node = node->next) {
        dynamic_cfg_context* ctx = twu_device_of_node(node)->dyn_context;
        // The factory-default copy and the live one are different partitions and
        // must never share an image.
        if (ctx != nullptr && ctx->part->type == type)
            return ctx->part;
    }
    return nullptr;
}

// Opens the partition through `dev`, else through the adapter's other ports
// in list order; the outcome is the last attempt's.
nv_result<nv_context*> open_through_adapter(nv_store& store, twu_device* dev, nv_part_type type) {
    // `opened` receives the port that opened the partition; only the handle is used here.
    twu_device* opened = nullptr;
    return nv_memory_open_ports(store, dev, type, 0, &opened, false);
}

bool decode_dynamic_config(dynamic_cfg_part* part) {
    nvram_partition_t view;
    return tlv_init_partition_from_buffer(&view, part->buffer, part->buffer_size, part->reporter) ==
           TLV_OK;
}

// Rebuilds the image as an empty configuration whose generation is above the
// damaged one's, so that the firmware takes it as the newer copy.
void reset_dynamic_config(dynamic_cfg_part* part) {
    // Stays 0 when the image does not start with a partition header, so the rebuilt image then
    // gets generation 1.
    uint32_t old_generation = 0;
    if (tlv_word_read(part->buffer) == TLV_TAG_PARTITION_HEADER)
        old_generation = tlv_get_partition_generation(part->buffer, part->buffer_size);
    // Rewrites the whole buffer as an empty configuration, throwing away whatever it held.
    tlv_init_dynamic_config_buf(part->buffer, static_cast<unsigned>(part->buffer_size));
    nvram_partition_t view;
    if (tlv_init_partition_from_buffer(&view, part->buffer, part->buffer_size, part->reporter) ==
        TLV_OK)
        tlv_set_partition_generation(&view, old_generation + 1);
}

// Reads the whole partition into a new part.
nv_io_result<dynamic_cfg_part*> load_part(nv_store& store, twu_device* dev, nv_part_type type,
                                          const tlv_reporter* reporter) {
    // The unique_ptr frees the part on every early return below; the image buffer is attached only
    // just before release, so no early return has a buffer to free.
    auto part = std::unique_ptr<dynamic_cfg_part>(new (std::nothrow) dynamic_cfg_part);
    if (!part)
        return {nv_io_outcome::no_memory, nullptr};
    part->store = &store;
    part->type = type;
    part->reporter = reporter;
    // The handle is kept by the store, so a failure after this point leaves it open there for the
    // next attempt.
    const nv_result<nv_context*> opened = open_through_adapter(store, dev, type);
    if (!opened.ok())
        return {nv_io_outcome_of(opened.outcome), nullptr};
    part->nv = opened.value;
    // The bytes as they are on the adapter (or as this run last wrote them);
    // the part edits its own copy.
    const nv_result<const std::vector<uint8_t>*> stored =
        nv_memory_content(store, part->nv, nv_whole_read{});
    if (!stored.ok())
        return {nv_io_outcome_of(stored.outcome), nullptr};
    part->buffer_size = stored.value->size();
    // Too small to hold even an empty partition: nothing could be decoded or
    // rebuilt in it.
    if (part->buffer_size < MIN_PARTITION_SIZE || part->buffer_size > UINT32_MAX)
        return {nv_io_outcome::failed, nullptr};
    image_ptr image = allocate_image(part->buffer_size);
    if (!image)
        return {nv_io_outcome::no_memory, nullptr};
    std::memcpy(image.get(), stored.value->data(), part->buffer_size);
    part->buffer = image.release();
    // An undecodable image is not an error: the port gets an empty configuration with a higher
    // generation, which the next write puts on the adapter.
    if (!decode_dynamic_config(part.get()))
        reset_dynamic_config(part.get());
    return {nv_io_outcome::ok, part.release()};
}

// The handle stays open in the run's memory for the next open of the partition.
void free_part(dynamic_cfg_part* part) {
    // Only the part and its image are freed; part->nv belongs to the store.
    delete[] part->buffer;
    delete part;
}

const char* partition_name(nv_part_type type) {
    return type == NV_PART_DYNAMIC_CFG_DEFAULTS ? "factory-default dynamic configuration"
                                                : "dynamic configuration";
}

// Writes the whole image with a full erase, verified: the partition must
// still hold what the run read, and must hold the image afterwards. No
// progress is reported: the image goes in one call.
nv_io_outcome write_image(dynamic_cfg_part* part, nv_progress_fn) {
    // nv_whole_read{} makes the verified write compare against the partition as it was read whole.
    // The progress callback is ignored.
    return nv_io_outcome_of(nv_memory_write(*part->store, part->nv,
                                            {part->buffer, part->buffer_size}, nv_whole_read{},
                                            partition_name(part->type)));
}

// --- Segment walk -------------------------------------------------------------------
// An image may hold several partitions back to back; versions and VPD
// strings are written into each of them.

// Whether a partition starts at `at` with `remaining` bytes left: ok with the
// view built; no_space when one would run past the image; invalid when none
// starts here or one starts but does not decode.
nv_io_outcome dynamic_cfg_init_segment(uint8_t* at, size_t remaining, nvram_partition_t* view,
                                       const tlv_reporter* reporter) {
    // Checked first so that the total-length word is never read past the end of the image.
    if (remaining < PARTITION_HEADER_SIZE)
        return nv_io_outcome::invalid;
    const uint32_t total_length = tlv_word_read(at + HEADER_TOTAL_LENGTH_AT);
    // A length that runs past the image is no_space, before the tag is checked, so a declared
    // length that is too large is reported as such even when no header tag is there.
    if (total_length > remaining)
        return nv_io_outcome::no_space;
    if (tlv_word_read(at) != TLV_TAG_PARTITION_HEADER)
        return nv_io_outcome::invalid;
    if (tlv_init_partition_from_buffer(view, at, remaining, reporter) != TLV_OK)
        return nv_io_outcome::invalid;
    return nv_io_outcome::ok;
}

// Applies `update` to each partition in turn, starting at the image's start. A failure to find a
// partition at the start is returned. A failure at a later position ends the walk with ok, because
// the chain has ended there. Any update failure stops the walk with that outcome. Example: image
// of 4096 bytes with one partition of total length 2048, then zero bytes: the second pass finds no
// header tag and the walk ends ok.
template <typename Update> nv_io_outcome for_each_segment(dynamic_cfg_part* part, Update update) {
    uint8_t* at = part->buffer;
    size_t remaining = part->buffer_size;
    for (bool first = true;; first = false) {
        nvram_partition_t view;
        nv_io_outcome rc = dynamic_cfg_init_segment(at, remaining, &view, part->reporter);
        if (rc != nv_io_outcome::ok)
            return first ? rc : nv_io_outcome::ok;
        rc = update(&view);
        if (rc != nv_io_outcome::ok)
            return rc;
        const uint32_t total_length = tlv_word_read(at + HEADER_TOTAL_LENGTH_AT);
        // A partition must leave bytes after it for the walk to go on; one that reaches or passes
        // the end of the image ends the walk with no_space.
        if (total_length >= remaining)
            return nv_io_outcome::no_space;
        at += total_length;
        remaining -= total_length;
    }
}

// --- Versions --------------------------------------------------------------------------

uint32_t version_partition_type(image_type_e type) {
    // Only the image types listed in nvram_part_type_from_image_type may be passed; any other
    // fails the requirement.
    int partn = nvram_part_type_from_image_type(type);
    TW_REQUIRE(partn >= 0);
    return static_cast<uint32_t>(partn);
}

// The eight value bytes hold four 16-bit little-endian numbers, in the order a, b, c, d.
firmware_version version_from_le(const uint8_t* value) {
    return {tw_load_le16(value), tw_load_le16(value + 2), tw_load_le16(value + 4),
            tw_load_le16(value + 6)};
}

// The version item of the first partition in the image, if it holds one.
bool recorded_version(dynamic_cfg_part* part, uint32_t partn, firmware_version* version) {
    nvram_partition_t view;
    if (tlv_init_partition_from_buffer(&view, part->buffer, part->buffer_size, part->reporter) !=
        TLV_OK)
        return false;
    // Items shorter than the 8 bytes of a version count as having no version.
    if (tlv_find(&view.tlv_cursor, TLV_TAG_FIRMWARE_VERSION(partn)) != TLV_OK ||
        tlv_length(&view.tlv_cursor) < 8)
        return false;
    *version = version_from_le(static_cast<const uint8_t*>(tlv_value(&view.tlv_cursor)));
    return true;
}

} // namespace

int nvram_part_type_from_image_type(image_type_e type) {
    switch (type) {
    case IMAGE_TYPE_BOOTROM:
        return 0x0300;
    case IMAGE_TYPE_MCFW:
        return 0x0100;
    case IMAGE_TYPE_FPGA:
        return 0x0B00;
    case IMAGE_TYPE_FPGA_BACKUP:
        return 0x0B01;
    case IMAGE_TYPE_FCFW:
        return 0x0B02;
    case IMAGE_TYPE_MUMFW:
        return 0x0C00;
    case IMAGE_TYPE_UEFIROM:
        return 0x0D00;
    case IMAGE_TYPE_BUNDLE:
        return 0x1E00;
    // -1 marks an image type that has no firmware partition number; version_partition_type refuses
    // it.
    default:
        return -1;
    }
}

// A do-nothing progress callback for writes that report none.
void no_progress(const char*, int) {}

// --- Opening and closing ------------------------------------------------------------------

nv_io_result<dynamic_cfg_context*> dynamic_cfg_open(nv_store& store, twu_device* dev,
                                                    nv_part_type type,
                                                    const tlv_reporter* reporter) {
    TW_REQUIRE(dev != nullptr);
    // Factory-default copies are kept when bits 8 to 11 of the device id are 0xB or higher.
    // Example: id 0x0B03 masks to 0x0B00 and is accepted for NV_PART_DYNAMIC_CFG_DEFAULTS, while
    // id 0x0A03 masks to 0x0A00 and is refused with invalid.
    const bool defaults_kept = (dev->pci_device_id & 0x0F00) >= 0x0B00;
    if (type != NV_PART_DYNAMIC_CFG && !(type == NV_PART_DYNAMIC_CFG_DEFAULTS && defaults_kept))
        return {nv_io_outcome::invalid, nullptr};
    auto ctx = std::unique_ptr<dynamic_cfg_context>(new (std::nothrow) dynamic_cfg_context{});
    if (!ctx)
        return {nv_io_outcome::no_memory, nullptr};
    ctx->twu_dev = dev;
    ctx->part = find_dyn_cfg_part(dev, type);
    if (ctx->part == nullptr) {
        const nv_io_result<dynamic_cfg_part*> loaded = load_part(store, dev, type, reporter);
        if (!loaded.ok())
            return {loaded.outcome, nullptr};
        ctx->part = loaded.value;
    }
    // Each context holds one reference to the part; dynamic_cfg_close frees the part when the last
    // reference goes.
    ctx->part->refcnt++;

    // The firmware expects a sound VPD block for the port; a missing or damaged
    // one is replaced by the empty block (it reaches the adapter with the next
    // sync).
    const uint8_t* vpd = dyn_vpd_buffer(ctx.get());
    // The result of reset_dyn_vpd is not checked, so the open succeeds even when the empty block
    // could not be put in place.
    if (vpd == nullptr || !vpd_is_valid(vpd, dyn_vpd_available_len(ctx.get())))
        reset_dyn_vpd(ctx.get());

    // Publishing the context here lets find_dyn_cfg_part reach this part from the adapter's other
    // ports. A second open on the same port replaces the pointer.
    dev->dyn_context = ctx.get();
    return {nv_io_outcome::ok, ctx.release()};
}

void dynamic_cfg_close(dynamic_cfg_context* ctx) {
    TW_REQUIRE(ctx != nullptr && ctx->part != nullptr);
    TW_REQUIRE(ctx->part->refcnt > 0);
    if (--ctx->part->refcnt == 0)
        free_part(ctx->part);
    // Cleared only when this context is still the published one, so closing an older context
    // leaves a newer one reachable.
    if (ctx->twu_dev->dyn_context == ctx)
        ctx->twu_dev->dyn_context = nullptr;
    delete ctx;
}

int dynamic_cfg_get_buf(dynamic_cfg_context* ctx, uint8_t** buf, size_t* size) {
    TW_REQUIRE(ctx != nullptr && buf != nullptr && size != nullptr);
    *buf = ctx->part->buffer;
    *size = ctx->part->buffer_size;
    return 0;
}

// --- Writing ---------------------------------------------------------------------------------

nv_io_outcome dynamic_cfg_sync(dynamic_cfg_context* ctx, nv_progress_fn progress) {
    TW_REQUIRE(ctx != nullptr);
    nvram_partition_t view;
    if (!first_partition(ctx->part, &view))
        return nv_io_outcome::invalid;
    // The generation is raised in the image itself before the write, so the firmware takes this
    // copy as the newer one.
    tlv_increment_partition_generation(&view);
    return write_image(ctx->part, progress);
}

int dynamic_cfg_set_generation(void* buf, size_t len, uint32_t generation,
                               const tlv_reporter* reporter) {
    nvram_partition_t view;
    if (tlv_init_partition_from_buffer(&view, buf, len, reporter) != TLV_OK)
        return 1;
    // Returns 0 on success and 1 when the buffer does not decode or the generation cannot be set.
    return tlv_set_partition_generation(&view, generation) == TLV_OK ? 0 : 1;
}

bool dynamic_cfg_same_but_generation(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // Identical spans are equal even when neither decodes.
    if (std::equal(a.begin(), a.end(), b.begin(), b.end()))
        return true;
    if (a.size() != b.size())
        return false;
    std::vector<uint8_t> left(a.begin(), a.end());
    std::vector<uint8_t> right(b.begin(), b.end());
    // Both copies get generation 0, so that images differing only in their generation word compare
    // equal. An image that does not decode makes the answer false.
    return dynamic_cfg_set_generation(left.data(), left.size(), 0) == 0 &&
           dynamic_cfg_set_generation(right.data(), right.size(), 0) == 0 && left == right;
}

nv_io_outcome dynamic_cfg_set_bundle_update_disabled(dynamic_cfg_context* ctx) {
    TW_REQUIRE(ctx != nullptr);
    nvram_partition_t view;
    if (!first_partition(ctx->part, &view))
        return nv_io_outcome::invalid;
    // A one-byte array gives the append a real pointer while the value length stays 0.
    static const uint8_t no_value[1] = {};
    tlv_status rc =
        tlv_update_or_append_to_partition(&view, TAG_BUNDLE_UPDATE_DISABLED, no_value, 0);
    if (rc != TLV_OK)
        return tlv_outcome(rc);
    tlv_increment_partition_generation(&view);
    return write_image(ctx->part, no_progress);
}

// Success when the flag is absent. Otherwise the item is deleted in the image only: nothing is
// written and the generation is unchanged.
nv_io_outcome dynamic_cfg_remove_bundle_update_disabled(dynamic_cfg_context* ctx) {
    TW_REQUIRE(ctx != nullptr);
    nvram_partition_t view;
    if (!first_partition(ctx->part, &view))
        return nv_io_outcome::invalid;
    tlv_status rc = tlv_find(&view.tlv_cursor, TAG_BUNDLE_UPDATE_DISABLED);
    if (rc == TLV_NOT_FOUND)
        return nv_io_outcome::ok;
    if (rc != TLV_OK)
        return tlv_outcome(rc);
    return tlv_outcome(tlv_delete_from_partition(&view.tlv_cursor));
}

// --- Versions --------------------------------------------------------------------------------

bool bundle_meta_get_version(nv_store& store, twu_device* dev, image_type_e type,
                             firmware_version* version, const tlv_reporter* reporter) {
    TW_REQUIRE(dev != nullptr && version != nullptr);
    const uint32_t partn = version_partition_type(type);
    // Opens the adapter's bundle metadata partition through this port; a failed open just means
    // that no version is found there.
    const nv_result<nv_context*> nv = nv_memory_open(store, dev, NV_PART_BUNDLE_METADATA, 0);
    if (!nv.ok())
        return false;
    bool found = false;
    const nv_result<const std::vector<uint8_t>*> stored =
        nv_memory_content(store, nv.value, nv_whole_read{});
    const size_t size = stored.ok() ? stored.value->size() : 0;
    // The cursor walks a copy: the run's memory is never written through a view.
    image_ptr image = size >= MIN_PARTITION_SIZE ? allocate_image(size) : nullptr;
    if (image) {
        std::memcpy(image.get(), stored.value->data(), size);
        nvram_partition_t view;
        if (tlv_init_partition_from_buffer(&view, image.get(), size, reporter) == TLV_OK &&
            tlv_find(&view.tlv_cursor, TLV_TAG_BUNDLE_META_COMP_VER(partn)) == TLV_OK &&
            tlv_length(&view.tlv_cursor) >= 8) {
            *version = version_from_le(static_cast<const uint8_t*>(tlv_value(&view.tlv_cursor)));
            found = true;
        }
    }
    return found;
}

firmware_version dynamic_cfg_get_version(dynamic_cfg_context* ctx, image_type_e type) {
    TW_REQUIRE(ctx != nullptr);
    const uint32_t partn = version_partition_type(type);
    firmware_version version{};
    // Versions from the bundle metadata partition win; the version item of the image's first
    // partition is the fallback, then a zeroed version.
    if (bundle_meta_get_version(*ctx->part->store, ctx->twu_dev, type, &version,
                                ctx->part->reporter))
        return version;
    if (!recorded_version(ctx->part, partn, &version))
        version = {};
    return version;
}

nv_io_outcome dynamic_cfg_set_version(dynamic_cfg_context* ctx, image_type_e type, uint32_t subtype,
                                      firmware_version version, bool set_subtype) {
    TW_REQUIRE(ctx != nullptr);
    const uint32_t partn = version_partition_type(type);
    uint8_t version_le[8];
    tw_store_le16(version_le, version.a);
    tw_store_le16(version_le + 2, version.b);
    tw_store_le16(version_le + 4, version.c);
    tw_store_le16(version_le + 6, version.d);
    uint8_t subtype_le[4];
    tw_store_le32(subtype_le, subtype);
    // Every partition in the image gets the 8-byte version, and the 4-byte subtype when asked. The
    // first failing partition stops the walk, leaving the partitions before it already changed.
    // Only the image is edited.
    return for_each_segment(ctx->part, [&](nvram_partition_t* view) {
        tlv_status rc = tlv_update_or_append_to_partition(view, TLV_TAG_FIRMWARE_VERSION(partn),
                                                          version_le, sizeof version_le);
        if (rc == TLV_OK && set_subtype)
            rc = tlv_update_or_append_to_partition(view, TLV_TAG_PARTITION_SUBTYPE(partn),
                                                   subtype_le, sizeof subtype_le);
        return tlv_outcome(rc);
    });
}

// --- VPD ---------------------------------------------------------------------------------------

uint32_t dyn_vpd_tag(const twu_device* dev) {
    // Bits 9 to 11 equal to 0x0A00 select the adapter-wide item. Example: ids 0x0A03 and 0x0B03
    // both mask to 0x0A00 and get the global tag, while 0x0C03 masks to 0x0C00 and gets the item
    // of its port index.
    if ((dev->pci_device_id & 0x0E00) == 0x0A00)
        return TLV_TAG_GLOBAL_DYNAMIC_VPD;
    return TLV_TAG_PF_DYNAMIC_VPD(dev->port_index);
}

namespace {

// This port's VPD item in the first partition: its value and length.
bool find_vpd_item(dynamic_cfg_context* ctx, uint8_t** value, size_t* len) {
    nvram_partition_t view;
    if (ctx->part->buffer == nullptr ||
        tlv_init_partition_from_buffer(&view, ctx->part->buffer, ctx->part->buffer_size,
                                       ctx->part->reporter) != TLV_OK)
        return false;
    if (tlv_find(&view.tlv_cursor, dyn_vpd_tag(ctx->twu_dev)) != TLV_OK)
        return false;
    *value = static_cast<uint8_t*>(tlv_value(&view.tlv_cursor));
    *len = tlv_length(&view.tlv_cursor);
    return true;
}

} // namespace

uint8_t* dyn_vpd_buffer(dynamic_cfg_context* ctx) {
    TW_REQUIRE(ctx != nullptr);
    uint8_t* value = nullptr;
    size_t len = 0;
    return find_vpd_item(ctx, &value, &len) ? value : nullptr;
}

size_t dyn_vpd_available_len(dynamic_cfg_context* ctx) {
    TW_REQUIRE(ctx != nullptr);
    uint8_t* value = nullptr;
    size_t len = 0;
    return find_vpd_item(ctx, &value, &len) ? len : 0;
}

namespace {

// Puts the empty block in place of the item `tag`, at the end of the items.
nv_io_outcome replace_vpd_item(nvram_partition_t* view, uint32_t tag) {
    // A missing item is not an error: the empty block is then simply appended.
    tlv_status rc = tlv_find(&view->tlv_cursor, tag);
    if (rc == TLV_OK)
        rc = tlv_delete_from_partition(&view->tlv_cursor);
    if (rc != TLV_OK && rc != TLV_NOT_FOUND)
        return tlv_outcome(rc);
    return tlv_outcome(
        tlv_append_to_partition(view, tag, vpd_dynamic_init, sizeof vpd_dynamic_init));
}

} // namespace

nv_io_outcome reset_dyn_vpd(dynamic_cfg_context* ctx) {
    TW_REQUIRE(ctx != nullptr);
    nvram_partition_t view;
    if (!first_partition(ctx->part, &view))
        return nv_io_outcome::invalid;
    return replace_vpd_item(&view, dyn_vpd_tag(ctx->twu_dev));
}

// Works on a caller's image rather than a part, with no reporter. A valid item is left untouched;
// a missing or invalid one is replaced by the empty block.
nv_io_outcome dynamic_cfg_mend_port_vpd(void* image, size_t size, const twu_device* dev) {
    nvram_partition_t view;
    if (tlv_init_partition_from_buffer(&view, image, size) != TLV_OK)
        return nv_io_outcome::invalid;
    const uint32_t tag = dyn_vpd_tag(dev);
    if (tlv_find(&view.tlv_cursor, tag) == TLV_OK &&
        vpd_is_valid(static_cast<const uint8_t*>(tlv_value(&view.tlv_cursor)),
                     tlv_length(&view.tlv_cursor)))
        return nv_io_outcome::ok;
    return replace_vpd_item(&view, tag);
}

nv_io_result<size_t> dynamic_cfg_get_string(dynamic_cfg_context* ctx, char k1, char k2, char* buf,
                                            size_t buf_len) {
    TW_REQUIRE(ctx != nullptr && buf != nullptr && buf_len >= 1);
    uint8_t* vpd = nullptr;
    size_t vpd_len = 0;
    size_t at = 0;
    // vpd_find's 0 is taken as "keyword not found"; a missing or invalid VPD block gives absent
    // the same way.
    if (find_vpd_item(ctx, &vpd, &vpd_len) && vpd_is_valid(vpd, vpd_len))
        at = vpd_find(vpd, k1, k2);
    if (at == 0)
        return {nv_io_outcome::absent, 0};
    // The byte after the two keyword characters is the value length, and the value starts right
    // after it.
    const size_t n = vpd[at + 2];
    const size_t copied = n < buf_len - 1 ? n : buf_len - 1;
    std::memcpy(buf, vpd + at + 3, copied);
    buf[copied] = '\0';
    // Returns the full value length, not the number of bytes copied. Example: n = 10 and buf_len =
    // 5 copy 4 bytes, put the terminator at buf[4] and return 10, so a caller can see the
    // truncation.
    return {nv_io_outcome::ok, n};
}

nv_io_outcome dynamic_cfg_set_string(dynamic_cfg_context* ctx, char k1, char k2, const char* str) {
    TW_REQUIRE(ctx != nullptr);
    uint8_t* vpd = nullptr;
    size_t vpd_len = 0;
    if (!find_vpd_item(ctx, &vpd, &vpd_len) || !vpd_is_valid(vpd, vpd_len)) {
        // A missing or invalid block is first replaced by the empty block, so that the keyword can
        // be added to it.
        if (const nv_io_outcome reset = reset_dyn_vpd(ctx); reset != nv_io_outcome::ok)
            return reset;
        if (!find_vpd_item(ctx, &vpd, &vpd_len))
            return nv_io_outcome::invalid;
    }
    const size_t used = vpd_used_len(vpd);
    const size_t str_len = str != nullptr ? std::strlen(str) : 0;
    // Room for the used block plus a new keyword: two keyword characters, one length byte and the
    // text. Example: 20 used bytes and "ABC" give 26. A null `str` deletes the keyword, which
    // needs no extra room.
    const size_t capacity = used + (str != nullptr ? str_len + 3 : 0);
    image_ptr scratch = allocate_image(capacity);
    if (!scratch)
        return nv_io_outcome::no_memory;
    std::memcpy(scratch.get(), vpd, used);
    if (str != nullptr) {
        if (vpd_set(scratch.get(), capacity, k1, k2, str, str_len) != 0)
            return errno == ENOSPC ? nv_io_outcome::no_space : nv_io_outcome::invalid;
    } else {
        vpd_delete(scratch.get(), k1, k2);
    }
    const uint32_t tag = dyn_vpd_tag(ctx->twu_dev);
    const size_t new_len = vpd_used_len(scratch.get());
    // The new block replaces this port's item in every partition of the image. A partition without
    // the item stops the walk with absent. Only the image is edited.
    return for_each_segment(ctx->part, [&](nvram_partition_t* view) {
        tlv_status rc = tlv_find(&view->tlv_cursor, tag);
        if (rc == TLV_OK)
            rc = tlv_modify_in_partition(&view->tlv_cursor, scratch.get(), new_len);
        return tlv_outcome(rc);
    });
}
