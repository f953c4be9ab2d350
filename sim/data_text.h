// twsim's side of the data text in which partition contents, the device list and MCDI
// payloads travel inside CIM-XML parameters (the codec of base/data_text.h, which the
// client shares), and the standard base64 of HTTP basic authentication.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace twsim {

std::string encode_data_text(std::span<const uint8_t> bytes);

// The bytes of a text, or nothing when its length or padding is impossible or a character
// outside the alphabet appears among the groups.
std::optional<std::vector<uint8_t>> decode_data_text(std::string_view text);

// Standard base64 with '=' padding, as HTTP basic authentication uses it.
std::string encode_standard_base64(std::string_view bytes);

} // namespace twsim
