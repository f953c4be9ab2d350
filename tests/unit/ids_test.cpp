// Device identities, port-mode numbering, port counts and board subtypes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/twu_device_shared.h"
#include "twgpxe/mcfw_port_modes.h"
#include "twgpxe/pci_ids.h"

namespace {

template <class Case> std::string param_name(const testing::TestParamInfo<Case>& p) {
    return p.param.name;
}

// --- Device identities -------------------------------------------------------

struct IdentityCase {
    uint16_t device_id;
    tw_device_chip chip;
    tw_device_family family;
    tw_device_arch arch;
};

const IdentityCase identity_cases[] = {
    {0x0703, TW_CHIP_ALDER, TW_FAMILY_ALDER, TW_ARCH_ALDARCH},
    {0x0710, TW_CHIP_ALDER, TW_FAMILY_ALDER, TW_ARCH_ALDARCH},
    {0x0803, TW_CHIP_CLOVE, TW_FAMILY_BIRCH, TW_ARCH_ALDARCH},
    {0x0813, TW_CHIP_BIRCH, TW_FAMILY_BIRCH, TW_ARCH_ALDARCH},
    {0x0903, TW_CHIP_CRESS, TW_FAMILY_CEDAR, TW_ARCH_NOVA},
    {0x1903, TW_CHIP_CRESS, TW_FAMILY_CEDAR, TW_ARCH_NOVA},
    {0x0923, TW_CHIP_CUMIN, TW_FAMILY_CEDAR, TW_ARCH_NOVA},
    {0x1923, TW_CHIP_CUMIN, TW_FAMILY_CEDAR, TW_ARCH_NOVA},
    {0x0A03, TW_CHIP_DAMSON, TW_FAMILY_DAMSON, TW_ARCH_NOVA},
    {0x1A03, TW_CHIP_DAMSON, TW_FAMILY_DAMSON, TW_ARCH_NOVA},
    {0x0B03, TW_CHIP_DAMSON2, TW_FAMILY_DAMSON2, TW_ARCH_NOVA},
    {0x1B03, TW_CHIP_DAMSON2, TW_FAMILY_DAMSON2, TW_ARCH_NOVA},
};

class Identity : public testing::TestWithParam<IdentityCase> {};

TEST_P(Identity, MapsUnderOurVendorOnly) {
    const IdentityCase& c = GetParam();
    uint32_t ours = tw_device_identity(c.device_id);
    EXPECT_EQ(ours, TW_PCI_VENDOR_ID << 16 | c.device_id);
    EXPECT_TRUE(tw_is_supported_device(ours));
    EXPECT_EQ(tw_get_device_chip(ours), c.chip);
    EXPECT_EQ(tw_get_device_family(ours), c.family);
    EXPECT_EQ(tw_get_device_arch(ours), c.arch);

    for (uint32_t vendor : {0x0000u, 0x8086u, TW_PCI_VENDOR_ID + 1, 0xFFFFu}) {
        uint32_t theirs = vendor << 16 | c.device_id;
        EXPECT_FALSE(tw_is_supported_device(theirs));
        EXPECT_EQ(tw_get_device_chip(theirs), TW_CHIP_UNKNOWN);
        EXPECT_EQ(tw_get_device_family(theirs), TW_FAMILY_UNKNOWN);
        EXPECT_EQ(tw_get_device_arch(theirs), TW_ARCH_UNKNOWN);
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, Identity, testing::ValuesIn(identity_cases));

TEST(IdentityUnknown, OtherDeviceIdsAreUnknown) {
    for (uint16_t device_id : {0x0000, 0x0A13, 0x0B00, 0x2A03, 0x0A02, 0xFFFF}) {
        uint32_t identity = tw_device_identity(device_id);
        EXPECT_FALSE(tw_is_supported_device(identity)) << std::hex << device_id;
        EXPECT_EQ(tw_get_device_chip(identity), TW_CHIP_UNKNOWN);
        EXPECT_EQ(tw_get_device_family(identity), TW_FAMILY_UNKNOWN);
        EXPECT_EQ(tw_get_device_arch(identity), TW_ARCH_UNKNOWN);
    }
}

TEST(IdentityTypes, DeviceTypeMatchesFamily) {
    // Other layers test the device type bits directly; they must agree with the
    // family of every NOVA device.
    for (const IdentityCase& c : identity_cases) {
        uint32_t type = twu_device_type(tw_device_identity(c.device_id));
        switch (c.family) {
        case TW_FAMILY_CEDAR:
            EXPECT_EQ(type, TWU_DEVICE_TYPE_CEDAR);
            break;
        case TW_FAMILY_DAMSON:
            EXPECT_EQ(type, TWU_DEVICE_TYPE_DAMSON);
            break;
        case TW_FAMILY_DAMSON2:
            EXPECT_EQ(type, TWU_DEVICE_TYPE_DAMSON2);
            break;
        default:
            EXPECT_LT(type, TWU_DEVICE_TYPE_CEDAR);
            break;
        }
    }
}

// --- Port-mode numbering -----------------------------------------------------

struct MappingCase {
    tw_device_family family;
    uint32_t stored;
    int32_t option;
};

// The pairs the firmware and the port-mode option agree on, in table order.
const MappingCase mapping_cases[] = {
    {TW_FAMILY_CEDAR, 0xFFFFFFFF, -1},
    {TW_FAMILY_CEDAR, 0, 2},
    {TW_FAMILY_CEDAR, 1, 4},
    {TW_FAMILY_CEDAR, 2, 3},
    {TW_FAMILY_CEDAR, 3, 1},
    {TW_FAMILY_CEDAR, 4, 0},
    {TW_FAMILY_DAMSON, 0xFFFFFFFF, -1},
    {TW_FAMILY_DAMSON, 0, 2},
    {TW_FAMILY_DAMSON, 1, 4},
    {TW_FAMILY_DAMSON, 2, 3},
    {TW_FAMILY_DAMSON, 3, 1},
    {TW_FAMILY_DAMSON, 4, 0},
    {TW_FAMILY_DAMSON, 5, 6},
    {TW_FAMILY_DAMSON2, 0xFFFFFFFF, -1},
    {TW_FAMILY_DAMSON2, 1, 9},
    {TW_FAMILY_DAMSON2, 2, 10},
    {TW_FAMILY_DAMSON2, 3, 11},
    {TW_FAMILY_DAMSON2, 4, 12},
    {TW_FAMILY_DAMSON2, 5, 13},
    {TW_FAMILY_DAMSON2, 8, 8},
    {TW_FAMILY_DAMSON2, 12, 15},
    {TW_FAMILY_DAMSON2, 13, 14},
    {TW_FAMILY_DAMSON2, 22, 7},
};

TEST(PortModeMappings, TableMatchesTheStoredNumbering) {
    ASSERT_EQ(std::size(mapping_cases), TW_N_PORT_MODE_MAPPINGS);
    for (unsigned i = 0; i < TW_N_PORT_MODE_MAPPINGS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(port_mode_mappings[i].family, mapping_cases[i].family);
        EXPECT_EQ(port_mode_mappings[i].tlv_value, mapping_cases[i].stored);
        EXPECT_EQ(port_mode_mappings[i].twgpxe_value, mapping_cases[i].option);
    }
}

TEST(PortModeMappings, ConvertBothWays) {
    for (const MappingCase& c : mapping_cases) {
        SCOPED_TRACE(testing::Message() << c.family << " " << c.stored << " " << c.option);
        const twgpxe_port_mode_mapping* by_stored = tw_port_mode_by_tlv_value(c.family, c.stored);
        ASSERT_NE(by_stored, nullptr);
        EXPECT_EQ(by_stored->twgpxe_value, c.option);
        const twgpxe_port_mode_mapping* by_option =
            tw_port_mode_by_twgpxe_value(c.family, c.option);
        ASSERT_NE(by_option, nullptr);
        EXPECT_EQ(by_option->tlv_value, c.stored);
    }
}

TEST(PortModeMappings, UnmappedValuesFindNoRow) {
    for (tw_device_family family : {TW_FAMILY_CEDAR, TW_FAMILY_DAMSON, TW_FAMILY_DAMSON2,
                                    TW_FAMILY_ALDER, TW_FAMILY_BIRCH, TW_FAMILY_UNKNOWN}) {
        EXPECT_EQ(tw_port_mode_by_twgpxe_value(family, 5), nullptr) << family;
    }
    EXPECT_EQ(tw_port_mode_by_tlv_value(TW_FAMILY_DAMSON2, 0), nullptr);
    EXPECT_EQ(tw_port_mode_by_tlv_value(TW_FAMILY_CEDAR, 5), nullptr);
    EXPECT_EQ(tw_port_mode_by_twgpxe_value(TW_FAMILY_CEDAR, 6), nullptr);
    EXPECT_EQ(tw_port_mode_by_twgpxe_value(TW_FAMILY_DAMSON, 9), nullptr);
    EXPECT_EQ(tw_port_mode_by_tlv_value(TW_FAMILY_BIRCH, 0xFFFFFFFF), nullptr);
}

// --- Port counts -------------------------------------------------------------

TEST(PortCount, ByFamilyAndStoredMode) {
    const std::vector<unsigned> cedar = {1, 1, 2, 2, 4, 0, 3, 3};
    const std::vector<unsigned> damson = {1, 1, 2, 2, 4, 4, 3, 3, 4, 0, 1, 1,
                                          2, 2, 2, 2, 2, 3, 3, 0, 0, 0, 1};
    for (uint32_t mode = 0; mode < 40; ++mode) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(tw_port_count_for_mode(TW_FAMILY_CEDAR, mode),
                  mode < cedar.size() ? cedar[mode] : 0);
        unsigned d = mode < damson.size() ? damson[mode] : 0;
        EXPECT_EQ(tw_port_count_for_mode(TW_FAMILY_DAMSON, mode), d);
        EXPECT_EQ(tw_port_count_for_mode(TW_FAMILY_DAMSON2, mode), d);
        for (tw_device_family other : {TW_FAMILY_ALDER, TW_FAMILY_BIRCH, TW_FAMILY_UNKNOWN})
            EXPECT_EQ(tw_port_count_for_mode(other, mode), 0u);
    }
    EXPECT_EQ(tw_port_count_for_mode(TW_FAMILY_DAMSON, 0xFFFFFFFF), 0u);
    EXPECT_EQ(tw_port_count_for_mode(TW_FAMILY_CEDAR, 0x80000000), 0u);
}

struct EffectiveCase {
    const char* name;
    tw_device_family family;
    uint32_t stored;
    uint32_t subtype;
    int status;    // of tw_effective_port_mode
    uint32_t mode; // when status is 0
    unsigned ports;
};

const EffectiveCase effective_cases[] = {
    {"Damson2DefaultOnBoard47", TW_FAMILY_DAMSON2, 0xFFFFFFFF, 47, 0, 12, 2},
    {"CedarUnusableMode5", TW_FAMILY_CEDAR, 5, 20, 0, 5, 0},
    {"StoredModeWins", TW_FAMILY_DAMSON, 4, 31, 0, 4, 4},
    {"StoredModeNeedsNoBoard", TW_FAMILY_DAMSON, 3, TW_MCFW_SUBTYPE_NONE, 0, 3, 2},
    {"DefaultNeedsABoard", TW_FAMILY_DAMSON, 0xFFFFFFFF, TW_MCFW_SUBTYPE_NONE, EINVAL, 0, 0},
    {"DefaultOnUnknownBoard", TW_FAMILY_CEDAR, 0xFFFFFFFF, 99, EINVAL, 0, 0},
    {"Board38DefaultOutsideItsMask", TW_FAMILY_DAMSON2, 0xFFFFFFFF, 38, 0, 3, 2},
    {"CedarDefaultOnBoard22", TW_FAMILY_CEDAR, 0xFFFFFFFF, 22, 0, 3, 2},
    {"FamilyWithoutPortModes", TW_FAMILY_BIRCH, 0xFFFFFFFF, 20, 0, 2, 0},
};

class EffectivePortMode : public testing::TestWithParam<EffectiveCase> {};

TEST_P(EffectivePortMode, AndItsPortCount) {
    const EffectiveCase& c = GetParam();
    uint32_t mode = 0xDEADBEEF;
    EXPECT_EQ(tw_effective_port_mode(c.stored, c.subtype, &mode), c.status);
    EXPECT_EQ(mode, c.status == 0 ? c.mode : 0xDEADBEEF);
    EXPECT_EQ(get_port_count(c.family, c.stored, c.subtype), c.ports);
}

INSTANTIATE_TEST_SUITE_P(Cases, EffectivePortMode, testing::ValuesIn(effective_cases),
                         param_name<EffectiveCase>);

// --- Board subtypes ----------------------------------------------------------

struct BoardCase {
    uint32_t subtype;
    std::set<uint32_t> modes;
    uint32_t default_mode;
};

const BoardCase board_cases[] = {
    {20, {0, 2}, 2},  {25, {0, 1, 2}, 1}, {27, {1, 2}, 2},     {22, {2, 3, 4}, 3},
    {23, {2}, 2},     {24, {2}, 2},       {26, {2}, 2},        {28, {0, 2}, 2},
    {29, {2, 4}, 4},  {31, {2}, 2},       {32, {3, 4, 5}, 3},  {33, {2}, 2},
    {34, {2}, 2},     {35, {3, 4, 5}, 3}, {40, {1}, 1},        {37, {2}, 2},
    {38, {8, 22}, 3}, {42, {2}, 2},       {43, {2}, 2},        {45, {2}, 2},
    {46, {2}, 2},     {49, {2}, 2},       {44, {1, 4, 13}, 1}, {47, {1, 4, 5, 12, 13}, 12},
    {39, {2}, 2},     {50, {2}, 2},       {48, {2}, 2},        {51, {2}, 2},
};

class Board : public testing::TestWithParam<BoardCase> {};

TEST_P(Board, SupportsExactlyItsModes) {
    const BoardCase& c = GetParam();
    const firmware_port_modes* row = tw_find_mcfw_port_modes(c.subtype);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->default_mode, c.default_mode);
    for (uint32_t mode = 0; mode < 64; ++mode) {
        int supported = -1;
        ASSERT_EQ(port_mode_supported(c.subtype, mode, &supported), 0);
        // Mode numbers wrap at 32 bits of the mask.
        EXPECT_EQ(supported, c.modes.count(mode % 32) ? 1 : 0) << "mode " << mode;
    }
    int supported = 0;
    EXPECT_EQ(port_mode_supported(c.subtype, TW_PORT_MODE_DEFAULT, &supported), 0);
    EXPECT_EQ(supported, 1);
}

INSTANTIATE_TEST_SUITE_P(Subtypes, Board, testing::ValuesIn(board_cases));

TEST(BoardTable, RowsInOrderClosedByTerminator) {
    ASSERT_EQ(std::size(board_cases) + 1, TW_N_MCFW_PORT_MODES);
    for (unsigned i = 0; i < std::size(board_cases); ++i)
        EXPECT_EQ(mcfw_port_modes[i].mcfw_subtype, board_cases[i].subtype) << i;
    const firmware_port_modes& last = mcfw_port_modes[TW_N_MCFW_PORT_MODES - 1];
    EXPECT_EQ(last.mcfw_subtype, 0xFFFFFFFFu);
    EXPECT_EQ(last.modes_mask, 0u);
    EXPECT_EQ(last.default_mode, 0u);
}

TEST(BoardTable, UnknownSubtypes) {
    for (uint32_t subtype : {0u, 21u, 30u, 99u, TW_MCFW_SUBTYPE_NONE}) {
        SCOPED_TRACE(subtype);
        EXPECT_EQ(tw_find_mcfw_port_modes(subtype), nullptr);
        int supported = 7;
        EXPECT_EQ(port_mode_supported(subtype, 2, &supported), EINVAL);
        EXPECT_EQ(supported, 7) << "a failed lookup leaves the answer alone";
        EXPECT_EQ(port_mode_supported(subtype, TW_PORT_MODE_DEFAULT, &supported), 0);
        EXPECT_EQ(supported, 1);
    }
}

TEST(BoardTable, DefaultSubtypeByChip) {
    const struct {
        tw_device_chip chip;
        uint32_t subtype;
    } cases[] = {
        {TW_CHIP_CRESS, 28},
        {TW_CHIP_CUMIN, 22},
        {TW_CHIP_DAMSON, 31},
        {TW_CHIP_DAMSON2, 37},
        {TW_CHIP_ALDER, TW_MCFW_SUBTYPE_NONE},
        {TW_CHIP_BIRCH, TW_MCFW_SUBTYPE_NONE},
        {TW_CHIP_CLOVE, TW_MCFW_SUBTYPE_NONE},
        {TW_CHIP_UNKNOWN, TW_MCFW_SUBTYPE_NONE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tw_default_mcfw_subtype(c.chip), c.subtype) << c.chip;
        // Every substituted subtype is a board the table knows.
        if (c.subtype != TW_MCFW_SUBTYPE_NONE) {
            EXPECT_NE(tw_find_mcfw_port_modes(c.subtype), nullptr);
        }
    }
}

} // namespace
