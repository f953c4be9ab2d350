#include "frontend/option_parse.h"

#include <getopt.h>

namespace {

std::vector<option> getopt_rows(std::span<const cli_option> table) {
    std::vector<option> rows;
    for (std::size_t i = 0; i < table.size(); i++)
        rows.push_back(
            {table[i].name,
             table[i].argument == cli_argument::required ? required_argument : no_argument, nullptr,
             cli_getopt_value(table, i)});
    rows.push_back({});
    return rows;
}

std::string short_letters(std::span<const cli_option> table) {
    std::string text = ":";
    for (const cli_option& o : table) {
        if (!o.letter_accepted)
            continue;
        text += o.letter;
        if (o.argument == cli_argument::required)
            text += ':';
    }
    return text;
}

const cli_option* option_of_value(std::span<const cli_option> table, int value) {
    for (std::size_t i = 0; i < table.size(); i++)
        if (cli_getopt_value(table, i) == value)
            return &table[i];
    return nullptr;
}

bool long_form(const char* word) {
    return word[0] == '-' && word[1] == '-';
}

// getopt reports a fault of a long option after stepping past its word; a
// letter's fault may sit inside a group of letters, so it is named alone.
std::string fault_word(char** argv, const cli_option* row, int letter) {
    const char* previous = argv[optind - 1];
    if (letter == 0 || (row != nullptr && long_form(previous)))
        return previous;
    return std::string("-") + static_cast<char>(letter);
}

} // namespace

cli_parsed cli_parse(std::span<const cli_option> table, std::span<const std::string> args) {
    const std::vector<option> rows = getopt_rows(table);
    const std::string letters = short_letters(table);
    // getopt reorders the pointers, never the texts; they stay owned by `words`.
    std::vector<std::string> words{"program"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    cli_parsed parsed;
    optind = 0; // full re-initialisation, so each parse starts afresh
    opterr = 0;
    int got;
    while ((got = getopt_long(argc, argv.data(), letters.c_str(), rows.data(), nullptr)) != -1) {
        if (got == '?' || got == ':') {
            // An unknown letter or name matches no row's value.
            const cli_option* row = optopt != 0 ? option_of_value(table, optopt) : nullptr;
            parsed.fault = got == ':'       ? cli_fault::missing_value
                           : row != nullptr ? cli_fault::unexpected_value
                                            : cli_fault::unknown_option;
            parsed.fault_word = fault_word(argv.data(), row, optopt);
            parsed.fault_option = row;
            return parsed;
        }
        parsed.options.push_back({option_of_value(table, got), optarg != nullptr ? optarg : ""});
    }
    for (int i = optind; i < argc; i++)
        parsed.operands.emplace_back(argv[static_cast<std::size_t>(i)]);
    return parsed;
}
