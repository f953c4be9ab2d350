// Test helpers that make realistic adapter images and read fields back.
//
// The builders and readers here work on the raw bytes with their own small
// codecs, independent of the libraries under test, so a test can tell a fault
// in the code under test from a fault in the way the image was made:
//   - the port's 4096-byte tagged boot-ROM configuration block;
//   - the adapter's dynamic-configuration partition (header, TLV items,
//     trailer, end marker, checksum), with port mode, per-PF records, VLAN
//     and vswitch items;
//   - an engine context over a pair of such images, capturing every message
//     the engine prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct twgpxe_context;

namespace twtest {

using bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Boot-ROM configuration block.

inline constexpr size_t BLOCK_SIZE = 4096;

// One setting of the block; tags of 256 or more are inner items of the
// encapsulating item tag >> 8. Multi-byte numbers are big-endian in the block.
struct block_item {
    uint16_t tag;
    bytes value;
};

// Big-endian value bytes of a number, for block_item values.
bytes be16(uint16_t v);
bytes be32(uint32_t v);

// The empty block: 01 FF, then zeros.
bytes make_empty_block();
// A block holding the items, inner items grouped into their encapsulating
// item in the order given, with a correct checksum.
bytes make_block(const std::vector<block_item>& items);
// Value bytes stored under `tag`, or nothing when absent or the block is damaged.
std::optional<bytes> block_value(std::span<const uint8_t> block, uint16_t tag);
// Whether the bytes sum to 0 modulo 256 and the item list reaches its end tag.
bool block_is_valid(std::span<const uint8_t> block);

// ---------------------------------------------------------------------------
// Dynamic-configuration partition.

inline constexpr size_t DYNCFG_SIZE = 4096;

// Little-endian value bytes, for dynamic-configuration item values.
bytes le16(uint16_t v);
bytes le32(uint32_t v);

// One per-PF record. Fields left at their initialisers hold the values a new
// PF gets from the firmware defaults; port 0xFF means "computed from the slot".
struct pf_record {
    uint8_t vfs_total = 0;
    uint8_t port_allocation = 0xFF;
    uint16_t vectors_per_pf = 32;
    uint16_t vectors_per_vf = 8;
    uint8_t pf_bar0_aperture = 8;
    uint8_t pf_bar2_aperture = 23;
    uint8_t vf_bar0_aperture = 20;
    uint8_t vf_base = 0xFF;
    uint16_t supp_pagesz = 0xFFFF;
    uint16_t msix_vec_base = 0xFFFF;
    uint8_t reserved[2] = {0xFF, 0xFF};

    bytes encode() const; // the 16 value bytes
    static pf_record decode(std::span<const uint8_t> value);
    bool operator==(const pf_record&) const = default;
};

// Builds a partition item by item. Items land in the order they are added.
class dyncfg_builder {
  public:
    dyncfg_builder& item(uint32_t tag, bytes value);
    dyncfg_builder& port_mode(uint32_t mode);
    // The adapter-wide PCIe record: max_pf_number, then the apertures all 0xFF
    // except vf_aper when given.
    dyncfg_builder& pcie_config(int16_t max_pf_number, uint16_t vf_aper = 0xFFFF);
    dyncfg_builder& pf(unsigned slot, const pf_record& rec = {});
    dyncfg_builder& vlan(unsigned slot, uint32_t tag);
    dyncfg_builder& vswitch(unsigned port, uint32_t type);
    dyncfg_builder& rate_limit(unsigned slot, bytes value = le32(0));
    dyncfg_builder& firmware_variant(uint32_t variant);
    dyncfg_builder& generation(uint32_t g);
    dyncfg_builder& preset(uint16_t p);

    // The partition in a buffer of `size` bytes, the rest 0xFF.
    bytes build(size_t size = DYNCFG_SIZE) const;

  private:
    struct entry {
        uint32_t tag;
        bytes value;
    };
    std::vector<entry> items_;
    uint32_t generation_ = 2;
    uint16_t preset_ = 0;
};

// An empty partition (header and trailer only), as the formatter makes it.
bytes make_empty_dyncfg(size_t size = DYNCFG_SIZE);

// Empty when the partition is valid, else what is wrong with it: header,
// trailer, trailer last, equal generations, total length, checksum.
std::string dyncfg_problem(std::span<const uint8_t> image);
// Tags of the items between header and trailer, in order.
std::vector<uint32_t> dyncfg_tags(std::span<const uint8_t> image);
// Value of the first item with `tag`, or nothing (also for a damaged image).
std::optional<bytes> dyncfg_value(std::span<const uint8_t> image, uint32_t tag);
std::optional<uint32_t> dyncfg_u32(std::span<const uint8_t> image, uint32_t tag);
std::optional<pf_record> dyncfg_pf(std::span<const uint8_t> image, unsigned slot);
// Header fields.
uint32_t dyncfg_generation(std::span<const uint8_t> image);
uint32_t dyncfg_total_length(std::span<const uint8_t> image);
uint16_t dyncfg_preset(std::span<const uint8_t> image);
// Recomputes the trailer checksum (placed by the header's total length) after a
// test has damaged or patched bytes.
void dyncfg_fix_checksum(std::span<uint8_t> image);

// Per-PF layout read back: the port of every slot that holds a PF (0xFF kept),
// and nothing for empty slots.
std::vector<std::optional<uint8_t>> dyncfg_pf_ports(std::span<const uint8_t> image);

// ---------------------------------------------------------------------------
// Device identities of the families, for contexts.

uint32_t device_id_alder();
uint32_t device_id_birch();
uint32_t device_id_cress();
uint32_t device_id_cumin();
uint32_t device_id_damson();
uint32_t device_id_damson2();

// ---------------------------------------------------------------------------
// An engine context over its own pair of images. The engine prints into
// `messages()` (every class, in order).
class engine_fixture {
  public:
    engine_fixture(uint32_t pci_device_id, unsigned port_index, bytes dyncfg,
                   bytes block = make_empty_block(), unsigned subtype = 0xFFFFFFFFu,
                   std::vector<std::string> words = {});
    ~engine_fixture();
    engine_fixture(const engine_fixture&) = delete;
    engine_fixture& operator=(const engine_fixture&) = delete;

    twgpxe_context* ctx() const { return ctx_; }
    // The images the context works on; patch their bytes, never resize them.
    bytes& dyncfg() { return dyncfg_; }
    bytes& block() { return block_; }
    std::span<const uint8_t> dyncfg_view() const { return dyncfg_; }
    // Moves the context to another port of the same adapter.
    void set_port_index(unsigned port_index);

    // Text printed since creation or the last take_messages().
    static const std::string& messages();
    static std::string take_messages();

  private:
    bytes block_;
    bytes dyncfg_;
    std::vector<std::string> words_;
    std::vector<char*> word_ptrs_;
    twgpxe_context* ctx_ = nullptr;
};

} // namespace twtest
