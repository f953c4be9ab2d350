// The shared option-table parser, and each program's table against the texts
// that describe it: its man page, its usage text and its completion words.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/option_parse.h"
#include "frontend/twboot_cli.h"
#include "frontend/twnv_cli.h"
#include "frontend/twnv_help.h"
#include "frontend/twsim_cli.h"
#include "host.h"
#include "options.h"

namespace {

// A small table for the parser tests. output takes a value through -o or --output, and verbose
// answers to -v. version shares the prefix "ver" with verbose, which makes that prefix ambiguous.
// factory-reset shows the letter f but is not taken by it, and json has no letter.
constexpr cli_option fixture[] = {
    {"output", 'o', true, cli_argument::required, "", "", "DIR"},
    {"verbose", 'v', true, cli_argument::none, "", "", ""},
    {"version", 0, false, cli_argument::none, "", "", ""},
    {"factory-reset", 'f', false, cli_argument::none, "", "", ""},
    {"json", 0, false, cli_argument::none, "", "", ""},
};

// Each given option as "name=value", or "name" when it takes none.
std::string given(const cli_parsed& parsed) {
    // Lists options in the order given, separated by single spaces, with "=value" only for options
    // that require a value, for example "verbose output=dir".
    std::string text;
    for (const cli_given_option& g : parsed.options)
        text += std::string(text.empty() ? "" : " ") + g.option->name +
                (g.option->argument == cli_argument::required ? "=" + g.value : "");
    return text;
}

// Joins with single spaces; an empty list gives an empty string, which is how "no operands" is
// written in the cases.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

// The cases cover unique abbreviations ("--out", "--js"), operands mixed with options, values
// attached or in the next word, bundled letters, and a required value that swallows the next word
// even when it looks like an option. They also cover an empty value after "=", "--" ending the
// options, and a lone "-" counting as an operand.
TEST(frontend_parse, ReadsWhatGetoptLongReads) {
    struct parse_case {
        std::vector<std::string> args;
        const char* options;
        const char* operands;
    };
    const parse_case cases[] = {
        {{"-o", "dir", "show"}, "output=dir", "show"},
        {{"show", "--output=dir", "x"}, "output=dir", "show x"},
        {{"--out", "dir"}, "output=dir", ""},
        {{"-odir", "-v"}, "output=dir verbose", ""},
        {{"-vo", "dir"}, "verbose output=dir", ""},
        {{"--output", "--json"}, "output=--json", ""},
        {{"--output="}, "output=", ""},
        {{"--js", "--", "--json", "-v"}, "json", "--json -v"},
        {{"-", "--factory-reset"}, "factory-reset", "-"},
    };
    for (const parse_case& c : cases) {
        const cli_parsed parsed = cli_parse(fixture, c.args);
        EXPECT_EQ(parsed.fault, cli_fault::none) << c.args[0];
        EXPECT_EQ(given(parsed), c.options) << c.args[0];
        EXPECT_EQ(joined(parsed.operands), c.operands) << c.args[0];
    }
}

// Parsing stops at the first fault. fault_word is the offending word, reduced to "-x" when it came
// bundled as "-vx", and the options before it are kept. An ambiguous prefix is reported as
// unknown. An abbreviation such as "--verb=1" still resolves to its row, so the fault can name
// verbose.
TEST(frontend_parse, NamesTheFirstFaultAndKeepsWhatCameBefore) {
    struct fault_case {
        std::vector<std::string> args;
        cli_fault fault;
        const char* word;
        const char* option; // the row the fault is about, "" for none
        const char* before; // the options kept ahead of the fault
    };
    const fault_case cases[] = {
        {{"--colour"}, cli_fault::unknown_option, "--colour", "", ""},
        {{"-v", "--colour=red", "--json"},
         cli_fault::unknown_option,
         "--colour=red",
         "",
         "verbose"},
        {{"--ver"}, cli_fault::unknown_option, "--ver", "", ""}, // verbose or version
        {{"-x"}, cli_fault::unknown_option, "-x", "", ""},
        {{"-vx"}, cli_fault::unknown_option, "-x", "", "verbose"},
        // Shown with a letter, taken only by its long name.
        {{"-f"}, cli_fault::unknown_option, "-f", "", ""},
        {{"--json", "-o"}, cli_fault::missing_value, "-o", "output", "json"},
        {{"--json", "--output"}, cli_fault::missing_value, "--output", "output", "json"},
        {{"--json=yes"}, cli_fault::unexpected_value, "--json=yes", "json", ""},
        {{"--verb=1"}, cli_fault::unexpected_value, "--verb=1", "verbose", ""},
        {{"--factory-reset=1"},
         cli_fault::unexpected_value,
         "--factory-reset=1",
         "factory-reset",
         ""},
    };
    for (const fault_case& c : cases) {
        const cli_parsed parsed = cli_parse(fixture, c.args);
        EXPECT_EQ(parsed.fault, c.fault) << c.args[0];
        EXPECT_EQ(parsed.fault_word, c.word) << c.args[0];
        EXPECT_EQ(parsed.fault_option ? parsed.fault_option->name : "", std::string(c.option))
            << c.args[0];
        EXPECT_EQ(given(parsed), c.before) << c.args[0];
    }
}

// A parse that ended in a fault must leave no state behind for the next call.
TEST(frontend_parse, EachParseStartsAfresh) {
    EXPECT_EQ(cli_parse(fixture, std::vector<std::string>{"-vx"}).fault, cli_fault::unknown_option);
    const cli_parsed next = cli_parse(fixture, std::vector<std::string>{"-v", "a"});
    EXPECT_EQ(next.fault, cli_fault::none);
    EXPECT_EQ(given(next), "verbose");
    EXPECT_EQ(joined(next.operands), "a");
}

// A missing file reads as an empty string, which callers treat as a failure.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The option words ("--name", "-x") a usage text names, outside the lines that
// continue a description (those may name another program's options).
std::set<std::string> option_words_in(const std::string& text) {
    std::set<std::string> words;
    // Matches an option word after the line start, a blank, "[", "|" or "(". A long name is
    // lowercase with inner hyphens and ends in a letter; a short option is one letter, and \b
    // keeps "-ab" from matching as "-a". Group 2 holds the word.
    const std::regex word(R"((^|[\s\[|(])(--[a-z][a-z-]*[a-z]|-[a-zA-Z])\b)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Lines indented by 20 or more spaces continue a description and are skipped. A blank line
        // has no non-space character, gets npos, and is skipped too.
        if (line.find_first_not_of(' ') >= 20)
            continue;
        for (auto it = std::sregex_iterator(line.begin(), line.end(), word);
             it != std::sregex_iterator(); ++it)
            words.insert((*it)[2]);
    }
    return words;
}

// Every long name is included, and a letter only where the row accepts it, so a shown but refused
// letter counts as unknown.
std::set<std::string> table_words(std::span<const cli_option> table) {
    std::set<std::string> words;
    for (const cli_option& o : table) {
        words.insert(std::string("--") + o.name);
        if (o.letter_accepted)
            words.insert(std::string("-") + o.letter);
    }
    return words;
}

struct program_case {
    const char* program;
    std::span<const cli_option> table;
    const char* man_page; // source of the page, under man/
    std::string usage;    // empty where the program makes it from the table itself
};

// twboot has an empty usage, which skips both the usage check and the page-against-usage check for
// it.
const program_case programs[] = {
    {"twboot", twboot_cli_options, "twboot.8.in", ""},
    {"twnv", twnv_cli_options, "twnv.1.in", twnv_general_help()},
    {"twsim", twsim_cli_options, "twsim.1.in", twsim::kUsage},
};

// The option words the OPTIONS section of a man page source names.
std::set<std::string> man_option_words(const std::string& page) {
    // The section runs from the OPTIONS heading to the next ".SH" heading. When none follows, the
    // length is so large that substr takes the rest of the page.
    const size_t start = page.find("\n.SH OPTIONS\n");
    if (start == std::string::npos)
        return {};
    std::string section = page.substr(start, page.find("\n.SH ", start + 1) - start);
    // Removing the roff font escapes and turning "\-" into "-" makes "\fB\-\-json\fR" read as
    // "--json". Comma and double quote are also accepted before a word here.
    section = std::regex_replace(section, std::regex(R"(\\f[BIRP])"), "");
    section = std::regex_replace(section, std::regex(R"(\\-)"), "-");
    std::set<std::string> words;
    const std::regex word(R"((^|[\s\[|(,"])(--[a-z][a-z-]*[a-z]|-[a-zA-Z])\b)");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), word);
         it != std::sregex_iterator(); ++it)
        words.insert((*it)[2]);
    return words;
}

bool names_option(const std::string& text, const std::string& option) {
    // The characters on either side may not be letters or hyphens, so "--json" does not match
    // inside "--json-out". The option is put into the pattern as it is, which is fine because
    // hyphens outside brackets are literal.
    const std::regex word("(^|[^a-zA-Z-])" + option + "($|[^a-zA-Z-])");
    return std::regex_search(text, word);
}

// A page that leaves an option out, a usage text that names one the parser
// does not take, or a page that describes one the usage leaves out, is caught
// here. (twboot's page takes its OPTIONS from the table.)
TEST(frontend_tables, ManPagesAndUsageTextsMatchTheTables) {
    for (const program_case& p : programs) {
        const std::string page = file_text(std::string(TW_SOURCE_DIR) + "/man/" + p.man_page);
        ASSERT_FALSE(page.empty()) << p.man_page;
        // A page with this placeholder gets its options from the table, so the per-option check
        // would prove nothing and is skipped.
        const bool generated = page.find("@MAN_OPTIONS@") != std::string::npos;
        for (const cli_option& o : p.table) {
            // roff escapes every hyphen, so --factory-reset appears in the page source as
            // \-\-factory\-reset.
            std::string roff_name = "\\-\\-";
            for (const char* c = o.name; *c != '\0'; c++)
                roff_name += *c == '-' ? std::string("\\-") : std::string(1, *c);
            EXPECT_TRUE(generated || page.find(roff_name) != std::string::npos)
                << p.man_page << " does not describe --" << o.name;
        }
        const std::set<std::string> known = table_words(p.table);
        for (const std::string& word : option_words_in(p.usage))
            EXPECT_TRUE(known.count(word)) << p.program << "'s usage names " << word;
        if (p.usage.empty())
            continue;
        // Each word the page describes must appear in the usage as a whole word, and a page that
        // yields no words at all is a failure in itself.
        const std::set<std::string> described = man_option_words(page);
        EXPECT_FALSE(described.empty()) << p.man_page;
        for (const std::string& word : described)
            EXPECT_TRUE(names_option(p.usage, word))
                << p.man_page << " describes " << word << ", which " << p.program
                << "'s usage leaves out";
    }
}

// Every option of twnv is explained in the general help, each on a line of its
// own with its description, and no line is wider than a terminal.
TEST(frontend_twnv_help, ExplainsEveryOptionOnALineOfItsOwn) {
    const std::string help = twnv_general_help();
    for (const cli_option& o : twnv_cli_options) {
        const std::string long_name = std::string("--") + o.name;
        bool found = false;
        std::istringstream lines(help);
        for (std::string line; std::getline(lines, line);)
            if (names_option(line.substr(0, line.find(o.param_help)), long_name) &&
                line.find(o.param_help) != std::string::npos &&
                (!o.letter_accepted || line.rfind(std::string("  -") + o.letter + ", ", 0) == 0))
                found = true;
        EXPECT_TRUE(found) << long_name;
    }
    // Each command's help is checked together with the general help, so every line shown is 80
    // columns or fewer.
    for (const cli_command& c : twnv_commands) {
        std::istringstream lines(help + twnv_command_help(c.name));
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 80u) << c.name << ": " << line;
    }
}

// What each command's help offers is what the command honours.
TEST(frontend_twnv_help, EachCommandListsTheOptionsItHonours) {
    struct command_case {
        const char* command;
        std::vector<const char*> offered;
        std::vector<const char*> not_offered;
    };
    const command_case cases[] = {
        {"list",
         {"--url", "--json", "--interface", "--lock-timeout", "--help"},
         {"--output", "--yes"}},
        {"show",
         {"--json", "--interface", "--jobs", "--version"},
         {"--dry-run", "--check", "--output"}},
        {"backup",
         {"--output", "--with-factory-defaults", "--interface", "--quiet"},
         {"--json", "--dry-run", "--yes"}},
        {"restore",
         {"--dry-run", "--yes", "--interface", "--url"},
         {"--json", "--check", "--output"}},
        {"apply", {"--check", "--json", "--yes", "--interface"}, {"--dry-run", "--output"}},
        {"diff", {"--json", "--interface", "--url"}, {"--yes", "--dry-run", "--check"}},
        {"decode", {"--json", "--help"}, {"--url", "--interface", "--jobs", "--password-file"}},
        {"help", {"--help", "--version"}, {"--json", "--url"}},
    };
    for (const command_case& c : cases) {
        const std::string help = twnv_command_help(c.command);
        // Each command's help must start with the usage header and name the command followed by a
        // space. An unknown command yields an empty string, as the last check shows.
        ASSERT_EQ(help.rfind("Usage:\n  twnv ", 0), 0u) << c.command;
        EXPECT_NE(help.find(std::string(c.command) + " "), std::string::npos) << c.command;
        for (const char* option : c.offered)
            EXPECT_TRUE(names_option(help, option)) << c.command << " lacks " << option;
        for (const char* option : c.not_offered)
            EXPECT_FALSE(names_option(help, option)) << c.command << " offers " << option;
    }
    EXPECT_EQ(twnv_command_help("nosuch"), "");
}

// The preset row's completion words must be the preset names in the same order, joined with single
// spaces.
TEST(frontend_tables, TwsimPresetWordsAreItsPresets) {
    std::vector<std::string> names = twsim::preset_names();
    for (const cli_option& o : twsim_cli_options)
        if (std::string_view(o.name) == "preset") {
            EXPECT_EQ(o.words, joined(names)) << o.name;
        }
}

} // namespace
