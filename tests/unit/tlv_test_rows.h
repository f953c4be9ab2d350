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

} // namespace tlv_rows
