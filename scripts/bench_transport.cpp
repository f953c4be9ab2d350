// The bench program of scripts/bench-transport.sh: the cost of one NVRead
// through the transport against curl posting the very same request bytes on
// one kept-alive connection, while the partition handle that request names is
// still open. Every call of both sides must answer "0" with the partition's
// bytes; any other answer ends the program with status 1.
//
//   bench_transport URL USER PASSWORD CALLS ROUNDS WORKDIR
//
// Prints one line per round with the wall and CPU time of a call on each
// side (microseconds), then the best round's figures:
// "best transport <wall> curl <wall> cpu <transport cpu> <curl cpu>". The CPU
// figures hold up better on a busy machine; curl's includes its start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cimxml/cim_client.h"
#include "nvapi/cim_nv.h"

extern char** environ;

namespace {

constexpr size_t read_length = 64;

[[noreturn]] void fail(const std::string& why) {
    fprintf(stderr, "bench_transport: %s\n", why.c_str());
    exit(1);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out)
        fail("cannot write " + path);
}

// The request bytes the transport puts on the wire, as libcurl hands them out.
int collect_sent_body(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    if (type == CURLINFO_DATA_OUT)
        static_cast<std::string*>(user)->append(data, size);
    return 0;
}

// The body of one NVRead exactly as the transport sends it for this handle.
std::string capture_nv_read_request(cim_session* session, nv_context* ctx,
                                    const std::vector<uint8_t>& expected) {
    std::string sent;
    CURL* curl = session->curl.get();
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, collect_sent_body);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &sent);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    std::vector<uint8_t> buf(read_length);
    const ssize_t got = nv_read(*session, ctx, buf.data(), buf.size(), 0);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, nullptr);
    if (got != static_cast<ssize_t>(read_length) || buf != expected)
        fail("the captured NVRead did not answer with the partition's bytes");
    if (sent.rfind("<?xml", 0) != 0 ||
        sent.find("<METHODCALL NAME=\"NVRead\">") == std::string::npos)
        fail("no NVRead document was seen on the wire");
    return sent;
}

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct per_call {
    double wall_us = 0;
    double cpu_us = 0;
};

per_call transport_round(cim_session& session, nv_context* ctx, int calls,
                         const std::vector<uint8_t>& expected) {
    std::vector<uint8_t> buf(read_length);
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; i++) {
        std::fill(buf.begin(), buf.end(), 0);
        const nv_result<size_t> got = nv_read_result(session, ctx, buf.data(), buf.size(), 0);
        if (!got.ok() || got.value != read_length || buf != expected)
            fail("transport call " + std::to_string(i) +
                 " did not answer with the partition's bytes");
    }
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    return {spent.count() / calls, (cpu_seconds() - cpu_start) * 1e6 / calls};
}

// Runs curl with `args`, standard output into `out_path`; true when it ended
// 0. `*cpu_seconds` is the CPU time curl used.
bool run_curl(const std::vector<std::string>& args, const std::string& out_path,
              double* cpu_seconds) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> text = {"curl"};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int status = -1;
    rusage usage{};
    if (posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ) == 0)
        wait4(pid, &status, 0, &usage);
    posix_spawn_file_actions_destroy(&actions);
    *cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return status == 0;
}

// One reply of curl's output: "<body>\n@@<status> <seconds>@@\n".
constexpr std::string_view marker = "\n@@";

// Checks every reply curl received and returns the mean time of a transfer,
// the first (the connection's set-up) left out.
double check_curl_replies(const std::string& output, int transfers,
                          const std::string& expected_data) {
    double seconds = 0;
    int seen = 0;
    size_t at = 0;
    while (at < output.size()) {
        const size_t end = output.find(marker, at);
        if (end == std::string::npos)
            break;
        const std::string body = output.substr(at, end - at);
        const size_t tail = output.find("@@\n", end + marker.size());
        if (tail == std::string::npos)
            fail("curl output is cut short");
        long status = 0;
        double total = 0;
        if (sscanf(output.c_str() + end + marker.size(), "%ld %lf", &status, &total) != 2)
            fail("curl output has no status and time");
        cim_response resp;
        if (status != 200 ||
            cim_parse_response(body.data(), static_cast<int>(body.size()), &resp) != 0 ||
            resp.returned_value == nullptr || strcmp(resp.returned_value, "0") != 0 ||
            get_named_value(resp.out_params_list, "Data") == nullptr ||
            expected_data != get_named_value(resp.out_params_list, "Data"))
            fail("curl transfer " + std::to_string(seen) +
                 " did not answer with the partition's bytes");
        if (seen > 0)
            seconds += total;
        seen++;
        at = tail + 3;
    }
    if (seen != transfers)
        fail("curl made " + std::to_string(seen) + " transfers, not " + std::to_string(transfers));
    return seconds * 1e6 / (transfers - 1);
}

per_call curl_round(const std::string& url, const std::string& user, const std::string& password,
                    int calls, const std::string& workdir, const std::string& expected_data) {
    const std::string config = workdir + "/curl.cfg";
    std::string lines = "user = \"" + user + ":" + password + "\"\n";
    for (int i = 0; i <= calls; i++)
        lines += "url = \"" + url + "\"\n";
    write_file(config, lines);
    const std::string out = workdir + "/curl.out";
    double cpu = 0;
    const bool ran = run_curl(
        {"--silent", "--show-error", "--insecure", "--data-binary", "@" + workdir + "/request.xml",
         "-H", "Content-Type: application/xml; charset=\"utf-8\"", "-H", "CIMOperation: MethodCall",
         "-H", "CIMMethod: NVRead", "-H", "CIMObject: root/tarnwick", "-H",
         "Expect:", "--write-out", "\\n@@%{http_code} %{time_total}@@\\n", "--config", config},
        out, &cpu);
    if (!ran)
        fail("curl failed");
    return {check_curl_replies(read_file(out), calls + 1, expected_data), cpu * 1e6 / (calls + 1)};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7)
        fail("usage: bench_transport URL USER PASSWORD CALLS ROUNDS WORKDIR");
    const std::string url = argv[1], user = argv[2], password = argv[3], workdir = argv[6];
    const int calls = atoi(argv[4]), rounds = atoi(argv[5]);
    if (calls < 1 || rounds < 1)
        fail("CALLS and ROUNDS must be positive");

    // A failed call says why on standard error, as it would in twboot.
    cim_settings settings;
    settings.messages.line = [](void*, const std::string& text) {
        std::fprintf(stderr, "%s\n", text.c_str());
    };
    std::unique_ptr<cim_session> session =
        cim_session_open("tarnwick/cimv2", url.c_str(), user.c_str(), password.c_str(), settings);
    if (!session)
        fail("cannot set up the transport");
    twu_device* devs = nullptr;
    if (cim_get_twu_devices(*session, &devs) < 1)
        fail("no port enumerated");
    nv_context* ctx = nv_open(*session, &devs[0], NV_PART_DYNAMIC_CFG, 0);
    if (ctx == nullptr)
        fail("cannot open the dynamic configuration");
    std::vector<uint8_t> expected(read_length);
    if (nv_read(*session, ctx, expected.data(), expected.size(), 0) !=
        static_cast<ssize_t>(read_length))
        fail("the first read did not return the partition's bytes");
    const std::string expected_data = cim_data_encode(expected);
    write_file(workdir + "/request.xml", capture_nv_read_request(session.get(), ctx, expected));

    // The handle stays open until both sides are done: curl's requests name it.
    per_call best_ours, best_curl;
    for (int round = 0; round < rounds; round++) {
        const per_call ours = transport_round(*session, ctx, calls, expected);
        const per_call theirs = curl_round(url, user, password, calls, workdir, expected_data);
        printf("round %d: transport %.1f us (cpu %.1f), curl %.1f us (cpu %.1f)\n", round + 1,
               ours.wall_us, ours.cpu_us, theirs.wall_us, theirs.cpu_us);
        if (round == 0 || ours.wall_us < best_ours.wall_us)
            best_ours.wall_us = ours.wall_us;
        if (round == 0 || theirs.wall_us < best_curl.wall_us)
            best_curl.wall_us = theirs.wall_us;
        if (round == 0 || ours.cpu_us < best_ours.cpu_us)
            best_ours.cpu_us = ours.cpu_us;
        if (round == 0 || theirs.cpu_us < best_curl.cpu_us)
            best_curl.cpu_us = theirs.cpu_us;
    }
    printf("best transport %.1f curl %.1f cpu %.1f %.1f\n", best_ours.wall_us, best_curl.wall_us,
           best_ours.cpu_us, best_curl.cpu_us);

    nv_close(*session, ctx);
    cim_free_twu_devices(devs);
    session.reset();
    return 0;
}
