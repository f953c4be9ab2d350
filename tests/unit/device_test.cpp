// Port records: MAC and PCI address texts, serial numbers, grouping of ports
// into adapters, and the byte-order helpers shared by every library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "base/twu_device_shared.h"
#include "base/utils.h"
#include "nvapi/twu_device.h"

namespace {

// Turns a case's `name` field into the test's name, so a grouping test shows up as
// Arrays/Grouping.OneAdapter.
template <class Case> std::string param_name(const testing::TestParamInfo<Case>& p) {
    return p.param.name;
}

// --- Record layout -----------------------------------------------------------

static_assert(sizeof(twu_device::netif_name) == 16);
// 18 bytes hold the 17 characters of "00-0F-53-01-02-03" plus its terminator, and 25 bytes hold a
// 24-digit serial plus its terminator.
static_assert(sizeof(twu_device::mac_addr) == 18);
static_assert(sizeof(twu_device::serial_number) == 25);
static_assert(sizeof(twu_device::pci_addr) == 32);
// This chain pins the field order, so any reordering of the record's fields fails to compile.
static_assert(offsetof(twu_device, netif_name) < offsetof(twu_device, mac_addr));
static_assert(offsetof(twu_device, mac_addr) < offsetof(twu_device, serial_number));
static_assert(offsetof(twu_device, serial_number) < offsetof(twu_device, pci_device_id));
static_assert(offsetof(twu_device, pci_device_id) < offsetof(twu_device, pci_subsystem_id));
static_assert(offsetof(twu_device, pci_subsystem_id) < offsetof(twu_device, pci_addr));
static_assert(offsetof(twu_device, pci_addr) < offsetof(twu_device, port_index));
static_assert(offsetof(twu_device, port_index) < offsetof(twu_device, phy_type));
static_assert(offsetof(twu_device, phy_type) < offsetof(twu_device, master_port));
static_assert(offsetof(twu_device, master_port) < offsetof(twu_device, ports));
static_assert(offsetof(twu_device, ports) < offsetof(twu_device, ports_count));
static_assert(offsetof(twu_device, ports_count) < offsetof(twu_device, dyn_context));
static_assert(offsetof(twu_device, dyn_context) < offsetof(twu_device, priv));

// Bits 8 to 11 are read as (id >> 8) & 0xF: 0x1D5A0A03 gives 0xA, 0x1D5A1B03 gives 0xB, and
// 0x1D5A1903 gives 0x9.
TEST(DeviceType, IsBitsEightToEleven) {
    EXPECT_EQ(twu_device_type(0x1D5A0A03), TWU_DEVICE_TYPE_DAMSON);
    EXPECT_EQ(twu_device_type(0x1D5A1B03), TWU_DEVICE_TYPE_DAMSON2);
    EXPECT_EQ(twu_device_type(0x1D5A1903), TWU_DEVICE_TYPE_CEDAR);
}

// --- MAC addresses -----------------------------------------------------------

struct MacCase {
    const char* input;
    const char* normalised; // null: rejected
};

// Accepted forms use groups of one or two hex digits separated by ':' or '-' in any mix, with at
// most one trailing separator, or bare digits; the output is always upper case and joined with
// '-'. Wrong group counts, empty groups, spaces, dots and non-hex digits are all rejected.
const MacCase mac_cases[] = {
    {"0:1:2:3:4:5", "00-01-02-03-04-05"},
    {"0:1:2:3:4:5:", "00-01-02-03-04-05"},
    {"00-0f-53-01-02-03", "00-0F-53-01-02-03"},
    {"00:0F:53:01:02:03", "00-0F-53-01-02-03"},
    {"00:0f-53:01-02:03", "00-0F-53-01-02-03"},
    {"000f53010203", "00-0F-53-01-02-03"},
    {"000f5301023", "00-0F-53-01-02-03"},
    {"aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF"},
    {"a-b-c-d-e-f-", "0A-0B-0C-0D-0E-0F"},
    {"", nullptr},
    {"00-0f-53-01-02-03-04", nullptr},
    {"00-0f-53-01-02", nullptr},
    {"00-0f-53-01-02-", nullptr},
    {"0:1:2:3:4:5::", nullptr},
    {"0::1:2:3:4:5", nullptr},
    {":0:1:2:3:4:5", nullptr},
    {"g0:01:02:03:04:05", nullptr},
    {"00:01:02:03:04:0g", nullptr},
    {"00-0f-53-01-02-03 ", nullptr},
    {" 00-0f-53-01-02-03", nullptr},
    {"00.0f.53.01.02.03", nullptr},
};

class MacNormalisation : public testing::TestWithParam<MacCase> {};

TEST_P(MacNormalisation, GivesCanonicalTextOrEinval) {
    const MacCase& c = GetParam();
    // One byte more than the record's field, to see that nothing is written past it.
    char out[TW_MAC_ADDR_TEXT_SIZE + 1];
    // Every byte starts as '#', so any byte the call writes shows up.
    std::memset(out, '#', sizeof out);
    // errno is cleared first so that an EINVAL can only have come from this call.
    errno = 0;
    char* result = normalise_mac_addr(c.input, out);
    if (c.normalised) {
        ASSERT_EQ(result, out);
        EXPECT_STREQ(out, c.normalised);
    } else {
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(std::string(out, TW_MAC_ADDR_TEXT_SIZE), std::string(TW_MAC_ADDR_TEXT_SIZE, '#'))
            << "a rejected text must leave the output alone";
    }
    // The byte past the field must stay '#' whether the text was accepted or rejected.
    EXPECT_EQ(out[TW_MAC_ADDR_TEXT_SIZE], '#');
}

INSTANTIATE_TEST_SUITE_P(Texts, MacNormalisation, testing::ValuesIn(mac_cases));

// --- PCI addresses -----------------------------------------------------------

struct PciCase {
    const char* text;
    uint32_t packed; // TWU_PCI_ADDR_INVALID: does not parse
};

// The packing is domain << 16 | bus << 8 | device << 3 | function. For "0001:ff:1f.7" that is
// 0x10000 + 0xFF00 + 0xF8 + 7 = 0x1FFFF, and for "0000:00:20.0" device 0x20 << 3 gives 0x100,
// which lands in the bus bits.
const PciCase pci_cases[] = {
    {"0000:03:00.1", 0x301},
    {"0000:03:00.0", 0x300},
    {"0001:ff:1f.7", 0x1FFFF},
    {"00AB:0c:02.3", 0xAB0C13},
    {"0:3:0.1", 0x301},
    // The numbers are not masked: a device number above 31 spills into the bus.
    {"0000:00:20.0", 0x100},
    {"03:00.1", TWU_PCI_ADDR_INVALID},
    {"0000:03:00", TWU_PCI_ADDR_INVALID},
    {"0000:03.00.1", TWU_PCI_ADDR_INVALID},
    {"0000:03:00:1", TWU_PCI_ADDR_INVALID},
    {"0000::00.1", TWU_PCI_ADDR_INVALID},
    {"", TWU_PCI_ADDR_INVALID},
    {"x000:03:00.1", TWU_PCI_ADDR_INVALID},
    // A number that does not fit in 32 bits is not an address.
    {"100000000:03:00.1", TWU_PCI_ADDR_INVALID},
};

class PciAddress : public testing::TestWithParam<PciCase> {};

TEST_P(PciAddress, PacksOrIsInvalid) {
    const PciCase& c = GetParam();
    twu_device dev;
    // At most 31 characters are copied, and strncpy zero-fills the rest of those bytes when the
    // text is shorter.
    std::strncpy(dev.pci_addr, c.text, sizeof dev.pci_addr - 1);
    EXPECT_EQ(twu_parse_pci_addr(&dev), c.packed);

    unsigned domain = 0, bus = 0, device = 0, function = 0;
    // get_pci_addr_nums returns 0 or -1, and it must accept exactly the texts that
    // twu_parse_pci_addr packs.
    int expected = c.packed == TWU_PCI_ADDR_INVALID ? -1 : 0;
    EXPECT_EQ(get_pci_addr_nums(c.text, &domain, &bus, &device, &function), expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, PciAddress, testing::ValuesIn(pci_cases));

TEST(PciAddressNumbers, AreReadInHexadecimal) {
    unsigned domain = 0, bus = 0, device = 0, function = 0;
    // Every field is read as hexadecimal in either case, so "Bc" becomes 0xBC and "001a" becomes
    // 0x1A.
    ASSERT_EQ(get_pci_addr_nums("001a:Bc:1f.7", &domain, &bus, &device, &function), 0);
    EXPECT_EQ(domain, 0x1Au);
    EXPECT_EQ(bus, 0xBCu);
    EXPECT_EQ(device, 0x1Fu);
    EXPECT_EQ(function, 7u);
}

TEST(PciAddressRecord, NullRecordIsInvalid) {
    EXPECT_EQ(twu_parse_pci_addr(nullptr), TWU_PCI_ADDR_INVALID);
}

TEST(PciAddressRecord, UnterminatedFieldIsNotOverrun) {
    twu_device dev;
    // With ':' at positions 4 and 7 and '.' at 10, the field reads as "0000:00:00." followed by
    // zeros up to its last byte, and the expected result is 0.
    std::memset(dev.pci_addr, '0', sizeof dev.pci_addr); // no terminator at all
    dev.pci_addr[4] = ':';
    dev.pci_addr[7] = ':';
    dev.pci_addr[10] = '.';
    EXPECT_EQ(twu_parse_pci_addr(&dev), 0u);
}

// Only the domain and bus are compared, so device and function may differ. A text that does not
// parse never matches anything, not even itself.
TEST(PciBus, SameDomainAndBusOnly) {
    twu_device a, b, c, d, bad;
    std::strcpy(a.pci_addr, "0000:03:00.0");
    std::strcpy(b.pci_addr, "0000:03:00.1");
    std::strcpy(c.pci_addr, "0000:04:00.0");
    std::strcpy(d.pci_addr, "0001:03:00.0");
    std::strcpy(bad.pci_addr, "03:00.0");
    EXPECT_TRUE(twu_on_same_pci_bus(&a, &b));
    EXPECT_FALSE(twu_on_same_pci_bus(&a, &c));
    EXPECT_FALSE(twu_on_same_pci_bus(&a, &d));
    EXPECT_FALSE(twu_on_same_pci_bus(&a, &bad));
    EXPECT_FALSE(twu_on_same_pci_bus(&bad, &bad));
}

// --- Serial numbers ----------------------------------------------------------

struct SerialCase {
    const char* serial;
    bool accepted;
};

// Two forms pass: exactly 24 decimal digits, or 12 characters with an upper-case 'S' first and an
// upper-case 'R' sixth. The other ten positions take any character, as "SxxxxRxxxxxx" shows.
const SerialCase serial_cases[] = {
    {"012345678901234567890123", true},
    {"01234567890123456789012A", false},
    {"0123456789012345678901234", false},
    {"01234567890123456789012", false},
    {"SxxxxRxxxxxx", true},
    {"S0000R000000", true},
    {"s0000R000000", false},
    {"S0000r000000", false},
    {"S000R0000000", false},
    {"S0000R00000", false},
    {"S0000R0000000", false},
    {"123456789012", false},
    {"", false},
};

class SerialForm : public testing::TestWithParam<SerialCase> {};

TEST_P(SerialForm, AcceptsOnlyTheMakersForms) {
    EXPECT_EQ(twu_is_tarnwick_serial(GetParam().serial), GetParam().accepted) << GetParam().serial;
}

INSTANTIATE_TEST_SUITE_P(Texts, SerialForm, testing::ValuesIn(serial_cases));

// --- Grouping ----------------------------------------------------------------

std::vector<twu_device> make_devices(const std::vector<const char*>& serials) {
    // Record i is named "eth<i>", clipped so that the field keeps room for its terminator; each
    // serial must fit in its 25-byte field.
    std::vector<twu_device> devs(serials.size());
    for (size_t i = 0; i < serials.size(); ++i) {
        std::strcpy(devs[i].serial_number, serials[i]);
        const std::string name = "eth" + std::to_string(i);
        std::memcpy(devs[i].netif_name, name.data(),
                    std::min(name.size(), sizeof devs[i].netif_name - 1));
    }
    return devs;
}

// Indices of the records in a master's list, in list order.
std::vector<size_t> list_of(const std::vector<twu_device>& devs, size_t master) {
    // The walk starts at ports.head and follows next. twu_device_of_node maps each node back to
    // the record that holds it, and the pointer difference from devs.data() gives the index.
    std::vector<size_t> order;
    for (const twu_sll* node = devs[master].ports.head; node != nullptr; node = node->next) {
        order.push_back(static_cast<size_t>(twu_device_of_node(node) - devs.data()));
        if (order.size() > devs.size())
            break; // a loop in the list
    }
    return order;
}

// Checks every invariant of a grouped array and returns each record's master.
std::vector<size_t> check_grouped(const std::vector<twu_device>& devs) {
    // Every record must have a master that is its own master. A master's ports.head must be its
    // own embedded node, and its ports_count must equal its list length; any other record has an
    // empty head and a count of 0. A null master returns an empty vector, so the caller's
    // comparison fails.
    std::vector<size_t> masters;
    for (size_t i = 0; i < devs.size(); ++i) {
        const twu_device& d = devs[i];
        EXPECT_NE(d.master_port, nullptr) << "record " << i;
        if (d.master_port == nullptr)
            return {};
        size_t m = static_cast<size_t>(d.master_port - devs.data());
        masters.push_back(m);
        const twu_device& master = devs[m];
        EXPECT_EQ(master.master_port, &master);
        if (m == i) {
            std::vector<size_t> order = list_of(devs, m);
            EXPECT_EQ(d.ports.head, &d.ports);
            EXPECT_EQ(d.ports_count, static_cast<int>(order.size()));
        } else {
            EXPECT_EQ(d.ports.head, nullptr);
            EXPECT_EQ(d.ports_count, 0);
        }
    }
    return masters;
}

struct GroupCase {
    const char* name;
    std::vector<const char*> serials;
    std::vector<size_t> masters;            // master index of each record
    std::vector<std::vector<size_t>> lists; // one list per master, lowest master first
};

// Serials are compared byte for byte, so case matters and empty serials group together. The first
// record with a serial becomes master, and lists keep array order: in Interleaved, A B A B C gives
// masters 0 1 0 1 4.
const GroupCase group_cases[] = {
    {"SharedSerialSkipsOne", {"A", "B", "A"}, {0, 1, 0}, {{0, 2}, {1}}},
    {"OneAdapter", {"A", "A", "A", "A"}, {0, 0, 0, 0}, {{0, 1, 2, 3}}},
    {"AllDistinct", {"A", "B", "C"}, {0, 1, 2}, {{0}, {1}, {2}}},
    {"EmptySerialsGroupTogether", {"", "A", "", "A"}, {0, 1, 0, 1}, {{0, 2}, {1, 3}}},
    {"CaseMatters", {"abc", "ABC", "abc"}, {0, 1, 0}, {{0, 2}, {1}}},
    {"Interleaved", {"A", "B", "A", "B", "C"}, {0, 1, 0, 1, 4}, {{0, 2}, {1, 3}, {4}}},
};

class Grouping : public testing::TestWithParam<GroupCase> {};

TEST_P(Grouping, BySerialNumberInArrayOrder) {
    const GroupCase& c = GetParam();
    std::vector<twu_device> devs = make_devices(c.serials);
    // Masters are then visited in index order, which is the order the expected `lists` use.
    twu_group_devices(devs.data(), static_cast<int>(devs.size()));

    EXPECT_EQ(check_grouped(devs), c.masters);
    std::vector<std::vector<size_t>> lists;
    for (size_t i = 0; i < devs.size(); ++i)
        if (devs[i].master_port == &devs[i])
            lists.push_back(list_of(devs, i));
    EXPECT_EQ(lists, c.lists);
}

INSTANTIATE_TEST_SUITE_P(Arrays, Grouping, testing::ValuesIn(group_cases), param_name<GroupCase>);

TEST(GroupingEdges, NoRecordsDoesNothing) {
    twu_device dev;
    // With a count of 0 the record is never touched, so it keeps its initial null master and zero
    // count.
    twu_group_devices(&dev, 0);
    EXPECT_EQ(dev.master_port, nullptr);
    EXPECT_EQ(dev.ports_count, 0);
}

TEST(GroupingEdges, GroupedRecordsAreLeftAlone) {
    // Records 0 and 1 were grouped by the remote service with 1 as master; a
    // later grouping by serial must not regroup them with record 2.
    std::vector<twu_device> devs = make_devices({"A", "A", "A"});
    // A pre-existing group is built in the same order grouping uses: start the master's list,
    // point the port at its master, then append it.
    twu_start_ports_list(&devs[1]);
    devs[0].master_port = &devs[1];
    twu_add_to_ports(&devs[1], &devs[0]);

    twu_group_devices(devs.data(), 3);

    // Record 2 shares serial "A" but gets a group of its own, because records that already have a
    // master are skipped.
    EXPECT_EQ(check_grouped(devs), (std::vector<size_t>{1, 1, 2}));
    EXPECT_EQ(list_of(devs, 1), (std::vector<size_t>{1, 0}));
    EXPECT_EQ(list_of(devs, 2), (std::vector<size_t>{2}));
}

TEST(GroupingEdges, MasterAfterItsPortStillHeadsTheList) {
    // The remote service names record 1 as master of record 0.
    std::vector<twu_device> devs = make_devices({"A", "A"});
    // Each record's master is named by index, and a master's list is started the first time that
    // master is reached.
    const size_t master_of[] = {1, 1};
    for (size_t i = 0; i < devs.size(); ++i) {
        twu_device* m = &devs[master_of[i]];
        if (m->ports.head == nullptr)
            twu_start_ports_list(m);
        if (m != &devs[i]) {
            devs[i].master_port = m;
            twu_add_to_ports(m, &devs[i]);
        }
    }
    EXPECT_EQ(check_grouped(devs), (std::vector<size_t>{1, 1}));
    EXPECT_EQ(list_of(devs, 1), (std::vector<size_t>{1, 0}));
    // The count of 2 includes the master itself.
    EXPECT_EQ(devs[1].ports_count, 2);
}

TEST(VirtualFunctionGuess, GroupedWithoutSerialOnly) {
    // A presumed VF is a grouped record with an empty serial; record 1 has a valid 24-digit serial
    // and so never qualifies.
    std::vector<twu_device> devs = make_devices({"", "012345678901234567890123"});
    EXPECT_FALSE(twu_maybe_vf(&devs[0])) << "an ungrouped record is never a presumed VF";
    twu_group_devices(devs.data(), 2);
    EXPECT_TRUE(twu_maybe_vf(&devs[0]));
    EXPECT_FALSE(twu_maybe_vf(&devs[1]));
}

using GroupingDeathTest = testing::Test;

// Each precondition failure must end the process with a message containing "broken precondition":
// appending a master to itself, appending a record twice, or starting a second list.
TEST_F(GroupingDeathTest, AppendingTheMasterToItselfStops) {
    twu_device master;
    twu_start_ports_list(&master);
    EXPECT_DEATH(twu_add_to_ports(&master, &master), "broken precondition");
}

TEST_F(GroupingDeathTest, AppendingARecordTwiceStops) {
    twu_device master, port;
    twu_start_ports_list(&master);
    twu_add_to_ports(&master, &port);
    EXPECT_DEATH(twu_add_to_ports(&master, &port), "broken precondition");
}

TEST_F(GroupingDeathTest, StartingASecondListStops) {
    twu_device master;
    twu_start_ports_list(&master);
    EXPECT_DEATH(twu_start_ports_list(&master), "broken precondition");
}

// --- Byte order --------------------------------------------------------------

TEST(ByteOrder, LoadsAndStoresIndependentOfHost) {
    // Little-endian loads take the first byte as the lowest, so 01 02 gives 0x0201; big-endian
    // loads take it as the highest, so 01 02 gives 0x0102.
    const unsigned char bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(tw_load_le16(bytes), 0x0201u);
    EXPECT_EQ(tw_load_le32(bytes), 0x04030201u);
    EXPECT_EQ(tw_load_le64(bytes), 0x0807060504030201ull);
    EXPECT_EQ(tw_load_be16(bytes), 0x0102u);
    EXPECT_EQ(tw_load_be32(bytes), 0x01020304u);
    EXPECT_EQ(tw_load_be64(bytes), 0x0102030405060708ull);
    // Unaligned positions work too.
    EXPECT_EQ(tw_load_le32(bytes + 1), 0x05040302u);
    EXPECT_EQ(tw_load_be32(bytes + 3), 0x04050607u);

    // Each lambda wraps one store in a common signature. The casts cut 0x0102030405060708 down to
    // its low bits, so 16-bit stores see 0x0708 and write 08 07 (little-endian) or 07 08
    // (big-endian).
    struct StoreCase {
        void (*store)(void*, uint64_t);
        std::vector<unsigned char> expected;
    };
    const StoreCase stores[] = {
        {[](void* p, uint64_t v) { tw_store_le16(p, static_cast<uint16_t>(v)); }, {0x08, 0x07}},
        {[](void* p, uint64_t v) { tw_store_be16(p, static_cast<uint16_t>(v)); }, {0x07, 0x08}},
        {[](void* p, uint64_t v) { tw_store_le32(p, static_cast<uint32_t>(v)); },
         {0x08, 0x07, 0x06, 0x05}},
        {[](void* p, uint64_t v) { tw_store_be32(p, static_cast<uint32_t>(v)); },
         {0x05, 0x06, 0x07, 0x08}},
        {[](void* p, uint64_t v) { tw_store_le64(p, v); },
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {[](void* p, uint64_t v) { tw_store_be64(p, v); },
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    };
    for (const StoreCase& s : stores) {
        // The buffer is one byte longer than the store and filled with 0xEE, so that last byte
        // catches any write past the stored width.
        std::vector<unsigned char> out(s.expected.size() + 1, 0xEE);
        s.store(out.data(), 0x0102030405060708ull);
        EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.end() - 1), s.expected);
        EXPECT_EQ(out.back(), 0xEE) << "a store writes only its own bytes";
    }
}

TEST(ByteOrder, HostConversionsGiveLittleEndianBytes) {
    // host_to_le values must hold little-endian bytes in memory on any host, and le_to_host must
    // turn them back into the original numbers.
    uint32_t v32 = host_to_le32(0x11223344);
    uint16_t v16 = host_to_le16(0x5566);
    EXPECT_EQ(tw_load_le32(&v32), 0x11223344u);
    EXPECT_EQ(tw_load_le16(&v16), 0x5566u);
    EXPECT_EQ(le32_to_host(v32), 0x11223344u);
    EXPECT_EQ(le16_to_host(v16), 0x5566u);
}

TEST(ByteOrder, ArraysConvertInPlace) {
    uint32_t words[3] = {0x01020304, 0xA0B0C0D0, 0};
    // The second argument counts elements, so only the first two words are converted; converting
    // back must restore their values.
    byteorder_native_to_le_32(words, 2);
    EXPECT_EQ(tw_load_le32(&words[0]), 0x01020304u);
    EXPECT_EQ(tw_load_le32(&words[1]), 0xA0B0C0D0u);
    byteorder_le_to_native_32(words, 2);
    EXPECT_EQ(words[0], 0x01020304u);
    EXPECT_EQ(words[1], 0xA0B0C0D0u);

    uint16_t halves[2] = {0x0102, 0x0304};
    byteorder_native_to_le_16(halves, 2);
    EXPECT_EQ(tw_load_le16(&halves[1]), 0x0304u);
    byteorder_le_to_native_16(halves, 2);
    EXPECT_EQ(halves[0], 0x0102u);
}

} // namespace
