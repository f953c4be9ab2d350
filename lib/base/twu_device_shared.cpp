/*
 * Groups port records that share a serial number into adapter lists, and reads the text fields of
 * single records. Each list is threaded through the `ports` node embedded in every record, and
 * twu_device_of_node turns a node back into its record by subtracting that member's offset.
 * twu_group_devices drives the grouping: it starts a list at each record not yet grouped, then
 * appends every later record with the same serial. The PCI-address readers unpack
 * "domain:bus:device.function" hexadecimal text into one packed number, which the bus comparison
 * shifts apart.
 */
#include "base/twu_device_shared.h"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "base/utils.h"

// offsetof is only guaranteed for standard-layout types, so a member that breaks the layout stops
// the build here rather than breaking twu_device_of_node.
static_assert(std::is_standard_layout_v<twu_device>,
              "a ports-list node is mapped back to its record by its offset");

twu_device* twu_device_of_node(twu_sll* node) {
    TW_REQUIRE(node != nullptr);
    // The node must be the `ports` member of a record. Example: a node at address p, in a record
    // whose `ports` member sits at offset k, gives back the record at p - k.
    return reinterpret_cast<twu_device*>(reinterpret_cast<char*>(node) -
                                         offsetof(twu_device, ports));
}

const twu_device* twu_device_of_node(const twu_sll* node) {
    return twu_device_of_node(const_cast<twu_sll*>(node));
}

void twu_start_ports_list(twu_device* master) {
    TW_REQUIRE(master != nullptr);
    TW_REQUIRE(master->ports.head == nullptr);
    master->master_port = master;
    // The head points at the master's own node, so a walk from the head visits the master first
    // and then the other ports in the order they were appended.
    master->ports.head = &master->ports;
    master->ports.next = nullptr;
    master->ports_count = 1;
}

void twu_add_to_ports(twu_device* master, twu_device* dev) {
    TW_REQUIRE(master != nullptr && dev != nullptr);
    TW_REQUIRE(master->ports.head != nullptr);
    // A record that heads a list (the master itself included) cannot join another.
    TW_REQUIRE(dev->ports.head == nullptr);
    // The walk starts at the master's own node and ends at the last node, so each append costs one
    // step per port already listed.
    twu_sll* last = master->ports.head;
    while (last->next != nullptr) {
        // Appending a record twice would close the list into a loop.
        TW_REQUIRE(last->next != &dev->ports);
        last = last->next;
    }
    last->next = &dev->ports;
    dev->ports.next = nullptr;
    master->ports_count++;
}

void twu_group_devices(twu_device* pdevs, int ndevs) {
    TW_REQUIRE(pdevs != nullptr);
    TW_REQUIRE(ndevs >= 0);
    // Example: serials A, B, A at indexes 0, 1, 2 make record 0 the master of a two-port list (0,
    // 2), and record 1 the master of a one-port list; the outer loop skips record 2 because its
    // master_port is set by then.
    for (int i = 0; i < ndevs; ++i) {
        twu_device* master = &pdevs[i];
        if (master->master_port != nullptr)
            continue;
        twu_start_ports_list(master);
        for (int j = i + 1; j < ndevs; ++j) {
            twu_device* dev = &pdevs[j];
            if (dev->master_port != nullptr)
                continue;
            // Two empty serial numbers compare equal, so all records without a serial end up in
            // one list.
            if (std::strncmp(dev->serial_number, master->serial_number, TWU_SERIAL_NUMBER_SIZE) !=
                0)
                continue;
            // master_port is set here so that the outer loop later skips this record instead of
            // starting a second list from it.
            dev->master_port = master;
            twu_add_to_ports(master, dev);
        }
    }
}

bool twu_maybe_vf(const twu_device* dev) {
    TW_REQUIRE(dev != nullptr);
    // Before grouping, master_port is null, so every record answers false until twu_group_devices
    // has run.
    return dev->master_port != nullptr && dev->serial_number[0] == '\0';
}

bool twu_is_tarnwick_serial(const char* serial_number) {
    TW_REQUIRE(serial_number != nullptr);
    // Read at most one character past either accepted length, so an
    // unterminated record field is never overrun.
    size_t length = strnlen(serial_number, 25);
    if (length == 24) {
        for (size_t i = 0; i < length; ++i)
            if (!std::isdigit(static_cast<unsigned char>(serial_number[i])))
                return false;
        return true;
    }
    if (length == 12)
        return serial_number[0] == 'S' && serial_number[5] == 'R';
    return false;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads one hexadecimal number at *text and moves past it; false when there
// is no digit or the number does not fit in 32 bits.
bool read_hex(const char*& text, unsigned int* value) {
    unsigned long long n = 0;
    const char* p = text;
    // Digits are taken up to the first non-hexadecimal character, so a separator or the terminator
    // ends the number.
    for (int digit; (digit = hex_value(*p)) >= 0; ++p) {
        n = n << 4 | static_cast<unsigned>(digit);
        // n is at most 0xFFFFFFFF before each shift, so the 64-bit value cannot wrap and this
        // catches a ninth significant digit; leading zeros are accepted in any count.
        if (n > 0xFFFFFFFFull)
            return false;
    }
    if (p == text)
        return false;
    *value = static_cast<unsigned int>(n);
    text = p;
    return true;
}

bool expect(const char*& text, char c) {
    if (*text != c)
        return false;
    ++text;
    return true;
}

} // namespace

int get_pci_addr_nums(const char* pci_addr, unsigned int* domain, unsigned int* bus,
                      unsigned int* device, unsigned int* function) {
    TW_REQUIRE(pci_addr != nullptr && domain != nullptr && bus != nullptr && device != nullptr &&
               function != nullptr);
    const char* p = pci_addr;
    // Example: "0000:03:00.1" gives domain 0, bus 3, device 0 and function 1. The && chain stops
    // at the first failing step and leaves the later outputs unset.
    bool ok = read_hex(p, domain) && expect(p, ':') && read_hex(p, bus) && expect(p, ':') &&
              read_hex(p, device) && expect(p, '.') && read_hex(p, function);
    return ok ? 0 : -1;
}

uint32_t twu_parse_pci_addr(const twu_device* dev) {
    if (dev == nullptr)
        return TWU_PCI_ADDR_INVALID;
    // The field is fixed-size; never read past it even if the service filled it.
    char text[TWU_PCI_ADDR_SIZE + 1] = {};
    std::memcpy(text, dev->pci_addr, TWU_PCI_ADDR_SIZE);
    unsigned int domain, bus, device, function;
    if (get_pci_addr_nums(text, &domain, &bus, &device, &function) != 0)
        return TWU_PCI_ADDR_INVALID;
    // Example: "0000:03:00.1" packs to 0x301, with bus 3 in bits 8 to 15, device 0 in bits 3 to 7
    // and function 1 in bits 0 to 2.
    return domain << 16 | bus << 8 | device << 3 | function;
}

bool twu_on_same_pci_bus(const twu_device* a, const twu_device* b) {
    uint32_t pa = twu_parse_pci_addr(a);
    uint32_t pb = twu_parse_pci_addr(b);
    // Shifting by 8 drops device and function and keeps domain and bus, so 0x300 and 0x301 compare
    // equal. The invalid value is tested first, so two unreadable addresses never match.
    return pa != TWU_PCI_ADDR_INVALID && pb != TWU_PCI_ADDR_INVALID && pa >> 8 == pb >> 8;
}
