// twsim with many clients at once: silent connections, bursts of connections, and a lab of
// twboot runs against one host.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/twsim_runner.h"
#include "unit/run_harness.h"

namespace {

using twtest::twsim_config;
using twtest::twsim_process;

int port_of(const std::string& url) {
    const size_t colon = url.rfind(':');
    return std::stoi(url.substr(colon + 1));
}

// A connected TCP socket to 127.0.0.1:port that sends nothing; closed when it goes.
class silent_connection {
  public:
    explicit silent_connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~silent_connection() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    silent_connection(const silent_connection&) = delete;
    silent_connection& operator=(const silent_connection&) = delete;
    silent_connection(silent_connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

    bool connected() const { return fd_ >= 0; }

    // True while the server keeps the connection: nothing to read, and no end of stream.
    bool still_open() const {
        char byte;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // Waits (up to a generous bound) for the server to end the connection.
    bool closed_by_server() const {
        timeval bound{60, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        char byte;
        const ssize_t n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

  private:
    int fd_;
};

std::vector<silent_connection> open_silent(int port, size_t count) {
    std::vector<silent_connection> connections;
    for (size_t i = 0; i < count; ++i)
        connections.emplace_back(port);
    return connections;
}

// An enumeration over HTTP(S) with a patient client; the CIM return value, or why none came.
std::string enumerate_devices(const twsim_process& sim) {
    httplib::Client client(sim.url().substr(0, sim.url().size() - 1));
    client.enable_server_certificate_verification(false);
    client.set_basic_auth(sim.user(), sim.password());
    client.set_connection_timeout(60);
    client.set_read_timeout(60);
    const std::string body =
        R"(<?xml version="1.0" encoding="UTF-8"?><CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="1" )"
        R"(PROTOCOLVERSION="1.0"><SIMPLEREQ><METHODCALL NAME="GetTWUDevices"><LOCALCLASSPATH><LOCALNAMESPACEPATH>)"
        R"(<NAMESPACE NAME="tarnwick"/><NAMESPACE NAME="cimv2"/></LOCALNAMESPACEPATH><CLASSNAME NAME="TW_NVAPI"/>)"
        R"(</LOCALCLASSPATH></METHODCALL></SIMPLEREQ></MESSAGE></CIM>)";
    const httplib::Headers headers{{"CIMOperation", "MethodCall"},
                                   {"CIMMethod", "GetTWUDevices"},
                                   {"CIMObject", "tarnwick/cimv2:TW_NVAPI"}};
    auto r = client.Post("/", headers, body, "application/xml");
    if (!r)
        return "no reply: " + httplib::to_string(r.error());
    const size_t at = r->body.find("<RETURNVALUE");
    const size_t value = at == std::string::npos ? at : r->body.find("<VALUE>", at);
    if (r->status != 200 || value == std::string::npos)
        return "status " + std::to_string(r->status);
    return r->body.substr(value + 7, r->body.find('<', value + 7) - value - 7);
}

class SimClients : public ::testing::TestWithParam<bool> {
  protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

// Twice as many silent connections as the server once had workers: a real client is served
// while every one of them is still connected, so none of them held it up.
TEST_P(SimClients, SilentConnectionsDoNotStallOthers) {
    twsim_process sim({.https = GetParam(), .extra_args = {"--idle-timeout", "600"}});
    std::vector<silent_connection> silent = open_silent(port_of(sim.url()), 16);
    for (const auto& c : silent)
        ASSERT_TRUE(c.connected());
    EXPECT_EQ(enumerate_devices(sim), "0");
    for (size_t i = 0; i < silent.size(); ++i)
        EXPECT_TRUE(silent[i].still_open()) << i;
}

// With a single worker, a silent connection is dropped at the idle timeout and the worker
// goes to the next client.
TEST_P(SimClients, SilentConnectionIsClosedAndItsWorkerFreed) {
    twsim_process sim(
        {.https = GetParam(), .extra_args = {"--idle-timeout", "1", "--max-clients", "1"}});
    silent_connection silent(port_of(sim.url()));
    ASSERT_TRUE(silent.connected());
    auto served = std::async(std::launch::async, [&] { return enumerate_devices(sim); });
    EXPECT_TRUE(silent.closed_by_server());
    EXPECT_EQ(served.get(), "0");
}

INSTANTIATE_TEST_SUITE_P(Schemes, SimClients, ::testing::Bool(),
                         [](const auto& scheme) { return scheme.param ? "https" : "http"; });

// The largest number of connections the kernel queues on the listening socket at `port`, as
// the socket-diagnostics interface reports it; -1 when it cannot tell.
int listen_backlog(int port) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -1;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = 1u << 10; // TCP_LISTEN
    int backlog = -1;
    if (::send(fd, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query)) {
        alignas(nlmsghdr) char buffer[16384];
        bool done = false;
        while (!done) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            int left = static_cast<int>(n);
            // NLMSG_OK compares the message's unsigned length with the signed count it
            // keeps going down, which must stay signed for the walk to stop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
                 h = NLMSG_NEXT(h, left)) {
#pragma GCC diagnostic pop
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (ntohs(msg->id.idiag_sport) == port)
                    backlog = static_cast<int>(msg->idiag_wqueue);
            }
        }
    }
    ::close(fd);
    return backlog;
}

TEST(SimListen, BacklogHoldsABurstOfClients) {
    twsim_process sim;
    const int backlog = listen_backlog(port_of(sim.url()));
    if (backlog < 0)
        GTEST_SKIP() << "socket diagnostics not available";
    EXPECT_GE(backlog, 128);
}

// --- A lab of twboot runs ----------------------------------------------------------------

// A host of `count` CEDAR adapters, one port each: eth0 to eth<count - 1>.
std::string cedar_host(int count) {
    std::string adapters;
    for (int i = 0; i < count; ++i) {
        char port[256];
        std::snprintf(
            port, sizeof port,
            R"({"id": "cedar%d", "family": "CEDAR", "serial": "SCE%06d", "firmware_version": "4.3.0.1002", "ports": [)"
            R"({"netif": "eth%d", "mac": "02:1d:5a:09:%02x:00", "pci_addr": "0000:%02x:00.0"}]})",
            i, i, i, i, i + 1);
        adapters += (i ? ", " : "") + std::string(port);
    }
    return R"({"name": "lab", "adapters": [)" + adapters + "]}";
}

// Sixteen twboot processes at once against one twsim, each holding its keep-alive connection
// for its whole run: every one finishes with its own result, and each port holds what its
// own run set. The first request of every run is held back for a while, so that all of them
// are in the server at once: when all are served together, the sixteen first requests are
// the first sixteen the server read; a server that serves fewer at once reads the next
// requests of the first runs before the other runs' connections get a worker.
TEST(SimLab, SixteenTwbootRunsInParallel) {
    constexpr int kRuns = 16;
    twsim_process sim(
        {.host_json = cedar_host(kRuns),
         .faults_json =
             R"({"faults": [{"method": "EnumerateInstances", "kind": "delay", "ms": 5000}]})",
         .https = true});
    const std::vector<std::string> connection = {"--cimurl", sim.url(),       "--cimuser",
                                                 sim.user(), "--cimpassword", sim.password()};
    // Each run sets its own port (or only shows it); the report's line tells what it found.
    const char* const images[][2] = {{"uefi", "UEFI only"},
                                     {"optionrom", "Option ROM only"},
                                     {"all", "Option ROM and UEFI"},
                                     {nullptr, "Disabled"}};
    const auto block_of = [&](int i) {
        return sim.partition("cedar" + std::to_string(i), "bootrom-cfg-port0");
    };
    std::vector<std::vector<uint8_t>> blocks_before;
    for (int i = 0; i < kRuns; ++i)
        blocks_before.push_back(block_of(i));
    const std::string server = sim.url().substr(sim.url().find("://") + 3);
    const std::regex waiting("Waiting for another run against " +
                             server.substr(0, server.find('/')) +
                             " to finish( \\(pid [0-9]+, twboot\\))? \\.\\.\\.\n");
    std::vector<std::future<cli::result>> pending;
    for (int i = 0; i < kRuns; ++i) {
        std::vector<std::string> args = connection;
        args.insert(args.end(), {"-y", "-i", "eth" + std::to_string(i)});
        if (const char* image = images[i % 4][0])
            args.push_back(std::string("boot-image=") + image);
        pending.push_back(std::async(std::launch::async, [args] { return cli::run(args); }));
    }
    for (int i = 0; i < kRuns; ++i) {
        const cli::result r = pending[i].get();
        const std::string port = "eth" + std::to_string(i);
        EXPECT_EQ(r.status, 0) << port << "\n" << r.out << r.err;
        // Once they reach the adapters the runs take turns, one lock per server.
        EXPECT_TRUE(r.err.empty() || std::regex_match(r.err, waiting)) << port << "\n" << r.err;
        EXPECT_NE(r.out.find(port + ":\n  Boot image                            " +
                             images[i % 4][1] + "\n"),
                  std::string::npos)
            << port << "\n"
            << r.out;
        const char* image = images[i % 4][0];
        if (!image) {
            EXPECT_EQ(block_of(i), blocks_before[i]) << port << " was only shown";
            continue;
        }
        const std::string adapter = "cedar" + std::to_string(i);
        EXPECT_EQ(runtest::stored_setting(runtest::cedar, 0, block_of(i),
                                          sim.partition(adapter, "dynamic-cfg"), "boot-image"),
                  image)
            << port;
    }
    std::ifstream log(sim.work_dir() / "log.jsonl");
    std::vector<uint64_t> first_requests;
    for (std::string line; std::getline(log, line);) {
        const auto entry = nlohmann::json::parse(line);
        if (entry.at("method") == "EnumerateInstances")
            first_requests.push_back(entry.at("received"));
    }
    ASSERT_EQ(first_requests.size(), static_cast<size_t>(kRuns));
    for (uint64_t received : first_requests)
        EXPECT_LE(received, static_cast<uint64_t>(kRuns));
}

} // namespace
