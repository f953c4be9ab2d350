// A program's command-line options as one table of records, from which the
// getopt_long array, the short-option string, the help and man rows and the
// shell completion are all made, so none of them can leave an option out.
#pragma once

#include <array>
#include <cstddef>
#include <getopt.h>
#include <span>
#include <string_view>

enum class cli_argument : unsigned char { none, required };

// What shell completion offers for an option's argument or a command's operands;
// `commands` is the program's own command names.
enum class cli_completes : unsigned char { nothing, files, directories, words, commands };

struct cli_option {
    const char* name;     // long name, without the leading "--"
    char letter;          // shown in the help beside the long name; 0 for none
    bool letter_accepted; // whether the parser takes the letter on its own
    cli_argument argument;
    const char* value_help;    // printed right after the long name in the help
    const char* param_help;    // the help's description, printed on the next line
    const char* argument_name; // what the argument is, for the man page and completion
    cli_completes completes = cli_completes::nothing;
    const char* words = ""; // blank-separated, when `completes` is words
};

// getopt_long hands back the letter of an option the parser takes by its
// letter, and a number above every character for the others, so each option
// has a value of its own.
constexpr int cli_getopt_value(std::span<const cli_option> table, std::size_t index) {
    return table[index].letter_accepted ? table[index].letter : 256 + static_cast<int>(index);
}

constexpr int cli_getopt_value(std::span<const cli_option> table, std::string_view name) {
    for (std::size_t i = 0; i < table.size(); i++)
        if (name == table[i].name)
            return cli_getopt_value(table, i);
    return -1;
}

// The parser's view of a table, ended by the all-empty row it expects.
template <std::size_t N>
constexpr std::array<option, N + 1> cli_getopt_rows(const cli_option (&table)[N]) {
    std::array<option, N + 1> rows{};
    for (std::size_t i = 0; i < N; i++)
        rows[i] = {table[i].name,
                   table[i].argument == cli_argument::required ? required_argument : no_argument,
                   nullptr, cli_getopt_value(table, i)};
    return rows;
}

// The letters the parser takes, each followed by ':' when it needs an
// argument, with room for the terminating NUL. A leading ':' makes getopt
// tell a missing argument (':') from an unknown option ('?') and print nothing.
template <std::size_t N>
constexpr std::array<char, 2 * N + 2> cli_short_letters(const cli_option (&table)[N],
                                                        bool colon_first = false) {
    std::array<char, 2 * N + 2> text{};
    std::size_t at = 0;
    if (colon_first)
        text[at++] = ':';
    for (const cli_option& o : table) {
        if (!o.letter_accepted)
            continue;
        text[at++] = o.letter;
        if (o.argument == cli_argument::required)
            text[at++] = ':';
    }
    return text;
}

// No two options may share a long name or an accepted letter, and every
// accepted letter is a real one.
constexpr bool cli_table_is_sound(std::span<const cli_option> table) {
    for (std::size_t i = 0; i < table.size(); i++) {
        if (table[i].letter_accepted && (table[i].letter == 0 || table[i].letter == ':'))
            return false;
        for (std::size_t j = i + 1; j < table.size(); j++) {
            if (std::string_view(table[i].name) == table[j].name)
                return false;
            if (table[i].letter_accepted && table[j].letter_accepted &&
                table[i].letter == table[j].letter)
                return false;
        }
    }
    return true;
}
