// Adapter-wide settings that grant or choose behaviour: firmware variant,
// privileges, VLAN tags, switch mode and the layer-3 UDP port list.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/images.h"
#include "twgpxe/dyncfg_accessors.h"
#include "twgpxe/gpxeapi.h"
#include "twgpxe/twgpxe.h"

using namespace twtest;

namespace {

constexpr uint32_t UNSET = 0xFFFFFFFFu;

// Builds a PF record with only the physical port and the VF total set. Every other field keeps its
// default.
pf_record on_port(uint8_t port, uint8_t vfs = 0) {
    pf_record rec;
    rec.port_allocation = port;
    rec.vfs_total = vfs;
    return rec;
}

// Two ports (DAMSON, stride 1): port 0 owns slots 0 and 2, port 1 slot 1.
dyncfg_builder two_ports(uint8_t vfs_on_port0 = 0) {
    // Slots 0 and 2 both receive vfs_on_port0. Any VF count therefore shows on both of port 0's
    // PFs, while port 1's PF in slot 1 never has VFs.
    dyncfg_builder b;
    b.pcie_config(2)
        .pf(0, on_port(0, vfs_on_port0))
        .pf(1, on_port(1))
        .pf(2, on_port(0, vfs_on_port0));
    return b;
}

// Test wrapper around engine_fixture. The constructor drains the messages printed while the engine
// starts, so each test compares only the text its own calls print. The destructor runs
// dyncfg_problem on the final image, so every test also proves that its writes leave a partition
// that passes that check.
struct adapter : engine_fixture {
    adapter(uint32_t device, unsigned port_index, bytes image)
        : engine_fixture(device, port_index, std::move(image)) {
        take_messages();
    }
    ~adapter() { EXPECT_EQ(dyncfg_problem(dyncfg()), "") << "the partition must stay valid"; }
};

// Returns nullopt when the slot has no VPORT_VLAN_TAG item. An untagged slot is therefore told
// apart from a stored tag of 0.
std::optional<uint32_t> vlan_of(const bytes& image, unsigned slot) {
    return dyncfg_u32(image, TLV_TAG_VPORT_VLAN_TAG(slot));
}

// ---- firmware-variant -------------------------------------------------------

const std::string VARIANT_REFUSED =
    "\nERROR: The specified firmware-variant is not supported on this NIC.\n\n";

// Each row gets a fresh adapter over an empty image. An accepted variant returns 0, prints nothing
// and lands in FIRMWARE_OPTIONS. A refused one returns EINVAL, prints VARIANT_REFUSED and leaves
// the image byte-identical to an empty one. The rows labelled CEDAR use device_id_cress or
// device_id_cumin. Variants 3 and 5 are refused on every family tried.
TEST(GpxeapiFirmwareVariant, AcceptedVariantsPerFamily) {
    struct row {
        const char* what;
        uint32_t device;
        uint32_t variant;
        bool accepted;
    };
    const row rows[] = {
        {"full feature on CEDAR", device_id_cress(), 0, true},
        {"ultra low latency on DAMSON", device_id_damson(), 1, true},
        {"capture packed stream on DAMSON2", device_id_damson2(), 2, true},
        {"auto on CEDAR", device_id_cumin(), UNSET, true},
        {"capture hash1 on CEDAR", device_id_cress(), 4, true},
        {"capture hash1 on DAMSON", device_id_damson(), 4, true},
        {"capture hash1 on DAMSON2", device_id_damson2(), 4, false},
        {"dpdk on DAMSON", device_id_damson(), 6, false},
        {"dpdk on DAMSON2", device_id_damson2(), 6, true},
        {"l3xudp on DAMSON", device_id_damson(), 7, true},
        {"l3xudp on DAMSON2", device_id_damson2(), 7, false},
        {"l3xudp on CEDAR", device_id_cress(), 7, false},
        {"no variant 3", device_id_damson(), 3, false},
        {"no variant 5", device_id_damson2(), 5, false},
    };
    // The adapter is rebuilt per row, so a refused row cannot observe what an earlier accepted row
    // wrote.
    for (const row& r : rows) {
        adapter port(r.device, 0, make_empty_dyncfg());
        int status = gpxe_firmware_variant_set(port.ctx(), r.variant);
        EXPECT_EQ(status, r.accepted ? 0 : EINVAL) << r.what;
        // take_messages returns the text printed since the last call. Calling it once per row
        // keeps messages from leaking between rows.
        EXPECT_EQ(engine_fixture::take_messages(), r.accepted ? "" : VARIANT_REFUSED) << r.what;
        if (r.accepted) {
            EXPECT_EQ(dyncfg_u32(port.dyncfg(), TLV_TAG_FIRMWARE_OPTIONS), r.variant) << r.what;
        } else {
            EXPECT_EQ(port.dyncfg(), make_empty_dyncfg()) << r.what;
        }
    }
}

// With no FIRMWARE_OPTIONS item, the getter reports UNSET and status 0.
TEST(GpxeapiFirmwareVariant, ReadsAutoWhenUnsetAndNothingOnBirch) {
    adapter damson(device_id_damson(), 0, make_empty_dyncfg());
    uint32_t variant = 0;
    EXPECT_EQ(gpxe_firmware_variant_get(damson.ctx(), &variant), 0);
    EXPECT_EQ(variant, UNSET);

    // On birch the setting is reported unsupported, and a write still returns 0 but stores nothing
    // and prints nothing. A variant that other families refuse is silently ignored here.
    adapter birch(device_id_birch(), 0, make_empty_dyncfg());
    EXPECT_EQ(gpxe_firmware_variant_supported(birch.ctx()), 0);
    EXPECT_EQ(gpxe_firmware_variant_set(birch.ctx(), 6), 0);
    EXPECT_EQ(engine_fixture::take_messages(), "");
    EXPECT_EQ(birch.dyncfg(), make_empty_dyncfg());
}

// ---- privileges ----------------------------------------------------------------

using tristate_get = int (*)(twgpxe_context*, int16_t*);
using tristate_set = int (*)(twgpxe_context*, int16_t);

// One privilege under test. bit is its position in both privilege masks. also_cleared lists extra
// bits that every write of this privilege removes from both masks.
struct privilege {
    const char* name;
    uint32_t bit;
    tristate_get get;
    tristate_set set;
    uint32_t also_cleared;
};

// Only change-mac has a companion bit: writing it also clears 0x20 from both masks.
const privilege PRIVILEGES[] = {
    {"insecure-filters", 0x10, gpxe_insecure_filters_get, gpxe_insecure_filters_set, 0},
    {"mac-spoofing", 0x800, gpxe_mac_spoofing_get, gpxe_mac_spoofing_set, 0},
    {"change-mac", 0x1000, gpxe_change_mac_get, gpxe_change_mac_set, 0x20},
};

// Every privilege bit of interest set in both masks, plus bits nobody touches.
constexpr uint32_t BOTH_MASKS = 0x1830 | 0x40000001;

// Both masks start with every bit of interest set. After a write, the privilege's bit sits only in
// REM for FALSE, only in ADD for TRUE, and in neither for DEFAULT. All untouched bits stay put.
// For change-mac with TRUE: kept = 0x40001831 & ~0x1020 = 0x40000811, so ADD = 0x40001811 and REM
// = 0x40000811.
TEST(GpxeapiPrivileges, WritesMoveTheBitBetweenTheMasks) {
    struct row {
        int16_t value;
        bool in_removed;
        bool in_added;
    };
    const row rows[] = {
        {TWGPXE_TRUE, false, true}, {TWGPXE_FALSE, true, false}, {TWGPXE_DEFAULT, false, false}};
    for (const privilege& p : PRIVILEGES) {
        for (const row& r : rows) {
            adapter port(device_id_damson(), 0,
                         dyncfg_builder()
                             .item(TLV_TAG_PRIVILEGE_MASK_ADD, le32(BOTH_MASKS))
                             .item(TLV_TAG_PRIVILEGE_MASK_REM, le32(BOTH_MASKS))
                             .build());
            ASSERT_EQ(p.set(port.ctx(), r.value), 0) << p.name << " " << r.value;
            // The bits a write must leave in both masks: everything except the privilege's own bit
            // and its companion.
            uint32_t kept = BOTH_MASKS & ~(p.bit | p.also_cleared);
            EXPECT_EQ(dyncfg_u32(port.dyncfg(), TLV_TAG_PRIVILEGE_MASK_REM),
                      kept | (r.in_removed ? p.bit : 0))
                << p.name << " " << r.value;
            EXPECT_EQ(dyncfg_u32(port.dyncfg(), TLV_TAG_PRIVILEGE_MASK_ADD),
                      kept | (r.in_added ? p.bit : 0))
                << p.name << " " << r.value;
            // 99 is not a tristate value. Reading it back would show that the getter never wrote.
            int16_t read = 99;
            EXPECT_EQ(p.get(port.ctx(), &read), 0);
            // The getter must turn the masks just written back into the same tristate.
            EXPECT_EQ(read, r.value) << p.name;
        }
    }
}

// With the bit in both the add and the remove mask, the getter reports FALSE. Removal takes
// precedence.
TEST(GpxeapiPrivileges, RemovalWinsOverGrant) {
    for (const privilege& p : PRIVILEGES) {
        adapter port(device_id_damson2(), 0,
                     dyncfg_builder()
                         .item(TLV_TAG_PRIVILEGE_MASK_ADD, le32(p.bit))
                         .item(TLV_TAG_PRIVILEGE_MASK_REM, le32(p.bit))
                         .build());
        int16_t read = 99;
        EXPECT_EQ(p.get(port.ctx(), &read), 0);
        EXPECT_EQ(read, TWGPXE_FALSE) << p.name;
    }
}

// With neither mask present in the image, every privilege reads DEFAULT rather than FALSE.
TEST(GpxeapiPrivileges, MissingMasksReadAsDefault) {
    for (const privilege& p : PRIVILEGES) {
        adapter port(device_id_cress(), 0, make_empty_dyncfg());
        int16_t read = 99;
        EXPECT_EQ(p.get(port.ctx(), &read), 0);
        EXPECT_EQ(read, TWGPXE_DEFAULT) << p.name;
    }
}

// ---- pf-vlans ---------------------------------------------------------------------

const std::string VLANS_INVALID = "ERROR: VLAN tags specified are not valid.\n";
// Printed when the count of tags differs from the number of PFs on the port. Over-long lists also
// end up here, not at VLANS_INVALID.
const std::string VLANS_PER_PF = "ERROR: One VLAN tag must be specified for each pf on the port.\n";
const std::string VLANS_NOT_UNIQUE = "ERROR: VLAN tags must be unique on the port.\n";

// Port 0 owns slots 0 and 2, so "10,20" tags slot 0 with 10 and slot 2 with 20. Slot 1 belongs to
// port 1 and stays untagged. The getter rebuilds the text in the same slot order.
TEST(GpxeapiPfVlans, TagsGoToThePortsPfsInSlotOrder) {
    adapter port(device_id_damson(), 0, two_ports().build());
    ASSERT_EQ(gpxe_pf_vlans_set(port.ctx(), "10,20"), 0);
    EXPECT_EQ(vlan_of(port.dyncfg(), 0), 10u);
    EXPECT_EQ(vlan_of(port.dyncfg(), 1), std::nullopt);
    EXPECT_EQ(vlan_of(port.dyncfg(), 2), 20u);
    char text[GPXE_LIST_TEXT_SIZE];
    ASSERT_EQ(gpxe_pf_vlans_get(port.ctx(), text), 0);
    EXPECT_STREQ(text, "10,20");
}

// Every refusal returns EINVAL, prints exactly one message and leaves the image unchanged. With
// two PFs on port 0, a list of one or three tags gets VLANS_PER_PF. So does a list of seventeen,
// which the parser accepts but counts past its storage. 4095, letters and signs fail the grammar,
// and a repeated tag fails the uniqueness check.
TEST(GpxeapiPfVlans, RefusedLists) {
    struct row {
        const char* text;
        const std::string* message;
    };
    const row rows[] = {
        {"10,10", &VLANS_NOT_UNIQUE},
        {"10", &VLANS_PER_PF},
        {"1,2,3", &VLANS_PER_PF},
        {"4095", &VLANS_INVALID},
        {"10,abc", &VLANS_INVALID},
        {"-1,2", &VLANS_INVALID},
        {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", &VLANS_PER_PF},
    };
    for (const row& r : rows) {
        // Existing tags 5 and 6 let each row show that a refused write does not disturb tags
        // already stored.
        adapter port(device_id_damson(), 0, two_ports().vlan(0, 5).vlan(2, 6).build());
        bytes before = port.dyncfg();
        EXPECT_EQ(gpxe_pf_vlans_set(port.ctx(), r.text), EINVAL) << r.text;
        EXPECT_EQ(engine_fixture::take_messages(), *r.message) << r.text;
        EXPECT_EQ(port.dyncfg(), before) << r.text;
    }
}

// "None" matches in any letter case. It removes the tags of port 0's slots 0 and 2 only; slot 1 on
// port 1 keeps its 7.
TEST(GpxeapiPfVlans, NoneRemovesThePortsTagsOnly) {
    for (const char* none : {"None", "NONE", "none"}) {
        adapter port(device_id_damson(), 0, two_ports().vlan(0, 5).vlan(1, 7).vlan(2, 6).build());
        ASSERT_EQ(gpxe_pf_vlans_set(port.ctx(), none), 0) << none;
        EXPECT_EQ(vlan_of(port.dyncfg(), 0), std::nullopt) << none;
        EXPECT_EQ(vlan_of(port.dyncfg(), 1), 7u) << none;
        EXPECT_EQ(vlan_of(port.dyncfg(), 2), std::nullopt) << none;
    }
}

// Port 0 has slot 0 tagged but slot 2 untagged. The getter then reports "None" and also deletes
// slot 0's tag, so this read changes the image. Port 1's tag in slot 1 survives.
TEST(GpxeapiPfVlans, PartlyTaggedPortReadsNoneAndLosesItsTags) {
    adapter port(device_id_damson(), 0, two_ports().vlan(0, 5).vlan(1, 7).build());
    char text[GPXE_LIST_TEXT_SIZE];
    ASSERT_EQ(gpxe_pf_vlans_get(port.ctx(), text), 0);
    EXPECT_STREQ(text, "None");
    EXPECT_EQ(vlan_of(port.dyncfg(), 0), std::nullopt);
    EXPECT_EQ(vlan_of(port.dyncfg(), 1), 7u);
}

// Port 1 has a PF in slot 1 but no tag on it. Index 3 has no PF under two-port mode. Both read
// "None", and unlike the partly tagged case, neither read changes the image.
TEST(GpxeapiPfVlans, PortWithoutTagsOrPfsReadsNone) {
    struct row {
        const char* what;
        unsigned port_index;
    };
    const row rows[] = {{"untagged port", 1}, {"port disabled by the port mode", 3}};
    for (const row& r : rows) {
        adapter port(device_id_damson(), r.port_index, two_ports().vlan(0, 5).vlan(2, 6).build());
        bytes before = port.dyncfg();
        char text[GPXE_LIST_TEXT_SIZE];
        ASSERT_EQ(gpxe_pf_vlans_get(port.ctx(), text), 0) << r.what;
        EXPECT_STREQ(text, "None") << r.what;
        EXPECT_EQ(port.dyncfg(), before) << r.what;
    }
}

TEST(GpxeapiPfVlans, DisabledPortGetsNoTags) {
    // Index 3 has no physical port in a two-port mode; its default PF count of
    // one must not make it tag a free slot.
    adapter port(device_id_damson(), 3, two_ports().build());
    bytes before = port.dyncfg();
    // Status 0 even though nothing is written. A port without PFs accepts any list as a no-op.
    EXPECT_EQ(gpxe_pf_vlans_set(port.ctx(), "42"), 0);
    EXPECT_EQ(port.dyncfg(), before);
}

// On alder the getter writes an empty string. The buffer is pre-filled with 'x' so the terminator
// must come from the getter. The setter returns 0 without touching the image.
TEST(GpxeapiPfVlans, AbsentBeforeCedar) {
    adapter port(device_id_alder(), 0, make_empty_dyncfg());
    char text[GPXE_LIST_TEXT_SIZE];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(gpxe_pf_vlans_get(port.ctx(), text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(gpxe_pf_vlans_set(port.ctx(), "1"), 0);
    EXPECT_EQ(port.dyncfg(), make_empty_dyncfg());
}

// ---- list grammar ------------------------------------------------------------------

struct list_case {
    // Input text handed to the parser.
    const char* text;
    // Expected parser status: 0 or EINVAL.
    int status;
    // The first up-to-16 numbers the parser stores. A longer list stores only these.
    std::vector<unsigned> numbers; // as stored, at most 16
    // How many items the parser counted. This can exceed the stored 16, as the eighteen-item row
    // shows.
    size_t count;
};

// The parsers need no context, but print through the engine's printer.
TEST(GpxeapiLists, VlanGrammar) {
    // Its context is passed to the parser only so that error text reaches take_messages.
    adapter printer(device_id_damson(), 0, make_empty_dyncfg());
    // "None" in any case and the empty string both give zero tags. Empty items between commas are
    // skipped, and leading spaces or tabs are allowed. Digits followed by other text keep the
    // digits: "12abc" gives 12 and "13 14" gives 13. An item that starts with a non-digit,
    // including a sign or a lone space, is refused. So are values of 4095 or more, numbers too
    // large to convert, and "None" mixed with numbers.
    const list_case cases[] = {
        {"None", 0, {}, 0},
        {"nOnE", 0, {}, 0},
        {"", 0, {}, 0},
        {"0,4094", 0, {0, 4094}, 2},
        {"1,,2,", 0, {1, 2}, 2},
        {"  7,\t8", 0, {7, 8}, 2},
        {"12abc,13 14", 0, {12, 13}, 2},
        {"4095", EINVAL, {}, 0},
        {"99999999999999999999", EINVAL, {}, 0},
        {"x1", EINVAL, {}, 0},
        {"1, ,2", EINVAL, {}, 0},
        {"+3", EINVAL, {}, 0},
        {"None,1", EINVAL, {}, 0},
        {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18",
         0,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         18},
    };
    for (const list_case& c : cases) {
        // count starts at 99 so a parser that never writes it is caught. tags holds exactly the
        // maximum the parser stores.
        uint32_t tags[GPXE_MAX_PF_VLANS] = {};
        size_t count = 99;
        EXPECT_EQ(gpxe_pf_vlans_parse(printer.ctx(), c.text, tags, &count), c.status) << c.text;
        EXPECT_EQ(engine_fixture::take_messages(), c.status ? VLANS_INVALID : "") << c.text;
        if (c.status != 0)
            continue;
        EXPECT_EQ(count, c.count) << c.text;
        // count may exceed the array, so comparison stops at whichever is smaller. For eighteen
        // items that is 16.
        EXPECT_EQ(std::vector<unsigned>(tags, tags + std::min(count, GPXE_MAX_PF_VLANS)), c.numbers)
            << c.text;
        // Each accepted text also passes the validity check, called with a null context.
        EXPECT_EQ(gpxe_pf_vlans_valid(nullptr, c.text), 0) << c.text;
    }
}

const std::string UDP_INVALID = "ERROR: UDP ports specified are not valid.\n";

// The same list grammar with a range of 0 through 65535. A leading comma is skipped and text
// trailing the digits is dropped. 65536 and an item starting with letters are refused with
// UDP_INVALID.
TEST(GpxeapiLists, UdpPortGrammar) {
    adapter printer(device_id_damson(), 0, make_empty_dyncfg());
    const list_case cases[] = {
        {"NONE", 0, {}, 0}, {"4789,0", 0, {4789, 0}, 2}, {",65535", 0, {65535}, 1},
        {" 1x", 0, {1}, 1}, {"65536", EINVAL, {}, 0},    {"80,http", EINVAL, {}, 0},
    };
    for (const list_case& c : cases) {
        uint16_t ports[GPXE_MAX_L3XUDP_PORTS] = {};
        size_t count = 99;
        EXPECT_EQ(gpxe_l3xudp_ports_parse(printer.ctx(), c.text, ports, &count), c.status)
            << c.text;
        EXPECT_EQ(engine_fixture::take_messages(), c.status ? UDP_INVALID : "") << c.text;
        if (c.status != 0)
            continue;
        EXPECT_EQ(count, c.count) << c.text;
        EXPECT_EQ(std::vector<unsigned>(ports, ports + count), c.numbers) << c.text;
    }
    // A null text gives ENOMEM rather than EINVAL, while a well-formed list gives 0 with no
    // context at all.
    EXPECT_EQ(gpxe_l3xudp_ports_valid(nullptr, nullptr), ENOMEM);
    EXPECT_EQ(gpxe_l3xudp_ports_valid(nullptr, "1,2"), 0);
}

// ---- l3xudp-ports ---------------------------------------------------------------------

TEST(GpxeapiUdpPorts, StoredAsLittleEndianWordsAndReadBack) {
    // Ports are stored as consecutive 16-bit little-endian words. 4789 is 0x12B5, giving B5 12,
    // and 0 gives 00 00. Writing "None" leaves an L3XUDP_PORTS item with no value bytes, which
    // reads back as "None".
    adapter port(device_id_damson(), 0, make_empty_dyncfg());
    ASSERT_EQ(gpxe_l3xudp_ports_set(port.ctx(), "4789,0"), 0);
    EXPECT_EQ(dyncfg_value(port.dyncfg(), TLV_TAG_L3XUDP_PORTS), (bytes{0xB5, 0x12, 0x00, 0x00}));
    char text[GPXE_LIST_TEXT_SIZE];
    ASSERT_EQ(gpxe_l3xudp_ports_get(port.ctx(), text), 0);
    EXPECT_STREQ(text, "4789,0");

    ASSERT_EQ(gpxe_l3xudp_ports_set(port.ctx(), "None"), 0);
    EXPECT_EQ(dyncfg_value(port.dyncfg(), TLV_TAG_L3XUDP_PORTS), bytes{});
    ASSERT_EQ(gpxe_l3xudp_ports_get(port.ctx(), text), 0);
    EXPECT_STREQ(text, "None");
}

TEST(GpxeapiUdpPorts, StoredListsReadAsText) {
    // Ports 1 through 20 as 40 bytes, four more ports than the getter reads.
    bytes twenty_bytes;
    for (uint16_t p = 1; p <= 20; ++p) {
        bytes b = le16(p);
        twenty_bytes.insert(twenty_bytes.end(), b.begin(), b.end());
    }
    struct row {
        const char* what;
        std::optional<bytes> stored;
        const char* expected;
    };
    // A stored list of only port 0 reads "None", yet 0 after another port is shown, as "4789,0"
    // earlier proved. A trailing odd byte is dropped: 50 00 51 reads as 80. Only the first 16
    // words are read.
    const row rows[] = {
        {"no item", std::nullopt, "None"},
        {"a single port 0", le16(0), "None"},
        {"a single port", le16(4789), "4789"},
        {"an odd byte is ignored", bytes{0x50, 0x00, 0x51}, "80"},
        {"more ports than are read", twenty_bytes, "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"},
    };
    for (const row& r : rows) {
        dyncfg_builder b;
        if (r.stored)
            b.item(TLV_TAG_L3XUDP_PORTS, *r.stored);
        adapter port(device_id_damson2(), 0, b.build());
        char text[GPXE_LIST_TEXT_SIZE];
        ASSERT_EQ(gpxe_l3xudp_ports_get(port.ctx(), text), 0) << r.what;
        EXPECT_STREQ(text, r.expected) << r.what;
    }
}

// Each row starts with port 9 stored, and every refusal leaves that item as it was. 70000 fails
// the grammar. Seventeen ports parse but are refused with their own message. A null text returns
// ENOMEM and prints nothing.
TEST(GpxeapiUdpPorts, RefusedLists) {
    struct row {
        const char* text;
        int status;
        std::string message;
    };
    const row rows[] = {
        {"70000", EINVAL, UDP_INVALID},
        {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", EINVAL,
         "ERROR: No more than 16 UDP ports can be specified.\n"},
        {nullptr, ENOMEM, ""},
    };
    for (const row& r : rows) {
        adapter port(device_id_damson(), 0,
                     dyncfg_builder().item(TLV_TAG_L3XUDP_PORTS, le16(9)).build());
        bytes before = port.dyncfg();
        EXPECT_EQ(gpxe_l3xudp_ports_set(port.ctx(), r.text), r.status);
        EXPECT_EQ(engine_fixture::take_messages(), r.message);
        EXPECT_EQ(port.dyncfg(), before);
    }
}

// Exactly 16 ports are the limit. They are stored and read back in full and in order.
TEST(GpxeapiUdpPorts, SixteenPortsAreKept) {
    adapter port(device_id_damson(), 0, make_empty_dyncfg());
    const char* list = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16";
    ASSERT_EQ(gpxe_l3xudp_ports_set(port.ctx(), list), 0);
    char text[GPXE_LIST_TEXT_SIZE];
    ASSERT_EQ(gpxe_l3xudp_ports_get(port.ctx(), text), 0);
    EXPECT_STREQ(text, list);
}

// On cress the setting is unsupported. The getter writes an empty string over the "x", and the
// setter is a no-op that returns 0.
TEST(GpxeapiUdpPorts, AbsentOnCedar) {
    adapter port(device_id_cress(), 0, make_empty_dyncfg());
    EXPECT_EQ(gpxe_l3xudp_ports_supported(port.ctx()), 0);
    char text[GPXE_LIST_TEXT_SIZE] = "x";
    EXPECT_EQ(gpxe_l3xudp_ports_get(port.ctx(), text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(gpxe_l3xudp_ports_set(port.ctx(), "4789"), 0);
    EXPECT_EQ(port.dyncfg(), make_empty_dyncfg());
}

// ---- switch-mode -------------------------------------------------------------------------

TEST(GpxeapiSwitchMode, StoredTypeAndVfCountGiveTheMode) {
    struct row {
        std::optional<uint32_t> stored;
        uint8_t vfs;
        uint32_t expected;
    };
    // The mode comes from port 0's stored vswitch type plus whether port 0's PFs have VFs. With
    // the type absent or 0, VFs give sriov, otherwise default. Type 1 gives partitioning, with
    // sriov when VFs exist. Types 2 and 4 ignore VFs. UNSET reads as default. Types 3 and 7 read
    // as 5, a value the setter refuses.
    const row rows[] = {
        {std::nullopt, 0, GPXE_SWITCH_MODE_default},
        {std::nullopt, 3, GPXE_SWITCH_MODE_sriov},
        {0, 0, GPXE_SWITCH_MODE_default},
        {0, 3, GPXE_SWITCH_MODE_sriov},
        {1, 0, GPXE_SWITCH_MODE_partitioning},
        {1, 3, GPXE_SWITCH_MODE_partitioning_with_sriov},
        {2, 0, GPXE_SWITCH_MODE_pfiov},
        {2, 3, GPXE_SWITCH_MODE_pfiov},
        {4, 0, GPXE_SWITCH_MODE_partitioning},
        {4, 3, GPXE_SWITCH_MODE_partitioning},
        {UNSET, 0, GPXE_SWITCH_MODE_default},
        {UNSET, 3, GPXE_SWITCH_MODE_default},
        {3, 0, 5},
        {7, 3, 5},
    };
    for (const row& r : rows) {
        // The VF count goes on both of port 0's PFs.
        dyncfg_builder b = two_ports(r.vfs);
        if (r.stored)
            b.vswitch(0, *r.stored);
        adapter port(device_id_damson(), 0, b.build());
        uint32_t mode = 99;
        EXPECT_EQ(gpxe_switch_mode_get(port.ctx(), &mode), 0);
        // 1234 only labels an absent stored type in the failure text.
        EXPECT_EQ(mode, r.expected)
            << "stored " << r.stored.value_or(1234) << " vfs " << int(r.vfs);
    }
}

// Port 1 starts with type 2, and ADD_ALL_PFS starts at 0x1821. Each write leaves port 1's type
// alone. It always clears 0x1820 from ADD_ALL_PFS, giving 0x1. Only partitioning_with_sriov then
// adds 0x1800 back, giving 0x1801. Partitioning stores 1 when port 0's PFs are tagged and 4 when
// they are not. With no VFs on the port, sriov reads back as default and partitioning_with_sriov
// reads back as partitioning.
TEST(GpxeapiSwitchMode, WritesTypeAndAllPfPrivileges) {
    struct row {
        const char* what;
        uint32_t mode;
        bool tagged;
        uint32_t stored;
        uint32_t reads_back; // with no VFs on the port
        bool granted;
    };
    const row rows[] = {
        {"default", GPXE_SWITCH_MODE_default, false, 0, GPXE_SWITCH_MODE_default, false},
        {"sriov without VFs reads as default", GPXE_SWITCH_MODE_sriov, false, 0,
         GPXE_SWITCH_MODE_default, false},
        {"partitioning with tags", GPXE_SWITCH_MODE_partitioning, true, 1,
         GPXE_SWITCH_MODE_partitioning, false},
        {"partitioning without tags", GPXE_SWITCH_MODE_partitioning, false, 4,
         GPXE_SWITCH_MODE_partitioning, false},
        {"partitioning with sriov", GPXE_SWITCH_MODE_partitioning_with_sriov, true, 1,
         GPXE_SWITCH_MODE_partitioning, true},
        {"pfiov", GPXE_SWITCH_MODE_pfiov, false, 2, GPXE_SWITCH_MODE_pfiov, false},
    };
    for (const row& r : rows) {
        dyncfg_builder b = two_ports();
        b.vswitch(1, 2).item(TLV_TAG_PRIVILEGE_MASK_ADD_ALL_PFS, le32(0x1821));
        // Tags on both of port 0's PFs make the port count as tagged.
        if (r.tagged)
            b.vlan(0, 10).vlan(2, 11);
        adapter port(device_id_damson(), 0, b.build());
        ASSERT_EQ(gpxe_switch_mode_set(port.ctx(), r.mode), 0) << r.what;
        EXPECT_EQ(dyncfg_u32(port.dyncfg(), TLV_TAG_VSWITCH_TYPE(0)), r.stored) << r.what;
        EXPECT_EQ(dyncfg_u32(port.dyncfg(), TLV_TAG_VSWITCH_TYPE(1)), 2u) << r.what;
        EXPECT_EQ(dyncfg_u32(port.dyncfg(), TLV_TAG_PRIVILEGE_MASK_ADD_ALL_PFS),
                  r.granted ? 0x1801u : 0x1u)
            << r.what;
        uint32_t mode = 99;
        EXPECT_EQ(gpxe_switch_mode_get(port.ctx(), &mode), 0);
        EXPECT_EQ(mode, r.reads_back) << r.what;
    }
}

// Mode 5 is refused with EINVAL, and the image is unchanged.
TEST(GpxeapiSwitchMode, UnknownModeIsRefused) {
    adapter port(device_id_damson(), 0, two_ports().build());
    bytes before = port.dyncfg();
    EXPECT_EQ(gpxe_switch_mode_set(port.ctx(), 5), EINVAL);
    EXPECT_EQ(port.dyncfg(), before);
}

const std::string FULL_FEATURE_NOTE =
    "\nNOTE: Firmware-variant will be set to full-feature as it is required by this "
    "configuration.\n";

// Any mode other than default forces the firmware variant to 0 and prints the note. Neither
// happens when the variant is already 0. The same holds when the option flagged validated here
// marks a variant given on the command line; that variant is kept even if it is 6. Default mode
// leaves an absent variant absent.
TEST(GpxeapiSwitchMode, VirtualisationModesNeedFullFeatureFirmware) {
    struct row {
        const char* what;
        uint32_t mode;
        std::optional<uint32_t> variant;
        bool variant_given;
        std::optional<uint32_t> variant_after;
        bool note;
    };
    const row rows[] = {
        {"auto becomes full feature", GPXE_SWITCH_MODE_sriov, std::nullopt, false, 0u, true},
        {"dpdk becomes full feature", GPXE_SWITCH_MODE_pfiov, 6u, false, 0u, true},
        {"full feature stays", GPXE_SWITCH_MODE_partitioning, 0u, false, 0u, false},
        {"a variant given on the command line stays", GPXE_SWITCH_MODE_sriov, 6u, true, 6u, false},
        {"default needs nothing", GPXE_SWITCH_MODE_default, std::nullopt, false, std::nullopt,
         false},
    };
    for (const row& r : rows) {
        dyncfg_builder b;
        b.port_mode(2);
        if (r.variant)
            b.firmware_variant(*r.variant);
        adapter port(device_id_damson2(), 0, b.build());
        // The row decides whether the option counts as already given, before the mode write
        // consults it.
        twgpxe_find_option(port.ctx(), 0xFF01)->validated = r.variant_given;
        ASSERT_EQ(gpxe_switch_mode_set(port.ctx(), r.mode), 0) << r.what;
        EXPECT_EQ(dyncfg_u32(port.dyncfg(), TLV_TAG_FIRMWARE_OPTIONS), r.variant_after) << r.what;
        EXPECT_EQ(engine_fixture::take_messages(), r.note ? FULL_FEATURE_NOTE : "") << r.what;
    }
}

// On birch the setter returns 0 and writes nothing. The getter returns 0 without writing, so mode
// keeps its sentinel 99.
TEST(GpxeapiSwitchMode, AbsentBeforeCedar) {
    adapter port(device_id_birch(), 0, make_empty_dyncfg());
    EXPECT_EQ(gpxe_switch_mode_supported(port.ctx()), 0);
    EXPECT_EQ(gpxe_switch_mode_set(port.ctx(), GPXE_SWITCH_MODE_sriov), 0);
    uint32_t mode = 99;
    EXPECT_EQ(gpxe_switch_mode_get(port.ctx(), &mode), 0);
    EXPECT_EQ(mode, 99u);
    EXPECT_EQ(port.dyncfg(), make_empty_dyncfg());
}

} // namespace
