/*
 * Writes twnv's report to standard output and its errors and yes/no questions to standard error,
 * passing each text through terminal_safe, or a JSON document through json_terminal_text, before
 * it is written.
 */
#include "console.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

#include "backup_dir.h"
#include "snapshot.h"

// Prints formatted text to standard output made safe for a terminal.
void out(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The first vsnprintf only measures and uses up `args`, so the copy is what the second call
    // formats from.
    va_list again;
    va_copy(again, args);
    const int len = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    if (len > 0)
        std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    std::fputs(terminal_safe(text).c_str(), stdout);
}

void error_line(const std::string& text) {
    std::fprintf(stderr, "twnv: %s\n", terminal_safe(text).c_str());
}

void print_json(const nlohmann::ordered_json& doc) {
    std::fputs((json_terminal_text(doc) + "\n").c_str(), stdout);
}

bool confirmed(const std::string& question) {
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    // An answer at end of input without a line end, or one longer than 15 characters, never
    // matches below, so anything but a plain y or yes counts as no.
    char line[16] = {};
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        return false;
    std::string answer(line);
    for (char& c : answer)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return answer == "y\n" || answer == "yes\n";
}
