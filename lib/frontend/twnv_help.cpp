/*
 * Builds twnv's help texts from three tables read side by side: the option rows, the command rows
 * and the option-use rows, which share one index order. Each option line is its label padded out
 * to one column shared by every option, followed by its description. The usage lines come from
 * splitting each command's usage text at its newlines. The general help puts command options under
 * one heading for each distinct command set. A command's own help picks the options whose set
 * includes that command, so an option shared by several commands shows up in each of their helps.
 */
#include "frontend/twnv_help.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "frontend/twnv_cli.h"

namespace {

// The option as the help names it, long names lined up under each other
// whether or not a letter comes first.
std::string option_label(const cli_option& o) {
    // Four blanks stand in for "-x, " when the parser takes no letter, so "-j, --jobs N" and "
    // --url URL" start their long names in the same column.
    std::string label = o.letter_accepted ? std::string("-") + o.letter + ", " : "    ";
    label += std::string("--") + o.name;
    if (o.argument == cli_argument::required)
        label += std::string(" ") + o.argument_name;
    return label;
}

// One column for the descriptions across every text, so that a command's help
// reads like the general one.
std::size_t label_width() {
    // The widest label over the whole table, not just the options about to be printed, so every
    // text uses the same column; it is worked out again on each call.
    std::size_t width = 0;
    for (const cli_option& o : twnv_cli_options)
        width = std::max(width, option_label(o).size());
    return width;
}

std::string option_line(const cli_option& o) {
    std::string line = "  ";
    line.append(option_label(o));
    // Two blanks past the widest label; a label never exceeds that width, so the count stays
    // positive. Example: widest 30, "    --url URL" is 13 long, so 19 blanks follow it.
    line.append(2 + label_width() - option_label(o).size(), ' ');
    return line + o.param_help + "\n";
}

const cli_command* find_command(std::string_view name) {
    for (const cli_command& c : twnv_commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

std::string usage_lines(const cli_command& c) {
    std::string text;
    std::string_view rest = c.usage;
    while (!rest.empty()) {
        // With no newline left, find gives npos and min turns it into the rest of the text; diff's
        // two-line usage therefore gives two "  twnv " lines.
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        text += "  twnv " + std::string(rest.substr(0, end)) + "\n";
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return text;
}

// "list, show and backup"
std::string command_names(twnv_command_set commands) {
    std::vector<std::string> names;
    for (const cli_command& c : twnv_commands)
        if ((commands & twnv_command_bit(c.name)) != 0)
            names.emplace_back(c.name);
    std::string text;
    for (std::size_t i = 0; i < names.size(); i++)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

// The lines of the options in a group that are for all of `commands` (or,
// with `exactly`, for just those), in the table's order.
std::string option_lines(twnv_option_group group, twnv_command_set commands, bool exactly) {
    std::string text;
    for (std::size_t i = 0; i < std::size(twnv_cli_options); i++) {
        const twnv_option_use& use = twnv_option_uses[i];
        // The exact match lets the general help print an option only under the heading of its own
        // set; otherwise sharing any command is enough.
        const bool wanted = exactly ? use.commands == commands : (use.commands & commands) != 0;
        if (use.group == group && wanted)
            text += option_line(twnv_cli_options[i]);
    }
    return text;
}

bool uses_option(twnv_command_set commands, std::string_view option) {
    for (const twnv_option_use& use : twnv_option_uses)
        if (option == use.option)
            return (use.commands & commands) != 0;
    return false;
}

std::string notes(twnv_command_set commands) {
    std::string text;
    if (uses_option(commands, "interface"))
        text += "PORTS is a comma-separated list of interface names or MAC addresses.\n";
    if (uses_option(commands, "password-file"))
        text += "Without --password-file the password is $TWNV_PASSWORD, else asked for.\n";
    return text;
}

} // namespace

std::string twnv_synopsis() {
    std::string text = "Usage:\n";
    for (const cli_command& c : twnv_commands)
        text += usage_lines(c);
    return text;
}

std::string twnv_general_help() {
    std::string text = twnv_synopsis();
    // The connection rows are all for the server commands, so matching against every command lists
    // each of them.
    text.append("\nCONNECTION, for ")
        .append(command_names(twnv_server_commands))
        .append(":\n")
        .append(option_lines(twnv_option_group::connection, twnv_every_command, false));
    // The options of the commands, a heading for each set of commands that
    // share options, in the order the table first names them.
    std::vector<twnv_command_set> sets;
    // With the present table this gives six headings, json's set first; output and
    // with-factory-defaults share backup's heading.
    for (const twnv_option_use& use : twnv_option_uses)
        if (use.group == twnv_option_group::command &&
            std::find(sets.begin(), sets.end(), use.commands) == sets.end())
            sets.push_back(use.commands);
    for (twnv_command_set commands : sets)
        text.append("\nFor ")
            .append(command_names(commands))
            .append(":\n")
            .append(option_lines(twnv_option_group::command, commands, true));
    text.append("\nFor every command:\n")
        .append(option_lines(twnv_option_group::program, twnv_every_command, false));
    text.append("\n")
        .append(notes(twnv_every_command))
        .append("'twnv help COMMAND' or 'twnv COMMAND --help' shows one command's options.\n"
                "See twnv(1).\n");
    return text;
}

std::string twnv_command_help(std::string_view command) {
    const cli_command* c = find_command(command);
    // An unknown word gives an empty string, and the caller words the complaint.
    if (c == nullptr)
        return {};
    const twnv_command_set self = twnv_command_bit(c->name);
    std::string text = "Usage:\n";
    text.append(usage_lines(*c))
        .append("\nOptions:\n")
        .append(option_lines(twnv_option_group::command, self, false))
        .append(option_lines(twnv_option_group::program, self, false));
    // decode and help reach no server, so their help has no CONNECTION section.
    if (const std::string connection = option_lines(twnv_option_group::connection, self, false);
        !connection.empty())
        text.append("\nCONNECTION:\n").append(connection);
    // For decode neither note applies, so a blank line leads straight into "See twnv(1).".
    const std::string told = notes(self);
    text.append("\n").append(told).append("See twnv(1).\n");
    return text;
}
