/*
 * Keeps the run's enumerated ports in the context and looks ports up in them. get_devices
 * enumerates through the context's session only until it gets an array, and after that hands back
 * the kept one. The lookups all go through get_devices and return pointers into that array, which
 * the context frees when it ends. Failures come back as null or -1, with errno naming a bad
 * identifier or a port not found.
 */
#include "device_shared.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/printable.h"
#include "base/utils.h"
#include "nvapi/twu_device.h"

namespace {

// A name that does not fit the field with its terminator is refused first, because strncmp looks
// at only the field's size and would otherwise match a longer name on its prefix.
bool name_is(const twu_device& dev, const char* name) {
    return strnlen(name, sizeof dev.netif_name) < sizeof dev.netif_name &&
           strncmp(dev.netif_name, name, sizeof dev.netif_name) == 0;
}

} // namespace

int get_devices(twboot_context& context, twu_device** pdevs) {
    if (context.devices == nullptr) {
        // Without a session nothing is asked. A failed enumeration is not kept, so the next call
        // asks the server again.
        if (context.session == nullptr)
            return -1;
        twu_device* devs = nullptr;
        int count = twu_device_enum(*context.session, &devs);
        if (count < 0)
            return count;
        context.devices = devs;
        context.device_count = count;
    }
    *pdevs = context.devices;
    return context.device_count;
}

twu_device* get_device_by_ifname(twboot_context& context, const char* ifname) {
    twu_device* devs = nullptr;
    int count = get_devices(context, &devs);
    if (count < 0)
        return nullptr;
    // An empty name names no port, whatever the server listed.
    for (int i = 0; ifname[0] != '\0' && i < count; i++)
        if (name_is(devs[i], ifname))
            return &devs[i];
    errno = ENOENT;
    return nullptr;
}

twu_device* get_device_by_mac(twboot_context& context, const char* mac_addr) {
    char normalised[TW_MAC_ADDR_TEXT_SIZE];
    // normalise_mac_addr returns null for text that is no MAC address. Only the normalised
    // spelling is compared, so any accepted spelling finds the port.
    if (normalise_mac_addr(mac_addr, normalised) == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    twu_device* devs = nullptr;
    int count = get_devices(context, &devs);
    if (count < 0)
        return nullptr;
    for (int i = 0; i < count; i++)
        if (strncmp(devs[i].mac_addr, normalised, sizeof devs[i].mac_addr) == 0)
            return &devs[i];
    errno = ENOENT;
    return nullptr;
}

int get_ifname_by_mac(twboot_context& context, const char* mac_addr, char* ifname,
                      size_t ifnamelen) {
    TW_REQUIRE(ifnamelen >= sizeof(twu_device::netif_name));
    twu_device* dev = get_device_by_mac(context, mac_addr);
    if (dev == nullptr)
        return -1;
    // The precision keeps the copy within the field even when the field lacks a terminator, and
    // ifnamelen is checked above to hold that much.
    snprintf(ifname, ifnamelen, "%.*s", static_cast<int>(sizeof dev->netif_name - 1),
             dev->netif_name);
    return 0;
}

int get_all_adapters_list(twboot_context& context, char* buf, size_t len) {
    twu_device* devs = nullptr;
    int count = get_devices(context, &devs);
    if (count < 0)
        return -1;
    size_t used = 0;
    if (len > 0)
        buf[0] = '\0';
    for (int i = 0; i < count; i++) {
        // room is never zero once a line has been written, because every written line leaves at
        // least one spare byte. Example: a 19-character line offered 20 bytes is refused, since 19
        // + 1 >= 20 would leave no byte beyond its terminator.
        size_t room = len - used;
        // Width and precision 16 pad short names to 16 columns and cut longer ones there.
        int n = snprintf(buf + used, room, "%-*.*s  %s\n", 16, 16,
                         printable_name(devs[i].netif_name).c_str(),
                         printable_name(devs[i].mac_addr).c_str());
        if (n < 0 || static_cast<size_t>(n) + 1 >= room)
            return -1;
        used += static_cast<size_t>(n);
    }
    return 0;
}

std::string printable_name(const char* text) {
    return cim_printable(text, cim_text_shape::one_line);
}
