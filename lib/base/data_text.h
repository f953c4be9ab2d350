// The text form in which partition contents, the device list and MCDI payloads
// travel inside CIM-XML parameters, for the client and for the simulated host
// alike: base64 symbols, always four per group (missing bytes of the last group
// count as zero bits), followed by P closing '=' where P is 0, 2 or 1 for a
// length of 0, 1 or 2 modulo 3. So "a" is "YQAA==" and "ab" is "YWIA="; the
// common "YQ==" does not decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

std::string data_text_encode(std::span<const uint8_t> data);

// The number of bytes `text` decodes to, or -1 when its length or closing does
// not allow decoding.
long data_text_decoded_size(std::string_view text);

// Decodes `text` into `out`. Returns the number of bytes written, or -1 at a
// symbol outside the alphabet (the whole groups before it stay written) or when
// `text` is undecodable or does not fit in `out`. `*written`, when given, is
// set to the number of bytes written in every case.
long data_text_decode(std::string_view text, std::span<uint8_t> out, size_t* written = nullptr);
