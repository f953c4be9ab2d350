// Fault rules: reading them, when they fire, and how data is damaged.
#include <gtest/gtest.h>

#include "data_text.h"
#include "faults.h"

namespace {

using namespace twsim;

// Parses rule text for one test. On failure the parser's message goes into the failed expectation
// and a default-constructed plan is returned, so the test carries on instead of dereferencing an
// empty result.
fault_plan plan(const std::string& text) {
    std::string error;
    auto p = fault_plan::from_text(text, error);
    EXPECT_TRUE(p) << error;
    return p ? std::move(*p) : fault_plan();
}

// Builds untyped parameters: the middle std::nullopt fills cim_param's type slot, which sits
// between the name and the value.
std::vector<cim_param> params(std::vector<std::pair<std::string, std::string>> values) {
    std::vector<cim_param> list;
    for (auto& [n, v] : values)
        list.push_back({n, std::nullopt, v});
    return list;
}

// "call" counts only the calls whose method matches and whose "when" values match. Methods match
// without regard to case, as "nvread" against NVRead shows. "*" matches every method, so the delay
// appears in every result.
TEST(SimFaults, FireByCallNumberAmongMatchingCalls) {
    fault_plan p = plan(R"({"faults": [
      {"method": "NVOpen", "call": 2, "when": {"Type": 4}, "kind": "return", "value": 6},
      {"method": "nvread", "call": [1, 3], "kind": "cim-error", "code": 4},
      {"method": "*", "kind": "delay", "ms": 5}]})");
    const auto type1 = params({{"Device", "eth0"}, {"Type", "1"}});
    const auto type4 = params({{"Device", "eth0"}, {"Type", "4"}});
    // NVOpen of another type neither fires nor counts.
    EXPECT_EQ(p.fire("NVOpen", type1).size(), 1u); // the delay only
    // The first type-4 call is matching call 1, so only the delay fires.
    EXPECT_EQ(p.fire("NVOpen", type4).size(), 1u);
    // Matching call 2 fires the return rule, which comes back ahead of the delay in the order the
    // rules were written.
    const auto second = p.fire("NVOpen", type4);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].kind, fault_kind::return_value);
    EXPECT_EQ(second[0].value, "6");
    EXPECT_FALSE(second[0].execute);
    // A single call number fires once, so the third matching call gets the delay alone.
    EXPECT_EQ(p.fire("NVOpen", type4).size(), 1u);

    std::vector<size_t> fired;
    // Calls 1 and 3 fire the cim-error plus the delay, and calls 2 and 4 the delay alone, giving
    // 2, 1, 2, 1.
    for (int call = 1; call <= 4; ++call)
        fired.push_back(p.fire("NVRead", {}).size());
    EXPECT_EQ(fired, (std::vector<size_t>{2, 1, 2, 1}));
}

// Corrupt-data, close and missing-out come back with execute set whatever the rule says, even the
// explicit false on the third rule.
TEST(SimFaults, DamagingFaultsAlwaysRunTheCall) {
    fault_plan p =
        plan(R"({"faults": [{"method": "NVReadAll", "kind": "corrupt-data", "mode": "extra"},
      {"method": "NVReadAll", "kind": "close", "execute": true},
      {"method": "NVReadAll", "kind": "missing-out", "param": "Data", "execute": false}]})");
    const auto fired = p.fire("NVReadAll", {});
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_TRUE(fired[0].execute);
    EXPECT_EQ(fired[0].damage, corruption::extra);
    EXPECT_TRUE(fired[1].execute);
    EXPECT_TRUE(fired[2].execute);
}

// Each text must be refused with a message. Cases: a top level that is not an object, faults that
// are not a list, an unknown top-level or rule key, a rule without method or kind, an unknown kind
// or mode, return without value, delay without ms, missing-out without param, call 0 or a word,
// and html status 99.
TEST(SimFaults, RefusesBadRules) {
    const char* bad[] = {
        "[]",
        R"({"faults": {}})",
        R"({"faults": [], "more": 1})",
        R"({"faults": [{"kind": "close"}]})",
        R"({"faults": [{"method": "NVOpen"}]})",
        R"({"faults": [{"method": "NVOpen", "kind": "explode"}]})",
        R"({"faults": [{"method": "NVOpen", "kind": "return"}]})",
        R"({"faults": [{"method": "NVOpen", "kind": "close", "call": 0}]})",
        R"({"faults": [{"method": "NVOpen", "kind": "close", "call": "often"}]})",
        R"({"faults": [{"method": "NVOpen", "kind": "delay"}]})",
        R"({"faults": [{"method": "NVOpen", "kind": "html", "status": 99}]})",
        R"({"faults": [{"method": "NVOpen", "kind": "missing-out"}]})",
        R"({"faults": [{"method": "NVOpen", "kind": "corrupt-data", "mode": "melt"}]})",
        R"({"faults": [{"method": "NVOpen", "kind": "close", "colour": "red"}]})",
    };
    for (const char* text : bad) {
        std::string error;
        EXPECT_FALSE(fault_plan::from_text(text, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// Eight bytes are encoded once, and each mode damages that same text; the decoder's answer shows
// what the mode did.
TEST(SimFaults, CorruptionsBreakTheDataInTheirOwnWay) {
    const std::vector<uint8_t> data{1, 2, 3, 4, 5, 6, 7, 8};
    const std::string text = encode_data_text(data);

    auto flipped = decode_data_text(corrupt_data_text(text, corruption::flip));
    ASSERT_TRUE(flipped);
    ASSERT_EQ(flipped->size(), data.size());
    EXPECT_NE(*flipped, data);

    EXPECT_FALSE(decode_data_text(corrupt_data_text(text, corruption::bad_symbol)));
    EXPECT_FALSE(decode_data_text(corrupt_data_text(text, corruption::bad_length)));
    // Flipping empty text still yields text the decoder refuses.
    EXPECT_FALSE(decode_data_text(corrupt_data_text("", corruption::flip)));

    auto longer = decode_data_text(corrupt_data_text(text, corruption::extra));
    ASSERT_TRUE(longer);
    // Extra adds three bytes, so 8 becomes 11.
    EXPECT_EQ(longer->size(), data.size() + 3);
    auto shorter = decode_data_text(corrupt_data_text(text, corruption::truncate));
    ASSERT_TRUE(shorter);
    // Truncate drops the last three bytes, leaving 1 to 5.
    EXPECT_EQ(*shorter, std::vector<uint8_t>(data.begin(), data.end() - 3));
}

} // namespace
