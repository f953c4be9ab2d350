// Every JSON document twnv prints, and a backup's manifest, against the
// schema the man page describes (app/twnv/twnv.schema.json).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "unit/run_harness.h"
#include "unit/twnv_run.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using runtest::describe;
using twtest::twsim_process;

// A validator for the keywords the schema uses: $ref into $defs, oneOf,
// type, const, enum, pattern, minimum, required, properties,
// additionalProperties and items. A keyword it does not know fails the
// check, so the schema cannot grow past what is tested.
class schema_check {
  public:
    // The whole schema is kept, because every $ref is resolved against the $defs of this root and
    // not of the sub-schema being checked.
    explicit schema_check(json schema) : root_(std::move(schema)) {}

    // Problems found, each with the path of the value; empty when valid.
    std::vector<std::string> problems(const json& value, const std::string& def) const {
        // Checks the value against one named entry of $defs, with paths starting at "$".
        std::vector<std::string> out;
        check(value, root_["$defs"][def], "$", out);
        return out;
    }
    // Checks the value against the root schema itself, so whatever the root's own keywords demand
    // applies.
    std::vector<std::string> problems(const json& value) const {
        std::vector<std::string> out;
        check(value, root_, "$", out);
        return out;
    }

  private:
    // Only the listed type names are known. Any other name, "number" among them, yields false, so
    // a schema using it rejects every value. "integer" accepts whole numbers only: 3.5 fails it.
    static bool has_type(const json& value, const std::string& type) {
        if (type == "object")
            return value.is_object();
        if (type == "array")
            return value.is_array();
        if (type == "string")
            return value.is_string();
        if (type == "integer")
            return value.is_number_integer();
        if (type == "boolean")
            return value.is_boolean();
        if (type == "null")
            return value.is_null();
        return false;
    }

    // Walks every keyword of one schema object and appends a problem for each failure instead of
    // stopping at the first, so a single run reports all faults. Annotation keywords and $defs are
    // skipped because they constrain nothing. Each problem starts with the JSON path of the value
    // being checked.
    void check(const json& value, const json& schema, const std::string& path,
               std::vector<std::string>& out) const {
        for (const auto& [keyword, arg] : schema.items()) {
            if (keyword == "$schema" || keyword == "$id" || keyword == "title" ||
                keyword == "description" || keyword == "$defs")
                continue;
            // Only local references of the form "#/$defs/name" are followed. Anything else is
            // reported as unresolved, and checking goes on with the next keyword.
            if (keyword == "$ref") {
                const std::string ref = arg;
                const std::string prefix = "#/$defs/";
                if (ref.rfind(prefix, 0) != 0 ||
                    !root_["$defs"].contains(ref.substr(prefix.size()))) {
                    out.push_back(path + ": unresolved " + ref);
                    continue;
                }
                check(value, root_["$defs"][ref.substr(prefix.size())], path, out);
            } else if (keyword == "oneOf") {
                // Each alternative is checked into its own list, which is then dropped; only the
                // count of alternatives with no problems is kept. Exactly one must match, so a
                // value fitting two alternatives gives "matches 2 alternatives of oneOf".
                int matching = 0;
                for (const json& alternative : arg) {
                    std::vector<std::string> sub;
                    check(value, alternative, path, sub);
                    matching += sub.empty() ? 1 : 0;
                }
                if (matching != 1)
                    out.push_back(path + ": matches " + std::to_string(matching) +
                                  " alternatives of oneOf");
            } else if (keyword == "type") {
                bool ok = false;
                // A single type name is wrapped in an array, so that "string" and ["string",
                // "null"] take the same loop.
                for (const json& type : arg.is_array() ? arg : json::array({arg}))
                    ok = ok || has_type(value, type);
                if (!ok)
                    out.push_back(path + ": not of type " + arg.dump());
            } else if (keyword == "const") {
                if (value != arg)
                    out.push_back(path + ": not " + arg.dump());
            } else if (keyword == "enum") {
                if (std::find(arg.begin(), arg.end(), value) == arg.end())
                    out.push_back(path + ": " + value.dump() + " not in " + arg.dump());
            } else if (keyword == "pattern") {
                // regex_search matches anywhere in the string, so a pattern without ^ and $ is not
                // anchored. Non-strings are left for the type keyword to reject.
                if (value.is_string() && !std::regex_search(value.get<std::string>(),
                                                            std::regex(arg.get<std::string>())))
                    out.push_back(path + ": " + value.dump() + " does not match " +
                                  arg.get<std::string>());
            } else if (keyword == "minimum") {
                // The bound is inclusive: a value equal to the minimum passes. Non-numbers are
                // ignored.
                if (value.is_number() && value.get<double>() < arg.get<double>())
                    out.push_back(path + ": below " + arg.dump());
            } else if (keyword == "required") {
                for (const json& name : arg)
                    if (value.is_object() && !value.contains(name))
                        out.push_back(path + ": lacks " + name.get<std::string>());
            } else if (keyword == "properties") {
                // Only keys present in the value are checked; a missing key is the business of
                // required. Each checked key extends the path, as in "$.changes".
                if (value.is_object())
                    for (const auto& [name, sub] : arg.items())
                        if (value.contains(name))
                            check(value[name], sub, path + "." + name, out);
            } else if (keyword == "additionalProperties") {
                if (!value.is_object())
                    continue;
                // Keys named in the sibling properties are exempt. With false, any other key is a
                // problem, as "$: unexpected key extra". With a schema, each other key's value is
                // checked against it.
                for (const auto& [name, member] : value.items()) {
                    if (schema.contains("properties") && schema["properties"].contains(name))
                        continue;
                    if (arg.is_boolean()) {
                        if (!arg.get<bool>())
                            out.push_back(path + ": unexpected key " + name);
                    } else {
                        check(member, arg, path + "." + name, out);
                    }
                }
            } else if (keyword == "items") {
                // One schema for every element, with the index in the path, as in "$.changes[0]".
                if (value.is_array())
                    for (size_t i = 0; i < value.size(); i++)
                        check(value[i], arg, path + "[" + std::to_string(i) + "]", out);
            } else {
                out.push_back(path + ": schema keyword " + keyword + " is not checked");
            }
        }
    }

    json root_;
};

// Reads the schema from the source tree named by TW_SOURCE_DIR. A missing or malformed file makes
// json::parse throw, failing the test.
schema_check load_schema() {
    std::ifstream in(fs::path(TW_SOURCE_DIR) / "app" / "twnv" / "twnv.schema.json");
    return schema_check(json::parse(in));
}

// Problems are joined one per line, so an EXPECT_EQ against "" prints all of them on failure.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The checker itself finds what is wrong, so that a passing document means something.
TEST(twnv_schema, CheckerFindsFaults) {
    const schema_check schema = load_schema();
    // "new" may be null while "old" is a string. The document is checked both against the diff
    // definition and against the root.
    const json good = {
        {"format", 1},
        {"changes", {{{"port", "eth0"}, {"setting", "vf-count"}, {"old", "0"}, {"new", nullptr}}}}};
    EXPECT_EQ(joined(schema.problems(good, "diff")), "");
    EXPECT_EQ(joined(schema.problems(good)), "");
    struct bad_case {
        json doc;
        const char* problem;
    };
    // Each case is matched by substring, since a bad document may raise further problems besides
    // the one expected.
    const bad_case bad[] = {
        {{{"format", 2}, {"changes", json::array()}}, "$.format: not 1"},
        {{{"format", 1}}, "$: lacks changes"},
        {{{"format", 1}, {"changes", json::array()}, {"extra", true}}, "$: unexpected key extra"},
        {{{"format", 1},
          {"changes", {{{"port", "eth0"}, {"setting", "x"}, {"old", 3}, {"new", nullptr}}}}},
         "$.changes[0].old: not of type"},
    };
    for (const bad_case& c : bad)
        EXPECT_NE(joined(schema.problems(c.doc, "diff")).find(c.problem), std::string::npos)
            << c.doc.dump() << "\n"
            << joined(schema.problems(c.doc, "diff"));
}

// Both forms of a desired state follow its definition; a document of
// neither form does not.
TEST(twnv_schema, DesiredStateDocuments) {
    const schema_check schema = load_schema();
    // Holds both the ports form and the adapters form at once, with vf-count given as a whole
    // number.
    const json wanted = {
        {"format", 1},
        {"ports", {{"eth4", {{"boot-image", "uefi"}, {"vf-count", 4}}}}},
        {"adapters", {{"100000000000000000058231", {{"switch-mode", "partitioning"}}}}}};
    EXPECT_EQ(joined(schema.problems(wanted, "desired_state")), "");
    // In turn: a boolean value, ports given as an array, and a key the definition does not allow.
    const json bad[] = {
        {{"format", 1}, {"ports", {{"eth4", {{"vf-count", true}}}}}},
        {{"format", 1}, {"ports", json::array()}},
        {{"format", 1}, {"ports", json::object()}, {"extra", 1}},
    };
    for (const json& doc : bad)
        EXPECT_NE(joined(schema.problems(doc, "desired_state")), "") << doc.dump();
}

// A temporary directory for one test: mkdtemp fills in the XXXXXX, and removal errors at
// destruction are ignored.
struct scratch {
    fs::path dir;
    scratch() {
        char pattern[] = "/tmp/twnv_json_XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

class every_document : public testing::TestWithParam<const char*> {};

TEST_P(every_document, FollowsTheSchema) {
    const schema_check schema = load_schema();
    scratch tmp;
    const fs::path backup = tmp.dir / "backup";
    twsim_process sim({.preset = GetParam()});
    const cli::result made =
        twnvtest::run_on(sim, {"backup", "-o", backup.string(), "--with-factory-defaults"});
    ASSERT_EQ(made.status, 0) << describe(made);
    // Changed after the backup, so diffing the backup against the live adapter exits 1, while
    // diffing the backup against itself exits 0.
    ASSERT_EQ(runtest::twboot(sim, {"-y", "boot-image=uefi"}).status, 0);

    std::ifstream manifest_file(backup / "manifest.json");
    const json manifest = json::parse(manifest_file);
    EXPECT_EQ(joined(schema.problems(manifest, "manifest")), "");
    EXPECT_EQ(joined(schema.problems(manifest)), "");

    // online means the command needs the simulator's connection arguments; status is the exit
    // status it must end with.
    struct command {
        std::vector<std::string> args;
        const char* def;
        bool online;
        int status;
    };
    std::vector<command> commands = {
        {{"list", "--json"}, "list", true, 0},
        {{"show", "--json"}, "show", true, 0},
        {{"diff", backup.string(), "--json"}, "diff", true, 1},
        {{"diff", backup.string(), backup.string(), "--json"}, "diff", false, 0},
    };
    // One decode command for each partition file listed for the first adapter in the manifest.
    for (const json& part : manifest["adapters"][0]["partitions"])
        commands.push_back(
            {{"decode", (backup / part["file"].get<std::string>()).string(), "--json"},
             "decode",
             false,
             0});
    // What show printed is a desired state; applied as it is, it changes nothing.
    const cli::result shown = twnvtest::run_on(sim, {"show", "--json"});
    EXPECT_EQ(joined(schema.problems(json::parse(shown.out), "desired_state")), "");
    const std::string shown_file = cli::temp_file(shown.out);
    // Status 0 even with --check, because the shown document matches the live state and there is
    // nothing to change.
    commands.push_back({{"apply", shown_file, "--check", "--json"}, "apply", true, 0});
    commands.push_back({{"apply", shown_file, "--json"}, "apply", true, 0});
    for (const command& c : commands) {
        const cli::result r = c.online ? twnvtest::run_on(sim, c.args) : twnvtest::run(c.args);
        ASSERT_EQ(r.status, c.status) << c.args[0] << "\n" << describe(r);
        // Output that is not JSON makes parse throw, which fails the test.
        const json doc = json::parse(r.out);
        EXPECT_EQ(joined(schema.problems(doc, c.def)), "") << c.args[0] << " " << c.args[1];
        EXPECT_EQ(joined(schema.problems(doc)), "") << c.args[0] << " " << c.args[1];
    }
}

// Each of the three presets gets its own backup, commands and checks.
INSTANTIATE_TEST_SUITE_P(families, every_document, testing::Values("cedar", "damson", "damson2"));

} // namespace
