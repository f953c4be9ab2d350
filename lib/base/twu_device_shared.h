// The port record, the list that groups ports into adapters, and the small
// operations on record texts (PCI address, serial number).
#pragma once

#include <cstdint>

// Opened and owned by the dynamic-configuration store; the device layer only
// carries the pointer.
struct dynamic_cfg_context;

struct twu_device;

// List node embedded in every record as its `ports` member. The port a node
// stands for is the record that contains it.
struct twu_sll {
    // In the master: its own `ports` node, the first node of the adapter's list.
    // In every other record: null.
    twu_sll* head = nullptr;
    // The `ports` node of the next port of the same adapter, or null.
    twu_sll* next = nullptr;
};

// Device type: bits 8 to 11 of the PCI device ID.
enum twu_device_types : uint32_t {
    TWU_DEVICE_TYPE_CEDAR = 0x900,
    TWU_DEVICE_TYPE_DAMSON = 0xA00,
    TWU_DEVICE_TYPE_DAMSON2 = 0xB00,
};

inline constexpr uint32_t TWU_DEVICE_TYPE_MASK = 0xF00;

inline constexpr uint32_t twu_device_type(uint32_t pci_device_id) {
    return pci_device_id & TWU_DEVICE_TYPE_MASK;
}

inline constexpr unsigned TWU_NETIF_NAME_SIZE = 16;
inline constexpr unsigned TWU_MAC_ADDR_SIZE = 18;
inline constexpr unsigned TWU_SERIAL_NUMBER_SIZE = 25;
inline constexpr unsigned TWU_PCI_ADDR_SIZE = 32;

// One port of a supported adapter, as the management service describes it.
struct twu_device {
    char netif_name[TWU_NETIF_NAME_SIZE] = {};       // interface name, NUL-terminated
    char mac_addr[TWU_MAC_ADDR_SIZE] = {};           // normalised, "00-0F-53-01-02-03"
    char serial_number[TWU_SERIAL_NUMBER_SIZE] = {}; // same on every port of an adapter
    uint32_t pci_device_id = 0;                      // vendor << 16 | device
    uint32_t pci_subsystem_id = 0;
    char pci_addr[TWU_PCI_ADDR_SIZE] = {}; // "0000:03:00.1"
    unsigned int port_index = 0;           // 0-based index on the adapter
    int phy_type = 0;                      // carried, not interpreted
    twu_device* master_port = nullptr;     // itself for the master; null until grouped
    twu_sll ports;                         // node in the adapter's ports list
    int ports_count = 0;                   // in the master: ports of the adapter
    dynamic_cfg_context* dyn_context = nullptr;
    void* priv = nullptr; // unused, always null
};

// The record that contains a list node.
twu_device* twu_device_of_node(twu_sll* node);
const twu_device* twu_device_of_node(const twu_sll* node);

// Makes `master` the master of a list holding only itself: `master_port` is
// the record, `ports.head` its own node, `ports.next` null, `ports_count` 1.
// Its `ports.head` must still be null.
void twu_start_ports_list(twu_device* master);

// Appends `dev` at the end of the ports list of `master` and counts it. `dev`
// must not head a list of its own and must not be `master`.
void twu_add_to_ports(twu_device* master, twu_device* dev);

// Groups `ndevs` records into adapters by serial number (exact comparison):
// the lowest-indexed ungrouped record of each serial becomes the master, the
// other records with that serial follow it in array order. Records that
// already have a master are left alone.
void twu_group_devices(twu_device* pdevs, int ndevs);

// A grouped record without a serial number is presumed to be a virtual function.
bool twu_maybe_vf(const twu_device* dev);

// Whether the text has the form of the maker's adapter serial numbers:
// 24 decimal digits, or 12 characters with 'S' first and 'R' sixth.
bool twu_is_tarnwick_serial(const char* serial_number);

// Reads "domain:bus:device.function" in hexadecimal. Returns 0 with the four
// numbers set, or -1 when the text does not hold them (the outputs may then
// hold part of what was read).
int get_pci_addr_nums(const char* pci_addr, unsigned int* domain, unsigned int* bus,
                      unsigned int* device, unsigned int* function);

inline constexpr uint32_t TWU_PCI_ADDR_INVALID = 0xFFFFFFFF;

// The record's PCI address packed as domain << 16 | bus << 8 | device << 3 |
// function, or TWU_PCI_ADDR_INVALID for a null record or an unreadable text.
uint32_t twu_parse_pci_addr(const twu_device* dev);

// Whether both records have readable PCI addresses on the same domain and bus.
bool twu_on_same_pci_bus(const twu_device* a, const twu_device* b);
