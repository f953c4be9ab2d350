// What twnv says: its report on standard output, its errors and questions on
// standard error, every text made safe for a terminal first.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Prints formatted text to standard output made safe for a terminal.
__attribute__((format(printf, 1, 2))) void out(const char* fmt, ...);
// "twnv: TEXT" on standard error, made safe for a terminal.
void error_line(const std::string& text);
// A JSON document on standard output, on a line of its own.
void print_json(const nlohmann::ordered_json& doc);
// Asks on standard error; true for y or yes on a line of its own.
bool confirmed(const std::string& question);
