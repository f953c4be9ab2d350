// JSON that twnv reads: desired-state documents (a file or standard input) and backup
// manifests. A document is read in bounded pieces up to a size limit, parsed in time linear in
// its size, and refused when an object gives a key twice: the later value would otherwise
// silently replace the earlier one (a second "eth4" dropping the first one's settings).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The largest document twnv reads: far above any desired state or manifest of a host, far
// below what would exhaust a management machine.
inline constexpr size_t json_input_limit = 16u << 20;
// Objects and arrays nested deeper than this are refused rather than parsed.
inline constexpr size_t json_input_depth_limit = 64;

// Parses `text` into `doc`. Empty on success, else what is wrong, naming a duplicated key and
// where it is ("duplicate key \"eth4\" in ports").
std::string parse_json_input(std::string_view text, nlohmann::ordered_json& doc);

// Reads at most json_input_limit bytes from `in` into `text`. Empty on success, else what is
// wrong (too large, a read error); `what` names the source in the message.
std::string read_json_input(std::FILE* in, const std::string& what, std::string& text);
