/*
 * Parses JSON through nlohmann's SAX interface into an ordered_json, and reads input in 64 KiB
 * pieces up to json_input_limit. document_builder keeps a stack of frames, one per open object or
 * array: each value, scalar or finished container, goes into the top frame, or becomes the result
 * when the stack is empty. A refused event records its reason in problem_ and returns false, which
 * stops the parse; parse_json_input then reports that reason.
 */
#include "json_input.h"

#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

// Builds the document from the parser's events. Each object's members are gathered in a vector
// beside a hash set of their keys and become the object in one step when it ends: inserting
// them one by one into the order-keeping map would compare each key with all before it.
class document_builder : public nlohmann::json_sax<json> {
  public:
    bool null() override { return add(json(nullptr)); }
    bool boolean(bool value) override { return add(json(value)); }
    bool number_integer(number_integer_t value) override { return add(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return add(json(value)); }
    bool string(string_t& value) override { return add(json(std::move(value))); }
    // JSON text has no binary values; only the binary formats the parser also reads do.
    bool binary(binary_t&) override {
        problem_ = "not a JSON document";
        return false;
    }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }

    bool key(string_t& name) override {
        frame& f = frames_.back();
        // insert reports false when the key is already in this object, so {"a":1,"a":2} stops at
        // the second "a".
        if (!f.keys.insert(name).second) {
            problem_ = "duplicate key \"" + name + "\"" + where();
            return false;
        }
        f.key = std::move(name);
        return true;
    }

    bool end_object() override {
        // The frame is moved out before it is popped so that add() below files the finished object
        // into the parent frame.
        frame f = std::move(frames_.back());
        frames_.pop_back();
        json object = json::object();
        object.get_ref<json::object_t&>() = json::object_t(
            std::make_move_iterator(f.members.begin()), std::make_move_iterator(f.members.end()));
        return add(std::move(object));
    }

    bool end_array() override {
        frame f = std::move(frames_.back());
        frames_.pop_back();
        return add(std::move(f.array));
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        // Keeps a reason already recorded by another event rather than replacing it with the byte
        // position.
        if (problem_.empty())
            problem_ = "not a JSON document (at byte " + std::to_string(position) + ")";
        return false;
    }

    const std::string& problem() const { return problem_; }
    json take() { return std::move(result_); }

  private:
    struct frame {
        bool object = true;
        std::vector<std::pair<const std::string, json>> members;
        std::unordered_set<std::string> keys;
        std::string key; // the member whose value comes next
        json array = json::array();
    };

    bool open(bool object) {
        // frames_ holds every open object and array, so with a limit of 64 the 65th nested opening
        // is refused.
        if (frames_.size() >= json_input_depth_limit) {
            problem_ = "nested more than " + std::to_string(json_input_depth_limit) +
                       " levels deep" + where();
            return false;
        }
        frames_.push_back({});
        frames_.back().object = object;
        return true;
    }

    // The key is moved out of the frame only here, once its value is complete, so where() still
    // finds the keys of every enclosing object while a child is being read.
    bool add(json value) {
        if (frames_.empty()) {
            result_ = std::move(value);
            return true;
        }
        frame& f = frames_.back();
        if (f.object)
            f.members.emplace_back(std::move(f.key), std::move(value));
        else
            f.array.push_back(std::move(value));
        return true;
    }

    // " in ports.eth4" for the object being read; nothing at the top.
    std::string where() const {
        std::string path;
        // The innermost frame is skipped: for {"ports":{"eth4":1,"eth4":2}} the frames are the top
        // object with key "ports" and the ports object, giving " in ports". An array adds the
        // index of the element being built: after two elements, "[2]".
        for (size_t i = 0; i + 1 < frames_.size(); i++) {
            const frame& f = frames_[i];
            if (f.object)
                path.append(path.empty() ? "" : ".").append(f.key);
            else
                path.append("[").append(std::to_string(f.array.size())).append("]");
        }
        return path.empty() ? std::string() : std::string(" in ").append(path);
    }

    std::vector<frame> frames_;
    json result_;
    std::string problem_;
};

} // namespace

std::string parse_json_input(std::string_view text, json& doc) {
    if (text.size() > json_input_limit)
        return "larger than " + std::to_string(json_input_limit >> 20) + " MiB";
    document_builder builder;
    // sax_parse reads strictly, so text after the first complete value is also an error.
    const bool parsed = json::sax_parse(text.begin(), text.end(), &builder);
    if (!parsed || !builder.problem().empty())
        return builder.problem().empty() ? "not a JSON document" : builder.problem();
    doc = builder.take();
    return {};
}

std::string read_json_input(std::FILE* in, const std::string& what, std::string& text) {
    text.clear();
    char piece[65536];
    for (;;) {
        const size_t got = std::fread(piece, 1, sizeof piece, in);
        if (got > 0) {
            // Checked before appending, so `text` never grows past the limit; a source of exactly
            // json_input_limit bytes is still accepted.
            if (text.size() + got > json_input_limit)
                return what + ": larger than " + std::to_string(json_input_limit >> 20) +
                       " MiB; not read further";
            text.append(piece, got);
        }
        // A short read means end of file or an error, and ferror tells the two apart; a source
        // whose size is a multiple of the piece size ends with one read that returns nothing.
        if (got < sizeof piece) {
            if (std::ferror(in))
                return "cannot read " + what;
            return {};
        }
    }
}
