// Boot-ROM configuration partition: where a port's block sits in the
// partition for each adapter family, and the block's checksum and option
// framing. Nothing here talks to the adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/twu_device_shared.h"

// Layout of the boot-ROM configuration partition of one family.
struct tw_expcfg_param {
    size_t cfg_length;   // bytes of one block slot
    uint32_t num_pfs;    // slots in the partition
    size_t partn_length; // bytes of the whole partition
};

// CEDAR: one 4096-byte partition per port holding one block.
inline constexpr tw_expcfg_param cedar_expcfg_param = {4096, 1, 4096};
// DAMSON and DAMSON2: one 65536-byte partition per adapter; slot i (the port
// index) is the 2048 bytes at i * 2048. The second half is not ours.
inline constexpr tw_expcfg_param damson_expcfg_param = {2048, 16, 65536};
inline constexpr tw_expcfg_param damson2_expcfg_param = {2048, 16, 65536};

// Selects the whole partition rather than the device's slot in
// bootrom_read and bootrom_write (nvstore/bootrom_io.h).
inline constexpr int EXPROM_WHOLE_PARTITION = 1;

// The layout of the device's family: 0, or -1 for a family without one.
int get_expcfg_params(const twu_device* dev, tw_expcfg_param* params);
// The same by the PCI device ID of the adapter.
int get_expcfg_params_of(uint32_t pci_device_id, tw_expcfg_param* params);

// Whether each port has a boot-ROM partition of its own (CEDAR) rather than a
// slot in the adapter's one.
bool bootrom_partition_per_port(uint32_t pci_device_id);

// The block of the port with `port_index` within an image of the whole
// partition (CEDAR: the image itself), cut to the image; empty when the
// family has no layout, the port has no slot or the image does not reach it.
std::span<const uint8_t> bootrom_slot(std::span<const uint8_t> image, uint32_t pci_device_id,
                                      unsigned port_index);

// Sum of `len` bytes modulo 256; 0 for a length of 0 or less.
uint8_t count_checksum(const uint8_t* buf, int len);

// Option framing of a block: from byte 1, one tag byte and one length byte
// followed by that many value bytes; tag 0 is a one-byte pad, 0xFF the end.
inline constexpr uint8_t DHCP_PAD = 0x00;
inline constexpr uint8_t DHCP_END = 0xFF;

// Length of the DHCP-style option data in `buf`: the position of the end tag
// (0xFF), else where the trailing run of pad bytes (0) begins; -1 when there
// is neither, or when an option runs past the end.
int get_real_dhcp_len(const uint8_t* buf, int len);

// Whether a block is sound as stored: its bytes sum to 0 modulo 256 and its
// options end inside it (an end tag or trailing padding).
bool bootrom_block_valid(std::span<const uint8_t> block);

// Puts an end tag where the option data of the first `count` bytes of `buf`
// ends, when it ends in padding, and keeps the checksum right: the option ROM
// stops at the end tag. The length of the option data (get_real_dhcp_len of
// the bytes after the checksum byte), or -1 when it has no end.
int bootrom_block_end_tag(uint8_t* buf, int count);
