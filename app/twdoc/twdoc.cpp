// twdoc: fills the documentation templates (man pages, the settings reference,
// shell completion) from twboot's option catalogue and command-line table, so
// the documents list exactly the settings, values and options the program has.
//
//   twdoc TEMPLATE OUTPUT
//
// A template line that holds only a block marker (@MAN_SETTINGS@) is replaced by
// the generated block; word markers (@VERSION@, @DATE@) are replaced where they
// stand. Markers twdoc does not know (@TW_DATADIR@) are left for the install,
// which alone knows the prefix.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/twboot_cli.h"
#include "frontend/twnv_cli.h"
#include "frontend/twsim_cli.h"
#include "twgpxe/options.h"
#include "twgpxe/report.h"

namespace {

// Family names as the engine indexes them, with the series names the help uses.
constexpr const char* family_names[TWGPXE_FAMILY_COUNT] = {"ALDER", "BIRCH", "CEDAR", "DAMSON",
                                                           "DAMSON2"};
// Series names line up with family_names by index; an empty string means the family has no series
// name in its label.
constexpr const char* family_series[TWGPXE_FAMILY_COUNT] = {"", "", "Rxxx", "Sxxx", "Txxx"};

// Builds a family's label from the two tables. For example, family 2 gives "CEDAR (Rxxx)" and
// family 0 gives plain "ALDER". The index must be below TWGPXE_FAMILY_COUNT.
std::string family_label(int family) {
    std::string label = family_names[family];
    if (family_series[family][0] != '\0')
        label += std::string(" (") + family_series[family] + ")";
    return label;
}

// --- The catalogue as the documents see it ---------------------------------------------------

// Rows a user can set and the help lists: some family has the setting and it
// has a value description. The same rule decides the help's list.
bool documented(const twgpxe_option_data& row) {
    // A row with no name or no value description is left out of every generated document,
    // whichever families have it.
    if (row.name[0] == '\0' || row.value_description[0] == '\0')
        return false;
    // One family with a real location is enough; a row that no family stores is not documented.
    for (twgpxe_option_location location : row.locations)
        if (location != twgpxe_location_nonexistent)
            return true;
    return false;
}

// Walks the catalogue up to its twgpxe_type_end sentinel and keeps catalogue order, so every
// generated list and table follows that order.
std::vector<const twgpxe_option_data*> documented_rows() {
    std::vector<const twgpxe_option_data*> rows;
    for (const twgpxe_option_data* row = options; row->type != twgpxe_type_end; ++row)
        if (documented(*row))
            rows.push_back(row);
    return rows;
}

// A linear search that returns the first row carrying the tag. TWGPXE_NO_TAG and unknown tags both
// give nullptr, which ends the child walk in visibility_rules.
const twgpxe_option_data* row_by_tag(uint16_t tag) {
    if (tag == TWGPXE_NO_TAG)
        return nullptr;
    for (const twgpxe_option_data* row = options; row->type != twgpxe_type_end; ++row)
        if (row->tag == tag)
            return row;
    return nullptr;
}

bool global(const twgpxe_option_data& row) {
    // Scope comes only from the twgpxe_cs_global bit of clear_scope; any other bits leave the row
    // per port.
    return (row.clear_scope & twgpxe_cs_global) != 0;
}

bool enumerated(const twgpxe_option_data& row) {
    // An enum table whose first symbol is null or empty counts as not enumerated, so such rows
    // fall through to the bool/tristate or free-value handling.
    return row.enum_data != nullptr && row.enum_data[0].symbol != nullptr &&
           row.enum_data[0].symbol[0] != '\0';
}

// Every separator starts a new part, so empty parts are kept. "a||b" gives "a", "", "b", and empty
// text gives one empty string. The loop ends when find returns npos and the rest of the text
// becomes the last part.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t end = text.find(separator, at);
        parts.emplace_back(
            text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos)
            return parts;
        at = end + 1;
    }
}

// The words a user may type as the value: the visible symbols of an enumerated
// setting, the words of a yes/no or three-way setting, none for free values.
std::vector<std::string> value_words(const twgpxe_option_data& row) {
    std::vector<std::string> words;
    if (enumerated(row)) {
        // The enum table ends at the first null symbol. Hidden and empty symbols are skipped here;
        // hidden_words collects the hidden ones.
        for (const twgpxe_enum_data* e = row.enum_data; e->symbol != nullptr; ++e)
            if (!e->hidden && e->symbol[0] != '\0')
                words.emplace_back(e->symbol);
    } else if (row.type == twgpxe_type_bool || row.type == twgpxe_type_tristate) {
        // For yes/no and three-way settings the value description doubles as the word list. A
        // description "a|b|c" gives three words.
        words = split(row.value_description, '|');
    }
    return words;
}

// The counterpart of value_words for enumerated rows: the symbols marked hidden, which the
// documents list as "also accepted". Other rows give none.
std::vector<std::string> hidden_words(const twgpxe_option_data& row) {
    std::vector<std::string> words;
    if (enumerated(row))
        for (const twgpxe_enum_data* e = row.enum_data; e->symbol != nullptr; ++e)
            if (e->hidden && e->symbol[0] != '\0')
                words.emplace_back(e->symbol);
    return words;
}

// The separator goes only between words. An empty vector gives an empty string, and one word gives
// that word alone.
std::string join(const std::vector<std::string>& words, const std::string& separator) {
    std::string text;
    for (const std::string& w : words)
        text += (text.empty() ? "" : separator) + w;
    return text;
}

// What a free value may be: a number range with its unit, or a length limit.
std::string value_range(const twgpxe_option_data& row) {
    // The unit is made plural by appending "s": units "second" become " seconds". With no units
    // the suffix is empty.
    std::string units = row.value_units[0] != '\0' ? std::string(" ") + row.value_units + "s" : "";
    switch (row.type) {
    case twgpxe_type_int8:
        // An int8 row whose min and max are both zero is documented with the full byte range;
        // otherwise it falls through to the stated min and max.
        if (row.min_value == 0 && row.max_value == 0)
            return "0 to 255" + units;
        [[fallthrough]];
    case twgpxe_type_uint16:
    case twgpxe_type_uint32:
    case twgpxe_type_uint64:
        // For example, min 1, max 30 and units "second" give "1 to 30 seconds".
        return std::to_string(row.min_value) + " to " + std::to_string(row.max_value) + units;
    case twgpxe_type_string:
        // Strings show their value description plus upper_limit as a character count.
        return std::string(row.value_description) + ", up to " + std::to_string(row.upper_limit) +
               " characters";
    default:
        // Any other type gives an empty string, which tells callers to print no Values line.
        return "";
    }
}

// Families that have the setting, grouped by where they keep it.
std::vector<std::pair<std::string, std::vector<int>>> storage(const twgpxe_option_data& row) {
    // Groups runs of families with the same location. Families without the setting are skipped and
    // do not break a run: locations expcfg, none, expcfg give one group {0, 2}. expcfg, dyncfg,
    // expcfg give three groups.
    std::vector<std::pair<std::string, std::vector<int>>> groups;
    for (int f = 0; f < TWGPXE_FAMILY_COUNT; f++) {
        const char* where = nullptr;
        switch (row.locations[f]) {
        case twgpxe_location_expcfg:
            where = "boot-ROM block";
            break;
        case twgpxe_location_dyncfg_pf:
            where = "dynamic configuration, per physical function";
            break;
        case twgpxe_location_dyncfg_adapter:
            where = "dynamic configuration";
            break;
        default:
            continue;
        }
        if (groups.empty() || groups.back().first != where)
            groups.push_back({where, {}});
        groups.back().second.push_back(f);
    }
    return groups;
}

// Joins the groups as "labels (where)" with "; " between groups. For example: "ALDER, BIRCH
// (boot-ROM block); CEDAR (Rxxx) (dynamic configuration)".
std::string storage_text(const twgpxe_option_data& row) {
    std::string text;
    for (const auto& [where, families] : storage(row)) {
        std::vector<std::string> labels;
        for (int f : families)
            labels.push_back(family_label(f));
        text += (text.empty() ? "" : "; ") + join(labels, ", ") + " (" + where + ")";
    }
    return text;
}

// A row whose children the report shows only for some of its values: which
// values those are, and the documented children.
struct shown_when {
    // The enumerated row whose show_children_condition decides visibility.
    const twgpxe_option_data* parent = nullptr;
    // Visible symbols for which the condition returned non-zero.
    std::vector<std::string> values;
    // Names of the documented rows reached through child_tag and then sibling_tag.
    std::vector<std::string> children;
};

// Only rows that have a condition, are documented and are enumerated can give a rule. Both the
// man-page notes and the Markdown notes print from these rules.
std::vector<shown_when> visibility_rules() {
    std::vector<shown_when> rules;
    for (const twgpxe_option_data* row = options; row->type != twgpxe_type_end; ++row) {
        if (row->show_children_condition == nullptr || !documented(*row) || !enumerated(*row))
            continue;
        shown_when rule{row, {}, {}};
        // The condition is asked once per visible enum value, with the value narrowed to uint8_t.
        for (const twgpxe_enum_data* e = row->enum_data; e->symbol != nullptr; ++e)
            if (!e->hidden && row->show_children_condition(static_cast<uint8_t>(e->value)) != 0)
                rule.values.emplace_back(e->symbol);
        // Bounds the walk along child_tag and sibling_tag links to 64 rows, so a chain that leads
        // back to an earlier row still ends.
        int guard = 0;
        for (const twgpxe_option_data* child = row_by_tag(row->child_tag);
             child != nullptr && guard < 64; child = row_by_tag(child->sibling_tag), guard++)
            if (documented(*child))
                rule.children.emplace_back(child->name);
        // A rule without documented children would print an empty sentence, so it is dropped.
        if (!rule.children.empty())
            rules.push_back(rule);
    }
    return rules;
}

// True when any visible value word holds a shell pattern character. Only then do the man page and
// the Markdown add the note about quoting.
bool any_value_needs_quoting() {
    for (const twgpxe_option_data* row : documented_rows())
        for (const std::string& w : value_words(*row))
            if (w.find_first_of("[]*?") != std::string::npos)
                return true;
    return false;
}

// --- Help text layout ----------------------------------------------------------------------

// The help's texts continue on lines indented by four blanks; deeper lines are
// lists to keep as they are, and lines starting "- " are notes of their own.
enum class line_kind { prose, note, listed };

struct help_line {
    line_kind kind;
    std::string text;
};

// Blank lines are dropped and trailing blanks trimmed. An indent above 4 marks a listed line ("
// x" with 6 blanks). Up to 4 blanks, a line starting "- " is a note and anything else is prose.
std::vector<help_line> help_lines(std::string_view help) {
    std::vector<help_line> lines;
    for (std::string line : split(help, '\n')) {
        size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos)
            continue;
        std::string text = line.substr(indent);
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        line_kind kind = indent > 4                 ? line_kind::listed
                         : text.rfind("- ", 0) == 0 ? line_kind::note
                                                    : line_kind::prose;
        lines.push_back({kind, text});
    }
    return lines;
}

// --- roff --------------------------------------------------------------------------------------

std::string roff(std::string_view text) {
    // A backslash becomes \e so troff prints it literally instead of reading an escape.
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else
            out += c;
    }
    // A line starting with a dot or an apostrophe would be read as a troff request. The zero-width
    // \& in front makes it text.
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out.insert(0, "\\&");
    return out;
}

// Names and typed words: hyphens are minus signs a user types.
std::string roff_word(std::string_view text) {
    // Runs after roff(), whose output adds no hyphens, so only the text's own hyphens become \-
    // minus signs.
    std::string out;
    for (char c : roff(text)) {
        if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

// Shorthand for string_view's npos, used by man_settings.
constexpr size_t npos = std::string_view::npos;

// A list of choices ("a|b|c") may be broken after each bar: as one word it
// can be wider than a terminal's line.
std::string breakable_choices(std::string_view text) {
    // \: is a zero-width break point in groff. For example, "a|b" becomes "a|\:b", so the line may
    // break after the bar without a hyphen.
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '|')
            out += "\\:";
    }
    return out;
}

// Lists stay unfilled and indented by two blanks; the paragraph's own indent
// (a tagged paragraph's body) is kept, which .RS would reset.
void roff_help(std::ostream& out, std::string_view help) {
    // Opens .nf at the first listed line and .fi when a non-listed line follows. The final check
    // closes a list that runs to the end, so fill mode is never left off for the next paragraph.
    bool in_list = false;
    for (const help_line& line : help_lines(help)) {
        if (line.kind == line_kind::listed && !in_list) {
            out << ".nf\n";
            in_list = true;
        } else if (line.kind != line_kind::listed && in_list) {
            out << ".fi\n";
            in_list = false;
        }
        // A note starts on its own output line instead of joining the filled prose before it.
        if (line.kind == line_kind::note)
            out << ".br\n";
        // Listed lines get two unpaddable spaces, because .nf keeps them unfilled but would not
        // indent them.
        out << (line.kind == line_kind::listed ? "\\ \\ " : "") << roff(line.text) << "\n";
    }
    if (in_list)
        out << ".fi\n";
}

// One tagged paragraph per twboot option: "-x, --name ARG" when the letter is accepted, the help
// as the body, then the value forms.
void man_options(std::ostream& out) {
    for (const cli_option& o : twboot_cli_options) {
        out << ".TP\n";
        if (o.letter_accepted)
            out << "\\fB\\-" << o.letter << "\\fR, ";
        out << "\\fB\\-\\-" << roff_word(o.name) << "\\fR";
        if (o.argument == cli_argument::required)
            out << " \\fI" << o.argument_name << "\\fR";
        out << "\n";
        roff_help(out, o.param_help);
        if (o.value_help[0] != '\0') {
            std::string forms(o.value_help);
            // A leading '=' in value_help is dropped so the line reads "ARG: forms".
            if (forms.front() == '=')
                forms.erase(0, 1);
            out << ".br\n\\fI" << o.argument_name << "\\fR: " << roff(forms) << "\n";
        }
    }
}

void man_settings(std::ostream& out) {
    for (const twgpxe_option_data* row : documented_rows()) {
        // A tag broken after a bar has no blank to adjust at: it is set ragged.
        const bool choices = std::string_view(row->value_description).find('|') != npos;
        out << ".TP\n"
            << (choices ? ".na\n" : "") << "\\fB" << roff_word(row->name) << "=\\fR\\fI"
            << breakable_choices(roff(row->value_description)) << "\\fR\n"
            << (choices ? ".ad\n" : "");
        // The catalogue's description is printed as a sentence, with the period added here.
        out << roff(row->description) << ".\n";
        roff_help(out, row->help_text);
        std::vector<std::string> words = value_words(*row);
        // An enumerated value's description is shown in parentheses only when it differs from the
        // symbol itself.
        if (enumerated(*row)) {
            std::vector<std::string> shown;
            for (const twgpxe_enum_data* e = row->enum_data; e->symbol != nullptr; ++e) {
                if (e->hidden || e->symbol[0] == '\0')
                    continue;
                std::string item = "\\fB" + roff_word(e->symbol) + "\\fR";
                if (std::string_view(e->symbol) != e->description)
                    item += std::string(" (") + roff(e->description) + ")";
                shown.push_back(item);
            }
            out << ".br\nValues: " << join(shown, ", ") << ".\n";
            std::vector<std::string> hidden = hidden_words(*row);
            for (std::string& w : hidden)
                w = "\\fB" + roff_word(w) + "\\fR";
            if (!hidden.empty())
                out << ".br\nAlso accepted: " << join(hidden, ", ") << ".\n";
        } else if (!words.empty()) {
            for (std::string& w : words)
                w = "\\fB" + roff_word(w) + "\\fR";
            out << ".br\nValues: " << join(words, ", ") << ".\n";
        } else if (!value_range(*row).empty()) {
            out << ".br\nValues: " << roff(value_range(*row)) << ".\n";
        }
        out << ".br\nFamilies: " << roff(storage_text(*row)) << ".\n";
        // The wording comes only from global(), the clear_scope bit.
        out << ".br\nScope: "
            << (global(*row) ? "adapter-wide, for every port of the adapter" : "per port") << ".\n";
        // Whether a cold reboot is needed is asked of the engine by the setting's name, so the man
        // page and the Markdown agree with twboot.
        out << ".br\nCold reboot: "
            << (twgpxe_needs_cold_reboot(row->name) ? "needed for a change to take effect"
                                                    : "not needed")
            << ".\n";
    }
}

void man_settings_notes(std::ostream& out) {
    for (const shown_when& rule : visibility_rules()) {
        std::vector<std::string> children, values;
        for (const std::string& c : rule.children)
            children.push_back("\\fB" + roff_word(c) + "\\fR");
        for (const std::string& v : rule.values)
            values.push_back("\\fB" + roff_word(v) + "\\fR");
        // One paragraph per visibility rule, for example "The report shows x, y only while p is a
        // or b".
        out << ".PP\nThe report shows " << join(children, ", ") << " only while \\fB"
            << roff_word(rule.parent->name) << "\\fR is " << join(values, " or ")
            << "; they can be set at any time.\n";
    }
    if (any_value_needs_quoting())
        out << ".PP\nValues with brackets are shell patterns: quote them, as in\n"
               "\\fB'port\\-mode=[1x10G][1x10G]'\\fR.\n";
}

// --- Markdown ---------------------------------------------------------------------------------

std::string md_code(const std::string& word) {
    // Wraps the word in backticks without escaping anything inside.
    return "`" + word + "`";
}

// A table cell's text: a bar would end the cell, and angle brackets would be taken as markup.
std::string md_cell(const std::string& text) {
    // Prefixes each bar and angle bracket with a backslash: "a|b" becomes "a\|b".
    std::string out;
    for (char c : text) {
        if (c == '|' || c == '<' || c == '>')
            out += '\\';
        out += c;
    }
    return out;
}

void markdown_settings(std::ostream& out) {
    // The table's columns depend on TWGPXE_FAMILY_COUNT: Setting, Values, one per family, then
    // Scope and Cold reboot.
    out << "| Setting | Values |";
    for (int f = 0; f < TWGPXE_FAMILY_COUNT; f++)
        out << " " << family_label(f) << " |";
    // The delimiter row must have as many cells as the header: two, one per family, then two more.
    out << " Scope | Cold reboot |\n|---|---|";
    for (int f = 0; f < TWGPXE_FAMILY_COUNT; f++)
        out << "---|";
    out << "---|---|\n";
    for (const twgpxe_option_data* row : documented_rows()) {
        std::vector<std::string> words = value_words(*row);
        for (std::string& w : words)
            w = md_code(w);
        // Value words are already code spans. With none, the escaped range text is used, which is
        // empty for rows without a range.
        std::string values = words.empty() ? md_cell(value_range(*row)) : join(words, ", ");
        // Each setting links to the "## name" section that the second pass below writes.
        out << "| [" << md_code(row->name) << "](#" << row->name << ") | " << values << " |";
        for (int f = 0; f < TWGPXE_FAMILY_COUNT; f++) {
            switch (row->locations[f]) {
            case twgpxe_location_expcfg:
                out << " block |";
                break;
            case twgpxe_location_dyncfg_pf:
                out << " per PF |";
                break;
            case twgpxe_location_dyncfg_adapter:
                out << " yes |";
                break;
            default:
                out << " - |";
                break;
            }
        }
        out << " " << (global(*row) ? "adapter" : "port") << " | "
            << (twgpxe_needs_cold_reboot(row->name) ? "yes" : "no") << " |\n";
    }
    // Explains the short cell codes the family columns above use.
    out << "\nIn the family columns, \"block\" means the setting lives in the port's boot-ROM "
           "block,\n"
           "\"per PF\" in the dynamic configuration once per physical function, \"yes\" in the\n"
           "adapter's dynamic configuration, and \"-\" that the family does not have it.\n";
    for (const shown_when& rule : visibility_rules()) {
        std::vector<std::string> children, values;
        for (const std::string& c : rule.children)
            children.push_back(md_code(c));
        for (const std::string& v : rule.values)
            values.push_back(md_code(v));
        out << "\nThe report shows " << join(children, ", ") << " only while "
            << md_code(rule.parent->name) << " is " << join(values, " or ")
            << "; they can be set at any time.\n";
    }
    if (any_value_needs_quoting())
        out << "\nValues with brackets are shell patterns: quote them, as in "
               "`twboot ... 'port-mode=[1x10G][1x10G]'`.\n";

    // The second pass writes one section per documented row, in the same order as the table.
    for (const twgpxe_option_data* row : documented_rows()) {
        out << "\n## " << row->name << "\n\n"
            << md_code(std::string(row->name) + "=" + row->value_description) << ": "
            << row->description << ".\n";
        bool in_list = false;
        std::string paragraph;
        // Writes the gathered prose as one paragraph set off by a blank line and empties it.
        // Calling it with nothing gathered writes nothing.
        auto flush = [&] {
            if (!paragraph.empty())
                out << "\n" << paragraph << "\n";
            paragraph.clear();
        };
        // Prose lines are joined with blanks into one paragraph, and a note starts a new one.
        // Listed lines go into a fenced code block, whose opening first flushes any pending prose.
        for (const help_line& line : help_lines(row->help_text)) {
            if (line.kind == line_kind::listed) {
                if (!in_list) {
                    flush();
                    out << "\n```\n";
                    in_list = true;
                }
                out << line.text << "\n";
                continue;
            }
            if (in_list) {
                out << "```\n";
                in_list = false;
            }
            if (line.kind == line_kind::note)
                flush();
            paragraph += (paragraph.empty() ? "" : " ") + line.text;
        }
        // Closes a fence left open by help that ends in a list; the flush then writes any prose
        // that is still pending.
        if (in_list)
            out << "```\n";
        flush();
        out << "\n";
        std::vector<std::string> hidden = hidden_words(*row);
        for (std::string& w : hidden)
            w = md_code(w);
        if (enumerated(*row)) {
            out << "- Values:";
            // The comma follows each entry unless it is the table's last. Hidden and empty-symbol
            // entries print nothing.
            for (const twgpxe_enum_data* e = row->enum_data; e->symbol != nullptr; ++e)
                if (!e->hidden && e->symbol[0] != '\0')
                    out << " " << md_code(e->symbol)
                        << (std::string_view(e->symbol) != e->description
                                ? std::string(" (") + e->description + ")"
                                : "")
                        << (e[1].symbol != nullptr ? "," : "");
            out << "\n";
            if (!hidden.empty())
                out << "- Also accepted: " << join(hidden, ", ") << "\n";
        } else if (!value_words(*row).empty()) {
            std::vector<std::string> words = value_words(*row);
            for (std::string& w : words)
                w = md_code(w);
            out << "- Values: " << join(words, ", ") << "\n";
        } else if (!value_range(*row).empty()) {
            out << "- Values: " << md_cell(value_range(*row)) << "\n";
        }
        out << "- Families: " << storage_text(*row) << "\n";
        out << "- Scope: "
            << (global(*row) ? "adapter-wide, for every port of the adapter" : "per port") << "\n";
        out << "- Cold reboot: " << (twgpxe_needs_cold_reboot(row->name) ? "needed" : "not needed")
            << "\n";
    }
}

// --- Bash completion ----------------------------------------------------------------------------

std::string bash_settings() {
    std::vector<std::string> words;
    for (const twgpxe_option_data* row : documented_rows())
        words.push_back(std::string(row->name) + "=");
    return join(words, " ");
}

// Single-quoted for the shell: the words hold brackets.
std::string shell_quoted(const std::string& text) {
    // Inside single quotes only a quote needs work: it closes the quoting, adds an escaped quote
    // and reopens. So it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Gives one case arm per row that has value words, like "    name) words=('a' 'b') ;;". Free-value
// rows get no arm.
void bash_values(std::ostream& out) {
    for (const twgpxe_option_data* row : documented_rows()) {
        std::vector<std::string> words = value_words(*row);
        if (words.empty())
            continue;
        out << "    " << row->name << ") words=(";
        for (size_t i = 0; i < words.size(); i++)
            out << (i ? " " : "") << shell_quoted(words[i]);
        out << ") ;;\n";
    }
}

// --- Completion of twnv and twsim ---------------------------------------------------------------

// Every spelling of the table's options, long names first.
std::string option_words(std::span<const cli_option> table) {
    // For example, --help --verbose -h -v: all long names in table order, then the accepted
    // letters.
    std::vector<std::string> words;
    for (const cli_option& o : table)
        words.push_back(std::string("--") + o.name);
    for (const cli_option& o : table)
        if (o.letter_accepted)
            words.push_back(std::string("-") + o.letter);
    return join(words, " ");
}

// The spellings of the options that take an argument, as one case pattern.
std::string argument_option_pattern(std::span<const cli_option> table) {
    // For example, "--file|-f": the long name and, if accepted, the letter of each option that
    // takes an argument, joined for a case pattern.
    std::vector<std::string> words;
    for (const cli_option& o : table)
        if (o.argument == cli_argument::required) {
            words.push_back(std::string("--") + o.name);
            if (o.letter_accepted)
                words.push_back(std::string("-") + o.letter);
        }
    return join(words, "|");
}

// The shell command that fills the completion script's `found` with the words
// of the given kind that start with the typed `value`.
std::string completion_command(cli_completes kind, const char* words) {
    // compopt fails when not inside a completion function, so its error output is discarded. Any
    // kind not handled gives ":", the shell's no-op, which leaves found untouched.
    switch (kind) {
    case cli_completes::files:
        return "compopt -o filenames 2>/dev/null; mapfile -t found < <(compgen -f -- \"$value\")";
    case cli_completes::directories:
        return "compopt -o filenames 2>/dev/null; mapfile -t found < <(compgen -d -- \"$value\")";
    case cli_completes::words:
    case cli_completes::commands:
        // The word list is single-quoted as one argument to compgen -W, which splits it into words
        // itself.
        return std::string("mapfile -t found < <(compgen -W ") + shell_quoted(words) +
               " -- \"$value\")";
    default:
        return ":";
    }
}

// One case per way of completing an option's argument, its pattern naming
// every option completed that way.
void bash_argument_cases(std::ostream& out, std::span<const cli_option> table) {
    // Options whose completion command is the same text share one arm. A vector rather than a map
    // keeps the arms in the order each command first appears.
    std::vector<std::pair<std::string, std::vector<std::string>>> cases;
    for (const cli_option& o : table) {
        if (o.argument != cli_argument::required)
            continue;
        const std::string command = completion_command(o.completes, o.words);
        auto it = std::find_if(cases.begin(), cases.end(),
                               [&](const auto& c) { return c.first == command; });
        if (it == cases.end())
            it = cases.insert(cases.end(), {command, {}});
        it->second.push_back(std::string("--") + o.name);
        if (o.letter_accepted)
            it->second.push_back(std::string("-") + o.letter);
    }
    for (const auto& [command, names] : cases)
        out << "    " << join(names, "|") << ") " << command << " ;;\n";
}

// The twnv command names separated by blanks. They serve both as @TWNV_COMMANDS@ and as the word
// list for operands completed with words or commands.
std::string twnv_command_words() {
    std::vector<std::string> words;
    for (const cli_command& c : twnv_commands)
        words.emplace_back(c.name);
    return join(words, " ");
}

// Every command gets an arm, even one whose operands complete to nothing, where the command is
// ":".
void twnv_operand_cases(std::ostream& out) {
    const std::string commands = twnv_command_words();
    for (const cli_command& c : twnv_commands)
        out << "        " << c.name << ") " << completion_command(c.operands, commands.c_str())
            << " ;;\n";
}

// The spellings of the options for which `wanted` holds, long names first.
template <typename Wanted> std::string twnv_option_words(Wanted wanted) {
    // twnv_option_uses is indexed in step with twnv_cli_options. The chosen rows are copied into a
    // vector so option_words gets one contiguous span.
    std::vector<cli_option> rows;
    for (std::size_t i = 0; i < std::size(twnv_cli_options); i++)
        if (wanted(twnv_option_uses[i]))
            rows.push_back(twnv_cli_options[i]);
    return option_words(rows);
}

// What "--<Tab>" offers: before the command word the options of the
// connection and of the program, after it those of the command.
void twnv_command_option_cases(std::ostream& out) {
    // The empty-word arm covers the position before any command word has been typed.
    out << "        \"\") options='" << twnv_option_words([](const twnv_option_use& use) {
        return use.group != twnv_option_group::command;
    }) << "' ;;\n";
    for (const cli_command& c : twnv_commands) {
        // An option is offered after a command when that command's bit is set in the option's
        // commands mask.
        const twnv_command_set self = twnv_command_bit(c.name);
        out << "        " << c.name << ") options='"
            << twnv_option_words(
                   [self](const twnv_option_use& use) { return (use.commands & self) != 0; })
            << "' ;;\n";
    }
}

// --- Template filling
// -----------------------------------------------------------------------------

bool fill_block(const std::string& marker, std::ostream& out) {
    // Returns false for any marker not listed here, which main reports as an unknown block and
    // stops on.
    if (marker == "@MAN_OPTIONS@")
        man_options(out);
    else if (marker == "@MAN_SETTINGS@")
        man_settings(out);
    else if (marker == "@MAN_SETTINGS_NOTES@")
        man_settings_notes(out);
    else if (marker == "@MARKDOWN_SETTINGS@")
        markdown_settings(out);
    else if (marker == "@BASH_VALUES@")
        bash_values(out);
    else if (marker == "@TWNV_ARGUMENT_CASES@")
        bash_argument_cases(out, twnv_cli_options);
    else if (marker == "@TWNV_OPERAND_CASES@")
        twnv_operand_cases(out);
    else if (marker == "@TWNV_COMMAND_OPTION_CASES@")
        twnv_command_option_cases(out);
    else if (marker == "@TWSIM_ARGUMENT_CASES@")
        bash_argument_cases(out, twsim_cli_options);
    else
        return false;
    return true;
}

std::string fill_words(std::string line) {
    // The replacement texts are built anew for every template line, before any marker is looked
    // for.
    const std::pair<std::string, std::string> words[] = {
        {"@VERSION@", TWBOOT_VERSION},
        {"@DATE@", TW_RELEASE_DATE},
        {"@BASH_OPTIONS@", option_words(twboot_cli_options)},
        {"@BASH_ARGUMENT_OPTIONS@", argument_option_pattern(twboot_cli_options)},
        {"@BASH_SETTINGS@", bash_settings()},
        {"@TWNV_ARGUMENT_OPTIONS@", argument_option_pattern(twnv_cli_options)},
        {"@TWNV_COMMANDS@", twnv_command_words()},
        {"@TWSIM_OPTIONS@", option_words(twsim_cli_options)},
    };
    for (const auto& [marker, text] : words)
        for (size_t at; (at = line.find(marker)) != std::string::npos;)
            line.replace(at, marker.size(), text);
    return line;
}

bool is_block_marker(const std::string& line) {
    // The marker must be the whole line: "@" and then only capitals and underscores up to a final
    // "@". For "@MAN_OPTIONS@" the first character outside the set after index 0 is the closing
    // '@' at size-1, so it matches. "@A B@" stops at the blank, and "@@@" stops at index 1.
    return line.size() > 2 && line.front() == '@' && line.back() == '@' &&
           line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", 1) == line.size() - 1;
}

} // namespace

int main(int argc, char** argv) {
    // Usage errors end with status 2, and read, unknown-block and write failures with status 1.
    if (argc != 3) {
        std::fprintf(stderr, "usage: twdoc TEMPLATE OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "twdoc: cannot read %s\n", argv[1]);
        return 1;
    }
    // The whole output is built in memory first, so a template with an unknown block stops before
    // the output file is opened at all.
    std::ostringstream text;
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        if (is_block_marker(line)) {
            if (!fill_block(line, text)) {
                std::fprintf(stderr, "%s:%d: unknown block %s\n", argv[1], number, line.c_str());
                return 1;
            }
            continue;
        }
        text << fill_words(line) << "\n";
    }
    // Binary mode writes each "\n" unchanged, so the output has the same line endings on every
    // platform.
    std::ofstream out(argv[2], std::ios::binary);
    out << text.str();
    out.close();
    // Checking after close() also catches a failure when the buffered text is flushed.
    if (!out) {
        std::fprintf(stderr, "twdoc: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
