// Replays the transcripts in tests/transcripts: each file is a twsim host and a sequence of
// twboot and twnv command lines run against it in order, with what each printed, its exit
// status and the digests of the partitions it changed. The test reruns the command lines on a
// fresh twsim and compares the whole text; with TW_UPDATE_TRANSCRIPTS=1 it writes the text back
// instead (scripts/make-transcripts.sh).
//
// Lines of a transcript file kept on rewrite (everything else is produced by the run):
//   # text                         a comment
//   # twsim --preset NAME | --host FILE [--faults FILE]
//                                  the host, first; FILE relative to tests/transcripts
//   $ twboot|twnv WORDS [<<< TEXT] a command line; TEXT and a line end on standard input
//   % damage ADAPTER/FILE OFFSET   twsim is stopped, the byte inverted in its state, restarted
// In words, {conn} becomes the program's connection options, {url} the server's URL and {dir}
// the run's scratch folder; 'quoted words' keep their spaces. In what is recorded, the server's URL
// and address and the scratch folder are shown as {url}, {addr} and {dir}, and the programs by
// their names, and the line numbers in "File x, Line n" detail lines as {line}.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <unistd.h>

#include "support/twsim_runner.h"

namespace {
namespace fs = std::filesystem;

const fs::path transcripts_dir = fs::path(TW_SOURCE_DIR) / "tests" / "transcripts";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        return "(no digest)";
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < len; i++) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty())
        return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Splits at spaces; 'quoted text' is one word.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false, quoted = false;
    for (char c : text) {
        if (c == '\'') {
            quoted = !quoted;
            in_word = true;
        } else if (c == ' ' && !quoted) {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word)
        words.push_back(word);
    return words;
}

// The lines a transcript file is made from: those starting with '#', '$' or '%'.
std::vector<std::string> script_lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && (line[0] == '#' || line[0] == '$' || line[0] == '%'))
            lines.push_back(line);
    return lines;
}

twtest::twsim_config host_of(const std::vector<std::string>& lines) {
    twtest::twsim_config config;
    for (const std::string& line : lines) {
        if (line.rfind("# twsim ", 0) != 0)
            continue;
        const std::vector<std::string> words = split_words(line.substr(8));
        for (size_t i = 0; i + 1 < words.size(); i += 2) {
            if (words[i] == "--preset")
                config.preset = words[i + 1];
            else if (words[i] == "--host")
                config.host_json = read_file(transcripts_dir / words[i + 1]);
            else if (words[i] == "--faults")
                config.faults_json = read_file(transcripts_dir / words[i + 1]);
            else
                throw std::runtime_error("unknown twsim option in " + line);
        }
    }
    return config;
}

// sha256 of every partition file in twsim's state folder, by ADAPTER/FILE.
std::map<std::string, std::string> partition_digests(const fs::path& state_dir) {
    std::map<std::string, std::string> digests;
    for (const auto& entry : fs::recursive_directory_iterator(state_dir))
        if (entry.is_regular_file() && entry.path().extension() == ".bin")
            digests[fs::relative(entry.path(), state_dir).string()] =
                sha256_hex(read_file(entry.path()));
    return digests;
}

// sha256 of every file under the scratch folder but backup manifests, which hold the time.
std::map<std::string, std::string> scratch_digests(const fs::path& dir) {
    std::map<std::string, std::string> digests;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            digests[fs::relative(entry.path(), dir).string()] =
                entry.path().filename() == "manifest.json" ? "(manifest)"
                                                           : sha256_hex(read_file(entry.path()));
    return digests;
}

std::string changed_lines(const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& after) {
    std::string text;
    for (const auto& [name, digest] : after)
        if (auto it = before.find(name); it == before.end() || it->second != digest)
            text += "  " + name + " " + digest + "\n";
    for (const auto& [name, digest] : before)
        if (!after.contains(name))
            text += "  " + name + " (removed)\n";
    return text;
}

std::string quoted_output(const std::string& name, const std::string& text) {
    if (text.empty())
        return name + ": (none)\n";
    std::string out = name + ":\n";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out += line.empty() ? "|\n" : "| " + line + "\n";
    if (text.back() != '\n')
        out += "(no line end)\n";
    return out;
}

class transcript_run {
  public:
    explicit transcript_run(const std::vector<std::string>& lines)
        : sim_(host_of(lines)), scratch_(make_scratch()) {
        partitions_ = partition_digests(sim_.state_dir());
    }
    ~transcript_run() {
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }
    transcript_run(const transcript_run&) = delete;
    transcript_run& operator=(const transcript_run&) = delete;

    std::string start_text() const {
        std::string text = "partitions at start:\n";
        for (const auto& [name, digest] : partitions_)
            text += "  " + name + " " + digest + "\n";
        return text;
    }

    std::string run_command(const std::string& line) {
        std::string words_text = line.substr(2);
        std::string input;
        if (const size_t at = words_text.find(" <<< "); at != std::string::npos) {
            input = words_text.substr(at + 5) + "\n";
            if (input == "''\n")
                input = "\n";
            words_text.resize(at);
        }
        std::vector<std::string> words = split_words(words_text);
        if (words.empty())
            throw std::runtime_error("empty command line");
        const std::string program = words[0];
        std::vector<std::string> argv{program_path(program)};
        for (size_t i = 1; i < words.size(); i++) {
            if (words[i] == "{conn}") {
                for (const std::string& w : connection(program))
                    argv.push_back(w);
                continue;
            }
            replace_all(words[i], "{dir}", scratch_.string());
            replace_all(words[i], "{url}", sim_.url());
            argv.push_back(words[i]);
        }
        const auto scratch_before = scratch_digests(scratch_);
        const twtest::program_result r =
            twtest::run_program(argv, input, {"TWNV_PASSWORD=" + sim_.password()});
        const auto after = partition_digests(sim_.state_dir());
        std::string text = "status: " + std::to_string(r.status) +
                           (r.timed_out ? " (timed out)" : "") + "\n" +
                           quoted_output("stdout", r.out) + quoted_output("stderr", r.err);
        const std::string changed = changed_lines(partitions_, after);
        text += changed.empty() ? "partitions: unchanged\n" : "partitions changed:\n" + changed;
        const std::string files = changed_lines(scratch_before, scratch_digests(scratch_));
        if (!files.empty())
            text += "files in {dir}:\n" + files;
        partitions_ = after;
        return normalised(text);
    }

    // Inverts one byte of a partition in twsim's state while it is stopped.
    std::string damage(const std::string& line) {
        const std::vector<std::string> words = split_words(line.substr(2));
        if (words.size() != 3 || words[0] != "damage")
            throw std::runtime_error("unknown directive " + line);
        sim_.stop();
        const fs::path file = sim_.state_dir() / words[1];
        std::string bytes = read_file(file);
        const size_t offset = std::stoul(words[2], nullptr, 0);
        if (offset >= bytes.size())
            throw std::runtime_error("offset past the end of " + words[1]);
        bytes[offset] = static_cast<char>(~bytes[offset]);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        sim_.restart();
        const auto after = partition_digests(sim_.state_dir());
        const std::string text = "partitions changed:\n" + changed_lines(partitions_, after);
        partitions_ = after;
        return text;
    }

  private:
    static fs::path make_scratch() {
        std::string pattern = (fs::temp_directory_path() / "twtranscript-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a scratch folder");
        return pattern;
    }

    static std::string program_path(const std::string& program) {
        if (program == "twboot")
            return TW_BINARY_DIR "/app/twboot/twboot";
        if (program == "twnv")
            return TW_BINARY_DIR "/app/twnv/twnv";
        throw std::runtime_error("unknown program " + program);
    }

    std::vector<std::string> connection(const std::string& program) const {
        if (program == "twboot")
            return {"--cimurl",  sim_.url(),      "--cimuser",
                    sim_.user(), "--cimpassword", sim_.password()};
        return {"--url", sim_.url(), "--user", sim_.user()};
    }

    // Whatever differs from one run to the next, as a placeholder.
    std::string normalised(std::string text) const {
        for (const char* program : {"twboot", "twnv"})
            replace_all(text, program_path(program), program);
        replace_all(text, scratch_.string(), "{dir}");
        std::string url = sim_.url();
        replace_all(text, url, "{url}");
        if (!url.empty() && url.back() == '/')
            url.pop_back();
        replace_all(text, url, "{url}");
        if (const size_t at = url.find("://"); at != std::string::npos)
            replace_all(text, url.substr(at + 3), "{addr}");
        return masked_source_lines(text);
    }

    // The transport's detail lines name the source line that wrote them; the file and the
    // text are compared, the number is not, so that an edit near the top of a file does not
    // change every transcript.
    static std::string masked_source_lines(const std::string& text) {
        static const std::regex source_line(R"((File [^,\n]+), Line [0-9]+)");
        return std::regex_replace(text, source_line, "$1, Line {line}");
    }

    twtest::twsim_process sim_;
    fs::path scratch_;
    std::map<std::string, std::string> partitions_;
};

std::string replay(const std::vector<std::string>& lines) {
    transcript_run run(lines);
    std::string text;
    bool started = false;
    for (const std::string& line : lines) {
        if (line[0] == '#') {
            text += line + "\n";
            continue;
        }
        if (!started) {
            text += run.start_text();
            started = true;
        }
        text += "\n" + line + "\n";
        text += line[0] == '$' ? run.run_command(line) : run.damage(line);
    }
    return text;
}

std::vector<std::string> transcript_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(transcripts_dir))
        if (entry.path().extension() == ".txt")
            names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

class transcript : public testing::TestWithParam<std::string> {};

TEST_P(transcript, replays_unchanged) {
    const fs::path file = transcripts_dir / (GetParam() + ".txt");
    const std::vector<std::string> lines = script_lines(file);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines[0].rfind("# twsim ", 0), 0u) << "the first line names the host";
    const std::string actual = replay(lines);
    const char* update = std::getenv("TW_UPDATE_TRANSCRIPTS");
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << actual;
        return;
    }
    const fs::path actual_file = fs::path(TW_BINARY_DIR) / "tests" / (GetParam() + ".actual.txt");
    std::ofstream(actual_file, std::ios::binary | std::ios::trunc) << actual;
    EXPECT_TRUE(actual == read_file(file))
        << "the run differs from " << file.string() << ":\n  diff -u " << file.string() << " "
        << actual_file.string()
        << "\n(after a reviewed change of behaviour: scripts/make-transcripts.sh)";
}

INSTANTIATE_TEST_SUITE_P(tests, transcript, testing::ValuesIn(transcript_names()),
                         [](const testing::TestParamInfo<std::string>& param) {
                             std::string name = param.param;
                             std::replace_if(
                                 name.begin(), name.end(), [](char c) { return !std::isalnum(c); },
                                 '_');
                             return name;
                         });

} // namespace
