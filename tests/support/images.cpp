/*
 * Builds and reads back two test images as raw bytes: a 4096-byte tagged boot-ROM block and a
 * dynamic-configuration partition. It also wraps an engine context over a pair of such images.
 * make_block groups items, writes tag/length/value runs and an end tag, then sets byte 0 so that
 * all bytes sum to zero. block_value walks the block with block_find, and walks it twice for an
 * inner tag. dyncfg_builder queues items, and build lays out the header, 4-byte-padded items,
 * trailer and end marker, then sets a checksum word so the 32-bit word sum is zero; the readers
 * rely on walk, which stops at the first trailer. engine_fixture keeps the images and word
 * pointers alive for the context and sends engine output into one process-wide string shared by
 * every fixture.
 */
#include "support/images.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "twgpxe/pci_ids.h"
#include "twgpxe/twgpxe.h"

namespace twtest {

namespace {

// ---- boot-ROM block --------------------------------------------------------

constexpr uint8_t BLOCK_END = 0xFF;

// Byte 0 is cleared before summing so that an old checksum does not count. Example: if the other
// bytes sum to 510, then 510 % 256 is 254, so byte 0 becomes 2 and the total is 512.
void block_fix_checksum(bytes& block) {
    block[0] = 0;
    unsigned sum = 0;
    for (uint8_t b : block)
        sum += b;
    // When the other bytes already sum to a multiple of 256, 256 - 0 narrows to 0.
    block[0] = static_cast<uint8_t>(256 - sum % 256);
}

// Finds `tag` (< 256) in [pos, limit): the offset of its header, or nothing.
// Filler zeros are skipped; the walk stops at the end tag and never reads past
// `limit`.
std::optional<size_t> block_find(std::span<const uint8_t> b, size_t pos, size_t limit,
                                 uint8_t tag) {
    // Each item is a tag byte, a length byte and that many value bytes. A zero tag is a one-byte
    // filler.
    while (pos < limit) {
        if (b[pos] == 0) {
            ++pos;
            continue;
        }
        // The walk stops on the end tag, and also when the two header bytes would cross `limit`.
        if (b[pos] == BLOCK_END || pos + 2 > limit)
            return std::nullopt;
        // Example: a tag at 10 with length 3 has its value at 12..14, and the next item starts at
        // 15.
        const size_t next = pos + 2 + b[pos + 1];
        if (next > limit)
            return std::nullopt;
        if (b[pos] == tag)
            return pos;
        pos = next;
    }
    return std::nullopt;
}

// The walk starts at 1 because byte 0 is the checksum. Unlike block_find, a value that runs past
// the buffer only ends the loop, which then returns false.
bool block_reaches_end(std::span<const uint8_t> b) {
    size_t pos = 1;
    while (pos < b.size()) {
        if (b[pos] == 0) {
            ++pos;
            continue;
        }
        if (b[pos] == BLOCK_END)
            return true;
        if (pos + 2 > b.size())
            return false;
        pos += 2 + b[pos + 1];
    }
    return false;
}

// ---- dynamic configuration --------------------------------------------------

constexpr uint32_t TAG_HEADER = 0x7A3CDA7Au;
constexpr uint32_t TAG_TRAILER = 0x7A3C1A57u;
constexpr uint32_t TAG_END = 0xEEEEEEEEu;
constexpr uint16_t TYPE_DYNAMIC_CONFIG = 0x0500;
// The header is five words: tag, a length word of 12, type with preset, generation and total
// length.
constexpr size_t HEADER_SIZE = 20;
// The trailer is four words: tag, a length of 8, generation and checksum. The 4-byte end marker
// follows it and is not counted here.
constexpr size_t TRAILER_SIZE = 16;

// Reads little-endian with no bounds check, so callers must ensure that off + 4 <= size.
uint32_t rd32(std::span<const uint8_t> b, size_t off) {
    return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
           static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

void wr32(std::span<uint8_t> b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Rounds up to a multiple of 4: 0→0, 5→8, 8→8.
size_t padded(size_t len) {
    return (len + 3) & ~size_t{3};
}

struct item_pos {
    size_t offset; // of the header
    uint32_t tag;
    uint32_t length;
};

// Items from offset 0 up to and including the first trailer, bounded by the
// buffer; `complete` tells whether the walk reached a trailer soundly.
struct walk_result {
    std::vector<item_pos> items;
    bool complete = false;
};

// The header is walked as an ordinary item, since 8 + 12 = HEADER_SIZE, so in a sound image
// items[0] is the header. A value running past the buffer or a truncated tag/length pair ends the
// walk with `complete` false.
walk_result walk(std::span<const uint8_t> b) {
    walk_result r;
    size_t off = 0;
    while (off + 4 <= b.size()) {
        const uint32_t tag = rd32(b, off);
        if (tag == TAG_END || off + 8 > b.size())
            return r;
        const uint32_t len = rd32(b, off + 4);
        // An oversized `len` is rejected before padding, so the offset sum that follows stays
        // small.
        if (len > b.size() || off + 8 + padded(len) > b.size())
            return r;
        r.items.push_back({off, tag, len});
        if (tag == TAG_TRAILER) {
            r.complete = true;
            return r;
        }
        off += 8 + padded(len);
    }
    return r;
}

// Sums only whole words below `length`, wrapping modulo 2^32. A partial final word is ignored.
uint32_t word_sum(std::span<const uint8_t> b, size_t length) {
    uint32_t sum = 0;
    for (size_t off = 0; off + 4 <= length; off += 4)
        sum += rd32(b, off);
    return sum;
}

} // namespace

// ---------------------------------------------------------------------------

bytes be16(uint16_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

bytes le16(uint16_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// 0x01 + 0xFF = 0x100, so the block sums to zero and byte 1 is already the end tag.
bytes make_empty_block() {
    bytes block(BLOCK_SIZE, 0);
    block[0] = 0x01;
    block[1] = BLOCK_END;
    return block;
}

// Works in two passes. The first collects top-level values and inner-item groups in order of first
// appearance, and the second writes them from offset 1.
bytes make_block(const std::vector<block_item>& items) {
    // Group inner items under their encapsulating tag, in order of appearance.
    std::vector<std::pair<uint8_t, bytes>> top;
    for (const block_item& it : items) {
        if (it.value.size() > 255)
            throw std::invalid_argument("block value over 255 bytes");
        // This is built for every item, but it is used only when the tag is 256 or more.
        const bytes inner_item = [&] {
            bytes b{static_cast<uint8_t>(it.tag & 0xFF), static_cast<uint8_t>(it.value.size())};
            b.insert(b.end(), it.value.begin(), it.value.end());
            return b;
        }();
        // Plain items are appended without any duplicate check, so a repeated tag is written
        // twice.
        if (it.tag < 256) {
            top.emplace_back(static_cast<uint8_t>(it.tag), it.value);
            continue;
        }
        // Example: tag 0x0305 becomes inner item 05 inside outer item 03. A later 0x0307 is
        // appended to the same group.
        const auto outer = static_cast<uint8_t>(it.tag >> 8);
        auto group =
            std::find_if(top.begin(), top.end(), [&](const auto& g) { return g.first == outer; });
        if (group == top.end()) {
            top.emplace_back(outer, inner_item);
        } else {
            group->second.insert(group->second.end(), inner_item.begin(), inner_item.end());
        }
    }
    bytes block(BLOCK_SIZE, 0);
    size_t pos = 1;
    for (const auto& [tag, value] : top) {
        // A group's whole run of inner items must fit the one-byte outer length.
        if (value.size() > 255)
            throw std::invalid_argument("encapsulated items over 255 bytes");
        block[pos++] = tag;
        block[pos++] = static_cast<uint8_t>(value.size());
        std::copy(value.begin(), value.end(), block.begin() + static_cast<long>(pos));
        pos += value.size();
    }
    // Everything after the end tag stays zero, and both walkers skip that as filler.
    block[pos] = BLOCK_END;
    block_fix_checksum(block);
    return block;
}

// For a tag of 256 or more, the inner search is limited to the outer item's value, e.g. 0x0305 is
// looked up only inside item 03.
std::optional<bytes> block_value(std::span<const uint8_t> block, uint16_t tag) {
    if (block.size() < 2)
        return std::nullopt;
    std::optional<size_t> at;
    if (tag < 256) {
        at = block_find(block, 1, block.size(), static_cast<uint8_t>(tag));
    } else {
        const auto outer = block_find(block, 1, block.size(), static_cast<uint8_t>(tag >> 8));
        if (!outer)
            return std::nullopt;
        const size_t begin = *outer + 2;
        // block_find already checked that this outer value fits in the block, so the limit here
        // never passes the end.
        at = block_find(block, begin, begin + block[*outer + 1], static_cast<uint8_t>(tag & 0xFF));
    }
    if (!at)
        return std::nullopt;
    // block_find has already checked that this length byte keeps the value inside its limit.
    const auto first = block.begin() + static_cast<long>(*at + 2);
    return bytes(first, first + block[*at + 1]);
}

bool block_is_valid(std::span<const uint8_t> block) {
    unsigned sum = 0;
    for (uint8_t b : block)
        sum += b;
    // A block of the wrong size fails even when its sum and item walk are correct.
    return block.size() == BLOCK_SIZE && sum % 256 == 0 && block_reaches_end(block);
}

// ---------------------------------------------------------------------------

bytes pf_record::encode() const {
    // Each 16-bit field is stored low byte first.
    bytes v(16);
    v[0] = vfs_total;
    v[1] = port_allocation;
    v[2] = static_cast<uint8_t>(vectors_per_pf);
    v[3] = static_cast<uint8_t>(vectors_per_pf >> 8);
    v[4] = static_cast<uint8_t>(vectors_per_vf);
    v[5] = static_cast<uint8_t>(vectors_per_vf >> 8);
    v[6] = pf_bar0_aperture;
    v[7] = pf_bar2_aperture;
    v[8] = vf_bar0_aperture;
    v[9] = vf_base;
    v[10] = static_cast<uint8_t>(supp_pagesz);
    v[11] = static_cast<uint8_t>(supp_pagesz >> 8);
    v[12] = static_cast<uint8_t>(msix_vec_base);
    v[13] = static_cast<uint8_t>(msix_vec_base >> 8);
    v[14] = reserved[0];
    v[15] = reserved[1];
    return v;
}

// Pre-filling with 0xFF leaves the fields of a short value at 0xFF, and bytes past 16 are ignored.
// Example: a 2-byte value sets vfs_total and port_allocation, and vectors_per_pf reads 0xFFFF.
pf_record pf_record::decode(std::span<const uint8_t> value) {
    uint8_t v[16];
    std::memset(v, 0xFF, sizeof v);
    std::copy_n(value.begin(), std::min<size_t>(value.size(), sizeof v), v);
    pf_record r;
    r.vfs_total = v[0];
    r.port_allocation = v[1];
    r.vectors_per_pf = static_cast<uint16_t>(v[2] | v[3] << 8);
    r.vectors_per_vf = static_cast<uint16_t>(v[4] | v[5] << 8);
    r.pf_bar0_aperture = v[6];
    r.pf_bar2_aperture = v[7];
    r.vf_bar0_aperture = v[8];
    r.vf_base = v[9];
    r.supp_pagesz = static_cast<uint16_t>(v[10] | v[11] << 8);
    r.msix_vec_base = static_cast<uint16_t>(v[12] | v[13] << 8);
    r.reserved[0] = v[14];
    r.reserved[1] = v[15];
    return r;
}

// Tags are not deduplicated. Readers return the first match, so a repeated tag hides the later
// items.
dyncfg_builder& dyncfg_builder::item(uint32_t tag, bytes value) {
    items_.push_back({tag, std::move(value)});
    return *this;
}

dyncfg_builder& dyncfg_builder::port_mode(uint32_t mode) {
    return item(0x10110000u, le32(mode));
}

// The value is four little-endian 16-bit words: max_pf_number, 0xFFFF, vf_aper, 0xFFFF. A
// max_pf_number of -1 is stored as FF FF.
dyncfg_builder& dyncfg_builder::pcie_config(int16_t max_pf_number, uint16_t vf_aper) {
    bytes v = le16(static_cast<uint16_t>(max_pf_number));
    for (uint16_t f : {uint16_t{0xFFFF}, vf_aper, uint16_t{0xFFFF}}) {
        const bytes b = le16(f);
        v.insert(v.end(), b.begin(), b.end());
    }
    return item(0x10070000u, v);
}

// The slot is added to the low bits of the base tag, so slot 3 gives 0x10080003.
dyncfg_builder& dyncfg_builder::pf(unsigned slot, const pf_record& rec) {
    return item(0x10080000u + slot, rec.encode());
}

dyncfg_builder& dyncfg_builder::vlan(unsigned slot, uint32_t tag) {
    return item(0x10130000u + slot, le32(tag));
}

dyncfg_builder& dyncfg_builder::vswitch(unsigned port, uint32_t type) {
    return item(0x10120000u + port, le32(type));
}

dyncfg_builder& dyncfg_builder::rate_limit(unsigned slot, bytes value) {
    return item(0x101B0000u + slot, std::move(value));
}

dyncfg_builder& dyncfg_builder::firmware_variant(uint32_t variant) {
    return item(0x100B0000u, le32(variant));
}

dyncfg_builder& dyncfg_builder::generation(uint32_t g) {
    generation_ = g;
    return *this;
}

dyncfg_builder& dyncfg_builder::preset(uint16_t p) {
    preset_ = p;
    return *this;
}

// Total = 20 header + 16 trailer + 4 end marker, plus 8 + padded value for each item. Example: one
// 4-byte item gives 52.
bytes dyncfg_builder::build(size_t size) const {
    size_t total = HEADER_SIZE + TRAILER_SIZE + 4;
    for (const entry& e : items_)
        total += 8 + padded(e.value.size());
    if (total > size || size % 4 != 0)
        throw std::invalid_argument("partition does not fit");
    // Bytes past `total` keep the 0xFF fill.
    bytes b(size, 0xFF);
    wr32(b, 0, TAG_HEADER);
    wr32(b, 4, 12);
    wr32(b, 8, TYPE_DYNAMIC_CONFIG | static_cast<uint32_t>(preset_) << 16);
    wr32(b, 12, generation_);
    wr32(b, 16, static_cast<uint32_t>(total));
    size_t off = HEADER_SIZE;
    for (const entry& e : items_) {
        wr32(b, off, e.tag);
        wr32(b, off + 4, static_cast<uint32_t>(e.value.size()));
        // Padding must be zeroed here because the buffer was filled with 0xFF.
        std::fill_n(b.begin() + static_cast<long>(off + 8), padded(e.value.size()), 0);
        std::copy(e.value.begin(), e.value.end(), b.begin() + static_cast<long>(off + 8));
        off += 8 + padded(e.value.size());
    }
    wr32(b, off, TAG_TRAILER);
    wr32(b, off + 4, 8);
    wr32(b, off + 8, generation_);
    // The checksum word is zero while summing so that it does not count itself. The end marker
    // written next lies inside `total`, so it is summed as well.
    wr32(b, off + 12, 0);
    wr32(b, off + 16, TAG_END);
    // The checksum sits at total - 8, and this value makes the word sum over `total` bytes zero
    // modulo 2^32.
    wr32(b, off + 12, 0u - word_sum(b, total));
    return b;
}

bytes make_empty_dyncfg(size_t size) {
    return dyncfg_builder{}.build(size);
}

// The checks run in order, and only the first failure is reported.
std::string dyncfg_problem(std::span<const uint8_t> image) {
    if (image.size() < HEADER_SIZE + TRAILER_SIZE + 4)
        return "image too small";
    if (rd32(image, 0) != TAG_HEADER || rd32(image, 4) != 12)
        return "bad header";
    const walk_result w = walk(image);
    if (!w.complete)
        return "no sound trailer";
    const item_pos& trailer = w.items.back();
    if (trailer.length != 8)
        return "trailer has the wrong length";
    // `end` is the offset of the end marker, and the header's total length must count it.
    const size_t end = trailer.offset + TRAILER_SIZE;
    if (end + 4 > image.size() || rd32(image, end) != TAG_END)
        return "trailer is not last";
    if (rd32(image, 12) != rd32(image, trailer.offset + 8))
        return "generations differ";
    if (rd32(image, 16) != end + 4)
        return "total length does not match";
    // This sum includes the checksum word itself, so a sound image sums to zero.
    if (word_sum(image, end + 4) != 0)
        return "bad checksum";
    return {};
}

// An incomplete walk still yields the tags it got before stopping.
std::vector<uint32_t> dyncfg_tags(std::span<const uint8_t> image) {
    std::vector<uint32_t> tags;
    const walk_result w = walk(image);
    for (const item_pos& it : w.items)
        if (it.tag != TAG_HEADER && it.tag != TAG_TRAILER)
            tags.push_back(it.tag);
    return tags;
}

// The returned length is the stored one, without padding. A damaged image yields only the items
// before the damage.
std::optional<bytes> dyncfg_value(std::span<const uint8_t> image, uint32_t tag) {
    for (const item_pos& it : walk(image).items) {
        if (it.tag != tag)
            continue;
        const auto first = image.begin() + static_cast<long>(it.offset + 8);
        return bytes(first, first + it.length);
    }
    return std::nullopt;
}

// Reads the first 4 bytes little-endian, and any extra bytes are ignored.
std::optional<uint32_t> dyncfg_u32(std::span<const uint8_t> image, uint32_t tag) {
    const auto v = dyncfg_value(image, tag);
    if (!v || v->size() < 4)
        return std::nullopt;
    return rd32(*v, 0);
}

std::optional<pf_record> dyncfg_pf(std::span<const uint8_t> image, unsigned slot) {
    const auto v = dyncfg_value(image, 0x10080000u + slot);
    if (!v)
        return std::nullopt;
    return pf_record::decode(*v);
}

// These header readers do no bounds checks, so the image must hold at least 20 bytes.
uint32_t dyncfg_generation(std::span<const uint8_t> image) {
    return rd32(image, 12);
}

uint32_t dyncfg_total_length(std::span<const uint8_t> image) {
    return rd32(image, 16);
}

uint16_t dyncfg_preset(std::span<const uint8_t> image) {
    // The preset sits in the upper half of the type word, as build writes it.
    return static_cast<uint16_t>(rd32(image, 8) >> 16);
}

// Relies only on the header's total length. Example: with total 52 the trailer spans 32..47, so
// the checksum is at 44 = 52 - 8.
void dyncfg_fix_checksum(std::span<uint8_t> image) {
    // The header's total length places the trailer, whatever the items between.
    const size_t total = rd32(image, 16);
    if (total < HEADER_SIZE + TRAILER_SIZE + 4 || total > image.size())
        throw std::invalid_argument("no trailer to fix");
    const size_t cks = total - 8;
    wr32(image, cks, 0);
    wr32(image, cks, 0u - word_sum(image, total));
}

// Sixteen slots are checked, and a slot whose record is absent stays empty.
std::vector<std::optional<uint8_t>> dyncfg_pf_ports(std::span<const uint8_t> image) {
    std::vector<std::optional<uint8_t>> ports(16);
    for (unsigned slot = 0; slot < 16; ++slot)
        if (const auto rec = dyncfg_pf(image, slot))
            ports[slot] = rec->port_allocation;
    return ports;
}

// ---------------------------------------------------------------------------

uint32_t device_id_alder() {
    return tw_device_identity(0x0703);
}
uint32_t device_id_birch() {
    return tw_device_identity(0x0813);
}
uint32_t device_id_cress() {
    return tw_device_identity(0x0903);
}
uint32_t device_id_cumin() {
    return tw_device_identity(0x0923);
}
uint32_t device_id_damson() {
    return tw_device_identity(0x0A03);
}
uint32_t device_id_damson2() {
    return tw_device_identity(0x0B03);
}

// ---------------------------------------------------------------------------

namespace {

// The function-local static is shared by every fixture, which is why messages() and
// take_messages() are static.
std::string& captured() {
    static std::string text;
    return text;
}

// Each piece of text is appended as given, with no separator added.
void capture_printer(twgpxe_log_type, const char* text) {
    captured() += text;
}

// Returns 1 whatever it is passed.
int accept_every_change(int, twgpxe_option_ref*) {
    return 1;
}

} // namespace

// Clearing the captured text makes messages() start with this fixture's own output. An empty
// dyncfg is passed as a null pointer.
engine_fixture::engine_fixture(uint32_t pci_device_id, unsigned port_index, bytes dyncfg,
                               bytes block, unsigned subtype, std::vector<std::string> words)
    : block_(std::move(block)), dyncfg_(std::move(dyncfg)), words_(std::move(words)) {
    if (block_.size() != BLOCK_SIZE)
        throw std::invalid_argument("block must be 4096 bytes");
    // These point into words_ strings, which are not changed afterwards, so the pointers stay
    // valid while the context lives.
    for (std::string& w : words_)
        word_ptrs_.push_back(w.data());
    captured().clear();
    ctx_ = twgpxe_init_with_subtype(
        pci_device_id, port_index, subtype, block_.data(), static_cast<int>(block_.size()),
        dyncfg_.empty() ? nullptr : dyncfg_.data(), static_cast<int>(dyncfg_.size()),
        word_ptrs_.data(), static_cast<int>(word_ptrs_.size()), capture_printer, twgpxe_lt_always,
        accept_every_change);
    // Throwing here means the destructor does not run, so fini is never called on a null context.
    if (ctx_ == nullptr)
        throw std::runtime_error("engine init failed");
}

engine_fixture::~engine_fixture() {
    if (ctx_ != nullptr)
        twgpxe_fini(ctx_);
}

// The port index is written straight into the existing context.
void engine_fixture::set_port_index(unsigned port_index) {
    ctx_->device_info.port_index = port_index;
}

const std::string& engine_fixture::messages() {
    return captured();
}

// The swap returns the text and leaves the shared buffer empty for the next capture.
std::string engine_fixture::take_messages() {
    std::string text;
    text.swap(captured());
    return text;
}

} // namespace twtest
