// What a fresh adapter holds in each of its NV partitions.
#pragma once

#include <cstdint>
#include <vector>

#include "host.h"

namespace twsim {

// Tags and layouts of the records a fresh dynamic configuration carries.
inline constexpr uint32_t kTagFirmwareVersion = 0x10060000;  // + partition type
inline constexpr uint32_t kTagPartitionSubtype = 0x00050000; // + partition type
inline constexpr uint32_t kTagPcieConfig = 0x10070000;
inline constexpr uint32_t kTagPerPfPcieConfig = 0x10080000; // + PF slot
inline constexpr uint32_t kTagPfDynamicVpd = 0x10030000;    // + port index
inline constexpr uint32_t kTagGlobalDynamicVpd = 0x10200000;
inline constexpr uint32_t kTagBundleMetaCompVer = 0x50A20000; // + partition type

// Magic at the start of a simulated controller-firmware image.
inline constexpr uint8_t kMcfwMagic[4] = {'T', 'W', 'F', 'W'};

// The bytes of a partition as a new adapter leaves the factory; always `p.size` bytes.
std::vector<uint8_t> fresh_partition(const host& h, const partition& p);

// Physical port numbers of the adapter's PFs in a fresh configuration, slot by slot.
std::vector<unsigned> fresh_pf_ports(const host& h, const adapter& a);

} // namespace twsim
