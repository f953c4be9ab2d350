// The run's list of enumerated adapter ports (kept in its context) and the
// lookups on it. The list is enumerated once and kept for the rest of the
// run; the records returned are the list's own, so callers may compare them
// by identity.
#pragma once

#include <cstddef>
#include <string>

#include "base/twu_device_shared.h"
#include "context.h"

// Sets `*pdevs` to the enumerated array and returns the count, negative when
// enumeration failed. The first enumeration that yields an array is kept;
// until then every call asks the server again.
int get_devices(twboot_context& context, twu_device** pdevs);

// The first port whose interface name is exactly `ifname`; null with errno
// ENOENT when there is none, null when enumeration fails.
twu_device* get_device_by_ifname(twboot_context& context, const char* ifname);

// The first port with the MAC address `mac_addr` (any accepted spelling);
// null with errno EINVAL when it is not a MAC address, ENOENT when no port has
// it, null when enumeration fails.
twu_device* get_device_by_mac(twboot_context& context, const char* mac_addr);

// Copies the interface name of the port with that MAC address into `ifname`
// (`ifnamelen` at least 16). 0, or -1 with errno EINVAL or ENOENT, or -1 when
// enumeration fails.
int get_ifname_by_mac(twboot_context& context, const char* mac_addr, char* ifname,
                      size_t ifnamelen);

// Writes one line per port, the interface name left-justified in 16 columns
// and the MAC address, into `buf`. 0, or -1 when enumeration fails or the
// lines do not fit (a line that would need the last byte for its terminator
// does not fit).
int get_all_adapters_list(twboot_context& context, char* buf, size_t len);

// A port's interface name or MAC address as the server sent it, made safe to
// print inside a line: controls and bidirectional overrides become '?'
// (base/printable.h). Ordinary names come back unchanged.
std::string printable_name(const char* text);
