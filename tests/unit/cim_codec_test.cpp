// The data text encoding and the device-list text of the adapter provider.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frontend/console_messages.h"
#include "nvapi/cim_nv.h"

namespace {

// Copies the characters of a text into a byte vector, so test data can be written as string
// literals, including escapes such as "\xff".
std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// One round-trip case: the raw data and the exact text it must encode to.
struct encoding_case {
    const char* data;
    const char* text;
};

class EncodingRoundTrip : public testing::TestWithParam<encoding_case> {};

// The cases cover every data length modulo 3. "a", with one byte left over, is padded with two
// zero bytes and closed with "==", giving "YQAA==". "ab" gets one zero byte and "=". A multiple of
// three has no closing at all.
TEST_P(EncodingRoundTrip, EncodesAndDecodesWithTheClosingRule) {
    const auto& c = GetParam();
    std::vector<uint8_t> data = bytes(c.data);
    EXPECT_EQ(cim_data_encode(data), c.text);
    ASSERT_EQ(cim_data_decoded_size(c.text), static_cast<long>(data.size()));
    // The three extra bytes are preset to 0xEE as a guard, so the loop below catches any byte that
    // decode writes beyond the size it returns.
    std::vector<uint8_t> out(data.size() + 3, 0xEE);
    EXPECT_EQ(cim_data_decode(c.text, out), static_cast<long>(data.size()));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + data.size()), data);
    // Nothing is written past the decoded size.
    for (size_t i = data.size(); i < out.size(); i++)
        EXPECT_EQ(out[i], 0xEE) << i;
}

INSTANTIATE_TEST_SUITE_P(Texts, EncodingRoundTrip,
                         testing::Values(encoding_case{"", ""}, encoding_case{"a", "YQAA=="},
                                         encoding_case{"ab", "YWIA="}, encoding_case{"abc", "YWJj"},
                                         encoding_case{"abcd", "YWJjZAAA=="},
                                         encoding_case{"abcde", "YWJjZGUA="},
                                         encoding_case{"\xff\xfe\xfd", "//79"}));

TEST(DataEncoding, EveryByteValueSurvivesTheRoundTrip) {
    // 769 bytes is three rounds of 256 plus one, so one byte is left over and the closing rule is
    // exercised on a long input.
    std::vector<uint8_t> data(256 * 3 + 1);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7);
    std::string text = cim_data_encode(data);
    // For 769 bytes, 4*((769+2)/3) = 1028 characters of groups, plus the two closing characters
    // "==" for the single leftover byte, gives 1030.
    EXPECT_EQ(text.size(), 4 * ((data.size() + 2) / 3) + 2);
    std::vector<uint8_t> out(data.size());
    ASSERT_EQ(cim_data_decode(text, out), static_cast<long>(data.size()));
    EXPECT_EQ(out, data);
}

struct size_case {
    const char* text;
    long size;
};

class DecodedSize : public testing::TestWithParam<size_case> {};

// The size is -1 unless the text is whole groups of four characters followed by at most the
// closing. "YWJj" gives 3, and "YQAA==" gives 3 minus the two closing bytes, which is 1.
TEST_P(DecodedSize, FollowsTheClosingCount) {
    EXPECT_EQ(cim_data_decoded_size(GetParam().text), GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(Texts, DecodedSize,
                         testing::Values(size_case{"", 0}, size_case{"YWJj", 3},
                                         size_case{"YWJjYWJj", 6},
                                         // The common padded form is not this encoding.
                                         size_case{"YQ==", -1}, size_case{"YWI=", -1},
                                         size_case{"=", -1}, size_case{"==", -1},
                                         size_case{"YWJ", -1}, size_case{"YWJjY", -1},
                                         size_case{"YQAA==", 1}, size_case{"YWIA=", 2},
                                         // Only the last two characters count as closing.
                                         size_case{"YWJj===", -1}));

// The bad symbol '*' sits in the second group, so only the first group "YWJj" is decoded. The
// written count reports those three bytes, "abc", even though the call fails.
TEST(DataDecoding, StopsAtASymbolOutsideTheAlphabetKeepingWholeGroups) {
    std::vector<uint8_t> out(9, 0);
    size_t written = 99;
    EXPECT_EQ(cim_data_decode("YWJjZG*mZ2hp", out, &written), -1);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 3), "abc");
}

// An '=' in the third position of the first group is rejected as a bad symbol rather than read as
// closing.
TEST(DataDecoding, ClosingCharacterInsideTheGroupsIsABadSymbol) {
    std::vector<uint8_t> out(2);
    EXPECT_EQ(cim_data_decode("YW=A=", out), -1);
}

// The text decodes to three bytes but only two fit, so the call fails before writing anything:
// written is 0 and the 0x55 fill stays.
TEST(DataDecoding, RefusesAnOutputThatIsTooSmall) {
    std::vector<uint8_t> out(2, 0x55);
    size_t written = 99;
    EXPECT_EQ(cim_data_decode("YWJj", out, &written), -1);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(2, 0x55));
}

// --- Device list -----------------------------------------------------------------

struct parsed_list {
    // The array filled by cim_parse_twu_devices and released in the destructor.
    twu_device* devs = nullptr;
    int count = 0;
    std::string messages;

    // Parses with stderr captured, so each test can compare the exact messages the parser prints.
    explicit parsed_list(std::string_view text) {
        testing::internal::CaptureStderr();
        count = cim_parse_twu_devices(text, &devs, console_messages(true));
        messages = testing::internal::GetCapturedStderr();
    }
    // Frees the parsed array when the list leaves scope, so every test, passing or failing,
    // releases what the parser allocated.
    ~parsed_list() { cim_free_twu_devices(devs); }

    // Walks the port list of record i's master and returns the interface names in list order, to
    // check grouping and order.
    std::vector<std::string> adapter_of(int i) const {
        std::vector<std::string> names;
        for (twu_sll* n = devs[i].master_port->ports.head; n != nullptr; n = n->next)
            names.emplace_back(twu_device_of_node(n)->netif_name);
        return names;
    }
};

// Two records that share master 0. The second leaves out pci_subsystem_id and phy_type, and a
// blank line sits between the records.
const char* const two_ports =
    "2\n"
    "netif_name:eth0\nmac_addr:00-0F-53-01-02-03\nserial_number:SN0001R12345\n"
    "pci_addr:0000:03:00.0\npci_device_id:498731267\npci_subsystem_id:4660\n"
    "port_index:0\nphy_type:5\nmaster_port:0\nNEXT\n"
    "\n"
    "netif_name:eth1\nmac_addr:00-0F-53-01-02-04\nserial_number:SN0001R12345\n"
    "pci_addr:0000:03:00.1\npci_device_id:498731267\nport_index:1\nmaster_port:0\nNEXT\n";

TEST(DeviceList, ReadsEveryFieldAndGroupsByMasterIndex) {
    parsed_list list(two_ports);
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.messages, "");
    const twu_device& d0 = list.devs[0];
    EXPECT_STREQ(d0.netif_name, "eth0");
    EXPECT_STREQ(d0.mac_addr, "00-0F-53-01-02-03");
    EXPECT_STREQ(d0.serial_number, "SN0001R12345");
    EXPECT_STREQ(d0.pci_addr, "0000:03:00.0");
    EXPECT_EQ(d0.pci_device_id, 498731267u);
    EXPECT_EQ(d0.pci_subsystem_id, 4660u);
    EXPECT_EQ(d0.port_index, 0u);
    EXPECT_EQ(d0.phy_type, 5);
    EXPECT_EQ(d0.master_port, &list.devs[0]);
    // Only the master carries the port count: eth0 heads two ports, while eth1's count stays 0.
    EXPECT_EQ(d0.ports_count, 2);
    EXPECT_EQ(list.devs[1].master_port, &list.devs[0]);
    EXPECT_EQ(list.devs[1].ports_count, 0);
    EXPECT_EQ(list.devs[1].port_index, 1u);
    EXPECT_EQ(list.adapter_of(1), (std::vector<std::string>{"eth0", "eth1"}));
}

struct count_case {
    const char* name;
    const char* text;
    int count;
    const char* messages;
    bool array = true; // whether an array comes back
};

class DeviceListCount : public testing::TestWithParam<count_case> {};

// A record closes at a NEXT line. The count reports closed records, capped at the announced
// number, with a message when they fall short or run over.
TEST_P(DeviceListCount, KeepsOnlyClosedRecordsUpToTheAnnouncedNumber) {
    const auto& c = GetParam();
    parsed_list list(c.text);
    EXPECT_EQ(list.count, c.count);
    EXPECT_EQ(list.messages, c.messages);
    EXPECT_EQ(list.devs != nullptr, c.array);
}

// An announced count above zero yields an array even when no record closed, while zero, a negative
// count or no count line yields none. In unknown_lines the unrecognised line is skipped and
// "NEXTxyz" still closes the record.
INSTANTIATE_TEST_SUITE_P(
    Lists, DeviceListCount,
    testing::Values(
        count_case{"exact", "2\nnetif_name:a\nNEXT\nnetif_name:b\nNEXT\n", 2, ""},
        count_case{"third_record",
                   "2\nnetif_name:a\nNEXT\nnetif_name:b\nNEXT\nnetif_name:c\nNEXT\n", 2,
                   "Too many devices\n"},
        count_case{"partial_second", "2\nnetif_name:a\nNEXT\nnetif_name:b\n", 1,
                   "Error: too small number of devices\n"},
        // Records were announced: the caller gets an array to keep, so it
        // does not enumerate (and complain) again.
        count_case{"announced_none_closed", "2\nnetif_name:a\nmac_addr:x\n", 0,
                   "Error: too small number of devices\n"},
        count_case{"announced_nothing_follows", "3\n", 0, "Error: too small number of devices\n"},
        count_case{"zero", "0\n", 0, "", false},
        count_case{"zero_then_lines", "0\nnetif_name:a\nNEXT\n", 0, "Too many devices\n", false},
        count_case{"no_line", "\n\n", 0, "", false}, count_case{"empty", "", 0, "", false},
        // A huge announced count allocates only what was closed.
        count_case{"huge_count", "4000000000\nnetif_name:a\nNEXT\n", 1,
                   "Error: too small number of devices\n"},
        count_case{"negative_count", "-3\nNEXT\n", 0, "Too many devices\n", false},
        count_case{"unknown_lines", "1\nbogus\nNEXTxyz\n", 1, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Record 0 names a master that comes later in the text, yet the master still heads its own list,
// so the order is eth1 then eth0.
TEST(DeviceList, MasterNamedLaterStillHeadsTheList) {
    parsed_list list(
        "2\nnetif_name:eth0\nmaster_port:1\nNEXT\nnetif_name:eth1\nmaster_port:1\nNEXT\n");
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.devs[0].master_port, &list.devs[1]);
    EXPECT_EQ(list.devs[1].master_port, &list.devs[1]);
    EXPECT_EQ(list.devs[1].ports_count, 2);
    EXPECT_EQ(list.devs[0].ports_count, 0);
    EXPECT_EQ(list.adapter_of(0), (std::vector<std::string>{"eth1", "eth0"}));
}

struct master_case {
    const char* name;
    const char* text;
    std::vector<int> masters; // index of each record's master
    const char* messages;
};

class DeviceListMaster : public testing::TestWithParam<master_case> {};

// Every record ends up in exactly one list headed by a record that is its own
// master, whatever indices the list names.
TEST_P(DeviceListMaster, EveryRecordGetsAMasterThatMastersItself) {
    const auto& c = GetParam();
    parsed_list list(c.text);
    ASSERT_EQ(list.count, static_cast<int>(c.masters.size()));
    EXPECT_EQ(list.messages, c.messages);
    // Sums the list lengths of each self-mastered record; a total equal to the count means no
    // record is lost or listed twice.
    int listed = 0;
    for (int i = 0; i < list.count; i++) {
        twu_device* m = list.devs[i].master_port;
        ASSERT_EQ(m, &list.devs[c.masters[i]]) << i;
        EXPECT_EQ(m->master_port, m);
        if (m == &list.devs[i]) {
            int length = 0;
            for (twu_sll* n = m->ports.head; n != nullptr; n = n->next)
                length++;
            EXPECT_EQ(length, m->ports_count);
            listed += length;
        }
    }
    EXPECT_EQ(listed, list.count);
}

// A missing master_port reads as 0. The record becomes its own master, with "Wrong master_port",
// when the index is out of range, negative, names a record that was not kept, or names a record
// that is not its own master. In chain, record 0 names 1, which names 2, so record 0 falls back to
// itself; in crossed, both records fall back.
INSTANTIATE_TEST_SUITE_P(
    Lists, DeviceListMaster,
    testing::Values(
        master_case{"missing", "2\nNEXT\nmaster_port:0\nNEXT\n", {0, 0}, ""},
        master_case{"out_of_range",
                    "2\nmaster_port:0\nNEXT\nmaster_port:2\nNEXT\n",
                    {0, 1},
                    "Wrong master_port\n"},
        master_case{"negative", "1\nmaster_port:-1\nNEXT\n", {0}, "Wrong master_port\n"},
        master_case{"dropped_record",
                    "3\nmaster_port:2\nNEXT\nmaster_port:0\nNEXT\n",
                    {0, 0},
                    "Error: too small number of devices\nWrong master_port\n"},
        master_case{"chain",
                    "3\nmaster_port:1\nNEXT\nmaster_port:2\nNEXT\nmaster_port:2\nNEXT\n",
                    {0, 2, 2},
                    "Wrong master_port\n"},
        master_case{"crossed",
                    "2\nmaster_port:1\nNEXT\nmaster_port:0\nNEXT\n",
                    {0, 1},
                    "Wrong master_port\nWrong master_port\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A later line for a field overwrites an earlier one, so netif_name ends as "eth7". Text after the
// colon is kept as is, leading space included, and cut to the field: mac_addr to 17 characters,
// serial_number to 24 and pci_addr to 31.
TEST(DeviceList, TextsAreCutToTheirFieldsAndTakenUnchanged) {
    parsed_list list("1\nnetif_name:a-very-long-interface-name\nmac_addr: 00-0f-53-01-02-03-04\n"
                     "serial_number:0123456789012345678901234567\npci_addr:0000:03:00.0 trailing "
                     "text that is long\n"
                     "pci_device_id:12abc\nnetif_name:eth7\nNEXT\n");
    ASSERT_EQ(list.count, 1);
    EXPECT_STREQ(list.devs[0].netif_name, "eth7");
    EXPECT_STREQ(list.devs[0].mac_addr, " 00-0f-53-01-02-0");
    EXPECT_STREQ(list.devs[0].serial_number, "012345678901234567890123");
    EXPECT_EQ(strlen(list.devs[0].pci_addr), 31u);
    // pci_device_id takes the leading digits of "12abc", giving 12.
    EXPECT_EQ(list.devs[0].pci_device_id, 12u);
}

} // namespace
