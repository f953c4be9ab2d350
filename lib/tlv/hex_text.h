// Bytes as hexadecimal text, in the two forms the programs show: one run of
// lower-case digit pairs ("0a1b"), and a dump of lines of `width` bytes with
// their offset and printable characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

std::string hex_text(std::span<const uint8_t> bytes);

// Lines of "  +OFFS: xx xx ...   text\n": the offset in four hex digits, then
// each byte, " xx" standing in for the bytes past the end in the last line, and
// the bytes as characters ('.' for those that do not print).
std::string hex_dump_text(std::span<const uint8_t> bytes, size_t width);
