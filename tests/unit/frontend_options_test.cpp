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
#include "frontend/twsim_cli.h"
#include "host.h"
#include "options.h"

namespace {

constexpr cli_option fixture[] = {
    {"output", 'o', true, cli_argument::required, "", "", "DIR"},
    {"verbose", 'v', true, cli_argument::none, "", "", ""},
    {"version", 0, false, cli_argument::none, "", "", ""},
    {"factory-reset", 'f', false, cli_argument::none, "", "", ""},
    {"json", 0, false, cli_argument::none, "", "", ""},
};

// Each given option as "name=value", or "name" when it takes none.
std::string given(const cli_parsed& parsed) {
    std::string text;
    for (const cli_given_option& g : parsed.options)
        text += std::string(text.empty() ? "" : " ") + g.option->name +
                (g.option->argument == cli_argument::required ? "=" + g.value : "");
    return text;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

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

TEST(frontend_parse, EachParseStartsAfresh) {
    EXPECT_EQ(cli_parse(fixture, std::vector<std::string>{"-vx"}).fault, cli_fault::unknown_option);
    const cli_parsed next = cli_parse(fixture, std::vector<std::string>{"-v", "a"});
    EXPECT_EQ(next.fault, cli_fault::none);
    EXPECT_EQ(given(next), "verbose");
    EXPECT_EQ(joined(next.operands), "a");
}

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
    const std::regex word(R"((^|[\s\[|(])(--[a-z][a-z-]*[a-z]|-[a-zA-Z])\b)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find_first_not_of(' ') >= 20)
            continue;
        for (auto it = std::sregex_iterator(line.begin(), line.end(), word);
             it != std::sregex_iterator(); ++it)
            words.insert((*it)[2]);
    }
    return words;
}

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
    const char* usage;
};

const program_case programs[] = {
    {"twboot", twboot_cli_options, "twboot.8.in", ""},
    {"twnv", twnv_cli_options, "twnv.1.in", twnv_usage_text},
    {"twsim", twsim_cli_options, "twsim.1.in", twsim::kUsage},
};

// A page that leaves an option out, or a usage text that names one the parser
// does not take, is caught here. (twboot's page takes its OPTIONS from the table.)
TEST(frontend_tables, ManPagesAndUsageTextsMatchTheTables) {
    for (const program_case& p : programs) {
        const std::string page = file_text(std::string(TW_SOURCE_DIR) + "/man/" + p.man_page);
        ASSERT_FALSE(page.empty()) << p.man_page;
        const bool generated = page.find("@MAN_OPTIONS@") != std::string::npos;
        for (const cli_option& o : p.table) {
            std::string roff_name = "\\-\\-";
            for (const char* c = o.name; *c != '\0'; c++)
                roff_name += *c == '-' ? std::string("\\-") : std::string(1, *c);
            EXPECT_TRUE(generated || page.find(roff_name) != std::string::npos)
                << p.man_page << " does not describe --" << o.name;
        }
        const std::set<std::string> known = table_words(p.table);
        for (const std::string& word : option_words_in(p.usage))
            EXPECT_TRUE(known.count(word)) << p.program << "'s usage names " << word;
    }
}

TEST(frontend_tables, TwsimPresetWordsAreItsPresets) {
    std::vector<std::string> names = twsim::preset_names();
    for (const cli_option& o : twsim_cli_options)
        if (std::string_view(o.name) == "preset") {
            EXPECT_EQ(o.words, joined(names)) << o.name;
        }
}

} // namespace
