/*
 * Runs twsim as a child process whose standard output and error go to files in a fresh scratch
 * directory. The constructor writes any host or fault description there, then start launches the
 * binary and polls its output until a "serving" line gives the URL. calls, count, error_output and
 * partition re-read files the child writes: the JSON-lines request log, its error output and the
 * state directory. spawn and wait_for also serve run_twsim and run_program, which run a program to
 * completion. restart needs stop before start, and the destructor stops the child before it
 * removes the scratch directory.
 */
#include "twsim_runner.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent's environment, copied entry by entry into the child's in spawn.
extern char** environ;

#include <nlohmann/json.hpp>

namespace twtest {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A file that is missing or unreadable gives an empty string, not an error, so the polling in
// start can read stdout.txt before the child has created it.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates any earlier content and throws if the stream failed, so a test never runs against a
// half-written host or fault file.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// Uses $TMPDIR when it is set and non-empty, else /tmp; mkdtemp replaces the six X's in place,
// which is why the pattern string is returned as the path.
fs::path make_scratch_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/twsim-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a scratch directory");
    return pattern;
}

// Starts the program with standard output and error sent to files, standard input from `in`
// (else /dev/null) and `env` ("NAME=value") added to the environment.
int spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
          const fs::path& in = "/dev/null", const std::vector<std::string>& env = {}) {
    // The pointers point into `args`, which outlives the child's execve because the parent keeps
    // it until spawn returns.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Made before fork: the child of a threaded process must not allocate.
    std::vector<char*> envp;
    // An inherited entry is dropped when an added one has the same name up to and including '='.
    // For example "HOME=/x" replaces "HOME=/root" but leaves "HOMEDIR=/y" in place. An added entry
    // with no '=' replaces nothing.
    auto overridden = [&env](const char* entry) {
        for (const auto& e : env)
            if (const size_t eq = e.find('=');
                eq != std::string::npos && std::strncmp(entry, e.c_str(), eq + 1) == 0)
                return true;
        return false;
    };
    // Inherited entries come first and the added ones last, so each name appears only once.
    for (char** e = environ; *e != nullptr; ++e)
        if (!overridden(*e))
            envp.push_back(*e);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Standard output is truncated, but standard error is opened for appending, so after a
        // restart error_output still holds what earlier runs printed.
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Inside the child, failures end it with status 127 through _exit, which skips the
        // parent's atexit handlers and stream flushes that the child copied.
        if (out_fd < 0 || err_fd < 0)
            _exit(127);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        // If the input file cannot be opened, the child keeps the parent's standard input.
        const int in_fd = open(in.c_str(), O_RDONLY);
        if (in_fd >= 0)
            dup2(in_fd, STDIN_FILENO);
        // execve does not search PATH, so argv[0] must be a path to the program.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// A signal death is reported in the shell's way: SIGKILL (9) becomes 128 + 9 = 137. A status that
// is neither exited nor signalled gives -1.
int decode_status(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Waits for the child up to `timeout`; nothing when it is still running.
std::optional<int> wait_for(int pid, std::chrono::milliseconds timeout) {
    // Polls waitpid with WNOHANG every 5 ms instead of blocking, so the caller can give up at the
    // deadline while the child still runs.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return decode_status(status);
        // A waitpid error, such as a pid already reaped, counts as a finished child with status
        // -1, so the caller does not wait for a process it cannot see.
        if (done < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Strings are taken bare, null becomes "", and any other JSON value becomes its JSON text, so a
// number 7 reads as "7".
std::string text_of(const json& v) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_null())
        return "";
    return v.dump();
}

// A field absent from the log line keeps its default. executed defaults to true, so only lines
// that say otherwise mark a call as not run.
twsim_call call_from_json(const json& j) {
    twsim_call c;
    c.seq = j.value("seq", uint64_t{0});
    c.method = j.value("method", "");
    c.intrinsic = j.value("intrinsic", false);
    // Parameters keep the log's order. In `out`, a later entry with the same name replaces an
    // earlier one.
    for (const json& p : j.value("params", json::array()))
        c.params.emplace_back(text_of(p["name"]), text_of(p["value"]));
    c.status = j.value("status", 0);
    c.result = text_of(j.value("result", json()));
    c.error_code = j.value("error_code", 0);
    for (const json& o : j.value("out", json::array()))
        c.out[text_of(o["name"])] = text_of(o["value"]);
    c.fault = j.value("fault", "");
    c.executed = j.value("executed", true);
    return c;
}

} // namespace

// Returns the first parameter with that exact name, or nothing when none matches.
std::optional<std::string> twsim_call::param(const std::string& name) const {
    for (const auto& [n, v] : params)
        if (n == name)
            return v;
    return std::nullopt;
}

// A non-empty $TWSIM_BINARY wins; otherwise the path is built from the compile-time TW_BINARY_DIR.
fs::path twsim_binary() {
    if (const char* env = std::getenv("TWSIM_BINARY"); env && *env)
        return env;
    return fs::path(TW_BINARY_DIR) / "sim" / "twsim";
}

// The scratch directory is made in the initialiser list, before the body writes files into it. If
// start throws, the destructor never runs, so the catch removes the directory itself and rethrows.
twsim_process::twsim_process(twsim_config config)
    : config_(std::move(config)), work_dir_(make_scratch_dir()) {
    // With no state_dir configured, partitions live inside the scratch directory and go away with
    // it.
    state_dir_ = config_.state_dir.value_or(work_dir_ / "state");
    if (config_.host_json)
        write_file(work_dir_ / "host.json", *config_.host_json);
    if (config_.faults_json)
        write_file(work_dir_ / "faults.json", *config_.faults_json);
    try {
        start();
    } catch (...) {
        fs::remove_all(work_dir_);
        throw;
    }
}

// Setting TWSIM_KEEP to any value, even an empty one, keeps the scratch directory and its logs for
// inspection.
twsim_process::~twsim_process() {
    stop();
    if (!std::getenv("TWSIM_KEEP")) {
        std::error_code ec;
        fs::remove_all(work_dir_, ec);
    }
}

void twsim_process::start() {
    std::vector<std::string> args{twsim_binary().string(),
                                  "--listen",
                                  config_.listen,
                                  config_.https ? "--https" : "--http",
                                  "--user",
                                  config_.user,
                                  "--password",
                                  config_.password,
                                  "--state",
                                  state_dir_.string()};
    // A host description takes the place of the preset; the two are never both passed.
    if (config_.host_json) {
        args.insert(args.end(), {"--host", (work_dir_ / "host.json").string()});
    } else {
        args.insert(args.end(), {"--preset", config_.preset});
    }
    if (config_.faults_json)
        args.insert(args.end(), {"--faults", (work_dir_ / "faults.json").string()});
    if (config_.log)
        args.insert(args.end(), {"--log", (work_dir_ / "log.jsonl").string()});
    args.insert(args.end(), config_.extra_args.begin(), config_.extra_args.end());

    const fs::path out = work_dir_ / "stdout.txt";
    fs::remove(out); // the URL of an earlier run must not be taken for this one's
    pid_ = spawn(args, out, work_dir_ / "stderr.txt");
    exit_status_ = -1;
    // The URL runs from the end of the marker to the next space or newline. A marker whose line
    // has not been written out yet is read again on the next pass, so a half-written URL is never
    // taken.
    const std::string marker = "twsim: serving ";
    // Each pass also waits up to 10 ms for the child to exit. A twsim that dies during start-up is
    // therefore reported at once rather than after 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = read_file(out);
        if (const size_t at = text.find(marker); at != std::string::npos) {
            const size_t begin = at + marker.size();
            const size_t end = text.find_first_of(" \n", begin);
            if (end != std::string::npos) {
                url_ = text.substr(begin, end - begin);
                return;
            }
        }
        // The pid is cleared before throwing, so the destructor's stop does not signal a reaped
        // process.
        if (auto status = wait_for(pid_, std::chrono::milliseconds(10))) {
            pid_ = -1;
            exit_status_ = *status;
            throw std::runtime_error("twsim exited with status " + std::to_string(*status) + ": " +
                                     error_output());
        }
    }
    // On time-out the child is stopped before throwing; the constructor's catch then removes the
    // scratch directory.
    stop();
    throw std::runtime_error("twsim did not start serving in time: " + error_output());
}

// With no live child it returns the last recorded status, so repeated calls agree. Otherwise it
// sends SIGTERM, waits 10 seconds, then sends SIGKILL and waits 10 more.
int twsim_process::stop() {
    if (pid_ <= 0)
        return exit_status_;
    kill(pid_, SIGTERM);
    auto status = wait_for(pid_, std::chrono::seconds(10));
    if (!status) {
        kill(pid_, SIGKILL);
        status = wait_for(pid_, std::chrono::seconds(10));
    }
    pid_ = -1;
    exit_status_ = status.value_or(-1);
    return exit_status_;
}

// Unlike stop, it sends no SIGTERM, so twsim gets no chance to finish writing its state.
void twsim_process::crash() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    exit_status_ = wait_for(pid_, std::chrono::seconds(10)).value_or(-1);
    pid_ = -1;
}

// state_dir_ is kept, so partitions survive; url_ is read again from the new run's output.
void twsim_process::restart() {
    stop();
    start();
}

// Reads the whole log again on every call. Lines that do not parse as JSON, such as a last line
// still being written, are skipped instead of throwing.
std::vector<twsim_call> twsim_process::calls() const {
    std::vector<twsim_call> result;
    std::istringstream lines(read_file(work_dir_ / "log.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        const json j = json::parse(line, nullptr, false);
        if (!j.is_discarded())
            result.push_back(call_from_json(j));
    }
    return result;
}

// Parses the whole log once per call, so calling it in a loop costs one full read each time.
size_t twsim_process::count(const std::string& method) const {
    size_t n = 0;
    for (const auto& c : calls())
        n += c.method == method;
    return n;
}

std::string twsim_process::error_output() const {
    return read_file(work_dir_ / "stderr.txt");
}

// The file is state_dir/adapter_id/name.bin. A missing file gives an empty vector.
std::vector<uint8_t> twsim_process::partition(const std::string& adapter_id,
                                              const std::string& name) const {
    const std::string bytes = read_file(state_dir_ / adapter_id / (name + ".bin"));
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Standard input is /dev/null and standard output is discarded with the scratch directory. On
// time-out the child is killed and reaped, and the status is -1.
std::pair<int, std::string> run_twsim(const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout) {
    const fs::path dir = make_scratch_dir();
    std::vector<std::string> argv{twsim_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const int pid = spawn(argv, dir / "stdout.txt", dir / "stderr.txt");
    auto status = wait_for(pid, timeout);
    if (!status) {
        kill(pid, SIGKILL);
        wait_for(pid, std::chrono::seconds(10));
    }
    std::string err = read_file(dir / "stderr.txt");
    fs::remove_all(dir);
    return {status.value_or(-1), err};
}

// The input is written to a file first and given to the child as its standard input, so a program
// that reads to the end sees exactly `input` and then end of file.
program_result run_program(const std::vector<std::string>& args, const std::string& input,
                           const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
    const fs::path dir = make_scratch_dir();
    write_file(dir / "stdin.txt", input);
    const int pid = spawn(args, dir / "stdout.txt", dir / "stderr.txt", dir / "stdin.txt", env);
    program_result r;
    auto status = wait_for(pid, timeout);
    if (!status) {
        kill(pid, SIGKILL);
        wait_for(pid, std::chrono::seconds(10));
        r.timed_out = true;
    }
    r.status = status.value_or(-1);
    r.out = read_file(dir / "stdout.txt");
    r.err = read_file(dir / "stderr.txt");
    fs::remove_all(dir);
    return r;
}

} // namespace twtest
