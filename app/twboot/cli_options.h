// twboot's command-line options: the one table from which the option parser's
// array, the short-option string, the help rows, the man page's OPTIONS section
// and the shell completion are all made.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

enum class cli_argument : unsigned char { none, required };

struct cli_option {
    const char* name;     // long name, without the leading "--"
    char letter;          // shown in the help beside the long name
    bool letter_accepted; // whether the parser takes the letter on its own
    cli_argument argument;
    const char* value_help;    // printed right after the long name in the help
    const char* param_help;    // the help's description, printed on the next line
    const char* argument_name; // what the argument is, for the man page and completion
};

// --factory-reset exists only in its long form: its letter is shown in the
// help but the parser does not take it.
inline constexpr cli_option cli_options[] = {
    {"adapter", 'i', true, cli_argument::required, "=(ethn|XX:XX:XX:XX:XX:XX|XX-XX-XX-XX-XX-XX)",
     "Operate only on the specified adapter or comma-separated list of adapters.", "ADAPTER"},
    {"list", 'l', true, cli_argument::none, "", "Show the adapter list and exit.", ""},
    {"clear", 'c', true, cli_argument::none, "",
     "Reset all adapter configuration settings to their default.\n"
     "    Note that 'Global' options are not reset when adapters are specified.",
     ""},
    {"repair", 'r', true, cli_argument::none, "",
     "Restore configuration settings to firmware defaults, must be used with clear option. "
     "Rxxx series only.",
     ""},
    {"factory-reset", 'f', false, cli_argument::none, "",
     "Reset configuration settings to factory defaults. Available on Tx adapters and later. "
     "When used with -i please specify the interface corresponding to the first port on each "
     "adapter. Firmware versions will not be reset, so twupdate must be run immediately "
     "afterwards.",
     ""},
    {"cimurl", 'a', true, cli_argument::required, "",
     "CIM server URL. (e.g. 'https://hostname:5989', default port for HTTPS is 5989)", "URL"},
    {"cimuser", 'u', true, cli_argument::required, "", "CIM server user", "USER"},
    {"cimpassword", 'p', true, cli_argument::required, "", "CIM server password", "PASSWORD"},
    {"version", 'V', true, cli_argument::none, "", "Display the version and exit.", ""},
    {"silent", 's', true, cli_argument::none, "", "Silent mode, output errors only.", ""},
    {"verbose", 'v', true, cli_argument::none, "", "Verbose mode.", ""},
    {"yes", 'y', true, cli_argument::none, "", "Update without prompting.", ""},
    {"help", 'h', true, cli_argument::none, "", "Print this help message and exit.", ""},
};

inline constexpr std::size_t cli_option_count = std::size(cli_options);

// The letters the parser takes, each followed by ':' when it needs an argument,
// with room for the terminating NUL.
inline constexpr auto cli_short_options = [] {
    std::array<char, 2 * cli_option_count + 1> text{};
    std::size_t at = 0;
    for (const cli_option& o : cli_options) {
        if (!o.letter_accepted)
            continue;
        text[at++] = o.letter;
        if (o.argument == cli_argument::required)
            text[at++] = ':';
    }
    return text;
}();

// No two options may share a long name or an accepted letter.
static_assert([] {
    for (std::size_t i = 0; i < cli_option_count; i++)
        for (std::size_t j = i + 1; j < cli_option_count; j++) {
            if (std::string_view(cli_options[i].name) == cli_options[j].name)
                return false;
            if (cli_options[i].letter_accepted && cli_options[j].letter_accepted &&
                cli_options[i].letter == cli_options[j].letter)
                return false;
        }
    return true;
}());
