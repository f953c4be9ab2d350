// Texts that came from the server (device names, MAC addresses, firmware
// texts, error descriptions, reply bodies), made safe to put on a terminal.
#pragma once

#include <string>
#include <string_view>

// Whether line feed and tab stay as they are (a reply body, a report of
// several lines) or become '?' like every other control (a name printed
// inside a line, where a line feed would forge a line of its own).
enum class cim_text_shape { lines, one_line };

// `text` with every control character (C0 but line feed and tab in the
// `lines` shape, DEL, and C1 in UTF-8), every bidirectional embedding,
// override and isolate (U+202A to U+202E, U+2066 to U+2069), and every byte
// that is not part of a well-formed UTF-8 sequence replaced by '?'. A server
// must not be able to move the cursor, retitle the window, ring the bell or
// reorder what the user reads. Ordinary text comes back unchanged.
std::string cim_printable(std::string_view text, cim_text_shape shape = cim_text_shape::lines);
