// Shared by the TLV block and partition tests: word images and table-row names.
#pragma once

#include "tlv/tlv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tlv_rows {

using Words = std::vector<uint32_t>;
inline constexpr uint32_t FF = 0xFFFFFFFFu; // an erased word
inline constexpr uint32_t END = TLV_TAG_END;

// Names parameterised cases after their table row.
struct ByName {
    template <class Row> std::string operator()(const testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

// What the layer reported, by channel, through a reporter that collects it.
struct Findings {
    std::string report;
    std::string error;
    tlv_reporter reporter{collect, this};

    static void collect(void* target, tlv_channel channel, const std::string& text) {
        auto* findings = static_cast<Findings*>(target);
        (channel == tlv_channel::report ? findings->report : findings->error) += text;
    }
};

} // namespace tlv_rows
