/*
 * Reads a JSON fault plan into fault_rule values and decides, call by call, which rules fire.
 * from_text checks the document's shape, then read_rule validates each entry. read_rule throws
 * rule_error tagged with the entry's index, and from_text turns that into the error text. fire
 * matches each rule against the method name and parameter values, counts matching calls per rule
 * under a mutex, and returns copies of the rules whose call numbers come up. corrupt_data_text
 * damages a data-text parameter in one of five ways.
 */
#include "faults.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "data_text.h"

namespace twsim {
namespace {

using nlohmann::json;

struct kind_name {
    fault_kind kind;
    const char* name;
};
// These are the exact, case-sensitive "kind" values of the JSON file. fault_kind_name searches the
// same table in reverse.
constexpr kind_name kKinds[] = {
    {fault_kind::return_value, "return"},
    {fault_kind::cim_error, "cim-error"},
    {fault_kind::missing_out, "missing-out"},
    {fault_kind::not_xml, "not-xml"},
    {fault_kind::html, "html"},
    {fault_kind::close, "close"},
    {fault_kind::delay, "delay"},
    {fault_kind::corrupt_data, "corrupt-data"},
};

struct corruption_name {
    corruption how;
    const char* name;
};
// These are the exact "mode" values accepted for a corrupt-data fault. Leaving the mode out keeps
// the rule's default, flip.
constexpr corruption_name kCorruptions[] = {
    {corruption::flip, "flip"},
    {corruption::bad_symbol, "bad-symbol"},
    {corruption::bad_length, "bad-length"},
    {corruption::extra, "extra"},
    {corruption::truncate, "truncate"},
};

// ASCII case-insensitive equality, with different lengths never equal. For example, "GetData"
// equals "getdata".
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

struct rule_error {
    std::string message;
};

// Only from_text catches this throw. There it becomes the error text, for example "faults[2]:
// needs a kind".
[[noreturn]] void fail(size_t index, const std::string& what) {
    throw rule_error{"faults[" + std::to_string(index) + "]: " + what};
}

// Integers become decimal text, so "value": 5 and "value": "5" read the same. Floats, booleans,
// arrays and objects are rejected.
std::string text_of(const json& v, size_t index, const char* field) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_number_integer())
        return std::to_string(v.get<int64_t>());
    fail(index, std::string(field) + " must be a text or a number");
}

fault_rule read_rule(const json& r, size_t index) {
    // This is the union of the fields of every kind. A field meant for another kind, such as "ms"
    // on a return fault, is accepted and ignored.
    static const char* const kFields[] = {"method", "call",        "when",   "kind", "value",
                                          "code",   "description", "param",  "mode", "body",
                                          "status", "ms",          "execute"};
    if (!r.is_object())
        fail(index, "must be an object");
    for (const auto& field : r.items()) {
        const std::string& key = field.key();
        if (std::none_of(std::begin(kFields), std::end(kFields),
                         [&](const char* f) { return key == f; }))
            fail(index, "unknown field " + key);
    }

    fault_rule rule;
    if (!r.contains("method") || !r["method"].is_string())
        fail(index, "needs a method");
    rule.method = r["method"].get<std::string>();

    if (!r.contains("kind") || !r["kind"].is_string())
        fail(index, "needs a kind");
    const auto kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                   [&](const kind_name& k) { return r["kind"] == k.name; });
    if (kind == std::end(kKinds))
        fail(index, "unknown kind " + r["kind"].get<std::string>());
    rule.kind = kind->kind;

    if (r.contains("call")) {
        const json& c = r["call"];
        // "every" leaves the list empty, which is the same as leaving out "call". Zero, negative
        // numbers and empty lists are rejected. Duplicate numbers are kept.
        if (c == "every") {
        } else if (c.is_number_unsigned() && c.get<uint64_t>() > 0) {
            rule.calls.push_back(c.get<uint64_t>());
        } else if (c.is_array() && !c.empty() && std::all_of(c.begin(), c.end(), [](const json& n) {
                       return n.is_number_unsigned() && n.get<uint64_t>() > 0;
                   })) {
            for (const json& n : c)
                rule.calls.push_back(n.get<uint64_t>());
        } else {
            fail(index, "call must be \"every\", a call number from 1, or a list of them");
        }
    }
    if (r.contains("when")) {
        if (!r["when"].is_object())
            fail(index, "when must map parameter names to values");
        // The pairs keep the JSON object's iteration order. Values are later compared as exact
        // text.
        for (const auto& [name, value] : r["when"].items())
            rule.when.emplace_back(name, text_of(value, index, "when"));
    }
    if (r.contains("execute")) {
        if (!r["execute"].is_boolean())
            fail(index, "execute must be true or false");
        rule.execute = r["execute"].get<bool>();
    }

    switch (rule.kind) {
    case fault_kind::return_value:
        if (!r.contains("value"))
            fail(index, "a return fault needs a value");
        rule.value = text_of(r["value"], index, "value");
        break;
    case fault_kind::cim_error:
        if (r.contains("code")) {
            if (!r["code"].is_number_integer())
                fail(index, "code must be a number");
            rule.code = r["code"].get<int>();
        }
        if (r.contains("description"))
            rule.description = text_of(r["description"], index, "description");
        break;
    case fault_kind::missing_out:
        if (!r.contains("param") || !r["param"].is_string())
            fail(index, "a missing-out fault needs a param");
        rule.param = r["param"].get<std::string>();
        break;
    case fault_kind::corrupt_data:
        if (r.contains("param"))
            rule.param = text_of(r["param"], index, "param");
        if (r.contains("mode")) {
            const auto how =
                std::find_if(std::begin(kCorruptions), std::end(kCorruptions),
                             [&](const corruption_name& c) { return r["mode"] == c.name; });
            if (how == std::end(kCorruptions))
                fail(index, "unknown mode");
            rule.damage = how->how;
        }
        break;
    case fault_kind::not_xml:
        if (r.contains("body"))
            rule.body = text_of(r["body"], index, "body");
        break;
    case fault_kind::html:
        if (r.contains("status")) {
            // Accepts 200 to 599 inclusive. Without "status" the rule's default of 200 stands.
            if (!r["status"].is_number_unsigned() || r["status"] < 200 || r["status"] > 599)
                fail(index, "status must be an HTTP status from 200 to 599");
            rule.status = r["status"].get<int>();
        }
        break;
    case fault_kind::delay:
        // "ms" is required and may be at most 600000, ten minutes.
        if (!r.contains("ms") || !r["ms"].is_number_unsigned() || r["ms"] > 600000)
            fail(index, "a delay fault needs ms up to 600000");
        rule.delay_ms = r["ms"].get<unsigned>();
        break;
    case fault_kind::close:
        break;
    }
    // Faults that damage a real reply always let the call run.
    if (rule.kind == fault_kind::delay || rule.kind == fault_kind::missing_out ||
        rule.kind == fault_kind::corrupt_data)
        rule.execute = true;
    // By this point every kind-specific field has been checked, and the three reply-damaging kinds
    // have been forced to run the call.
    return rule;
}

// The method must be "*" or equal the name ignoring case. Each "when" pair needs the first
// parameter whose name matches ignoring case to have a value exactly equal to the wanted text. A
// parameter with no value never matches.
bool rule_matches(const fault_rule& rule, const std::string& method,
                  const std::vector<cim_param>& params) {
    if (rule.method != "*" && !same_name(rule.method, method))
        return false;
    for (const auto& wanted : rule.when) {
        const auto p = std::find_if(params.begin(), params.end(), [&](const cim_param& c) {
            return same_name(c.name, wanted.first);
        });
        if (p == params.end() || !p->value || *p->value != wanted.second)
            return false;
    }
    return true;
}

std::string reencoded(std::vector<uint8_t> bytes) {
    return encode_data_text(bytes);
}

} // namespace

const char* fault_kind_name(fault_kind kind) {
    for (const auto& k : kKinds)
        if (k.kind == kind)
            return k.name;
    return "?";
}

// Starts one zero call counter per rule, aligned by index with rules_.
fault_plan::fault_plan(std::vector<fault_rule> rules)
    : rules_(std::move(rules)), counts_(rules_.size(), 0) {}

// Moves the rules and counters. The new object gets its own fresh mutex, since a mutex cannot be
// moved, and move assignment is deleted.
fault_plan::fault_plan(fault_plan&& other) noexcept
    : rules_(std::move(other.rules_)), counts_(std::move(other.counts_)) {}

std::optional<fault_plan> fault_plan::from_text(std::string_view text, std::string& error) {
    // Parses without throwing. Bad JSON yields a discarded value instead of an exception.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        error = "not valid JSON";
        return std::nullopt;
    }
    // The size check rejects any top-level key besides "faults".
    if (!doc.is_object() || !doc.contains("faults") || !doc["faults"].is_array() ||
        doc.size() != 1) {
        error = "must be an object with one list \"faults\"";
        return std::nullopt;
    }
    std::vector<fault_rule> rules;
    try {
        for (size_t i = 0; i < doc["faults"].size(); ++i)
            rules.push_back(read_rule(doc["faults"][i], i));
    } catch (const rule_error& e) {
        error = e.message;
        return std::nullopt;
    }
    // Builds the plan inside the optional directly, with no move of the plan.
    return std::optional<fault_plan>(std::in_place, std::move(rules));
}

std::vector<fault_rule> fault_plan::fire(const std::string& method,
                                         const std::vector<cim_param>& params) {
    // Holding the lock keeps the counting and matching atomic, so concurrent calls get distinct
    // call numbers.
    std::lock_guard lock(mutex_);
    std::vector<fault_rule> fired;
    for (size_t i = 0; i < rules_.size(); ++i) {
        if (!rule_matches(rules_[i], method, params))
            continue;
        // The counter only advances on matching calls. So "call": [1, 3] fires on the first and
        // third calls that match this rule, not on the first and third calls overall.
        const uint64_t number = ++counts_[i];
        const auto& calls = rules_[i].calls;
        if (calls.empty() || std::find(calls.begin(), calls.end(), number) != calls.end())
            fired.push_back(rules_[i]);
    }
    return fired;
}

std::string corrupt_data_text(const std::string& text, corruption how) {
    // Yields no bytes when the text does not decode. Each mode below has its own fallback for that
    // case.
    auto bytes = decode_data_text(text);
    switch (how) {
    case corruption::flip:
        // With nothing to decode, "A" is appended instead. Otherwise the low bit of the middle
        // byte flips; with 5 bytes that is byte 2.
        if (!bytes || bytes->empty())
            return text + "A";
        (*bytes)[bytes->size() / 2] ^= 0x01;
        return reencoded(std::move(*bytes));
    case corruption::bad_symbol: {
        if (text.size() < 4)
            return "*AAA";
        std::string damaged = text;
        // Rounds the middle position down to the start of a four-symbol group. For example,
        // lengths 10 and 12 both put the '*' at index 4.
        damaged[(damaged.size() / 2) & ~size_t{3}] = '*';
        return damaged;
    }
    case corruption::bad_length:
        // Dropping the first symbol leaves the text one symbol short. An empty text becomes a lone
        // "A".
        return text.empty() ? "A" : text.substr(1); // one symbol short
    case corruption::extra:
        if (!bytes)
            return text + "AAAA";
        // Adds three zero bytes, one more whole group once re-encoded. Undecodable text gets
        // "AAAA" appended instead.
        bytes->insert(bytes->end(), {0x00, 0x00, 0x00});
        return reencoded(std::move(*bytes));
    case corruption::truncate:
        if (!bytes || bytes->empty())
            return text;
        // Drops the last three bytes, or all of them if fewer. For example, 2 bytes become empty.
        bytes->resize(bytes->size() - std::min<size_t>(3, bytes->size()));
        return reencoded(std::move(*bytes));
    }
    // Only reached for a value outside the enum, which gets the text back unchanged.
    return text;
}

} // namespace twsim
