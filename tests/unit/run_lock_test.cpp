// Runs against one server from one machine wait for each other, so that many
// runs at once lose no change; and a run whose write to an adapter failed
// writes nothing more to that adapter.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <regex>

#include "unit/run_harness.h"
#include "unit/twnv_run.h"

namespace runtest {
namespace {

// --- Many runs at once -------------------------------------------------------------------

constexpr unsigned adapter_count = 32;

// 32 DAMSON2 adapters of two ports each: both ports of an adapter keep their
// blocks in one shared partition, so that every pair of runs on one adapter
// rewrites the same partition.
std::string many_adapters_host() {
    std::string text = R"({"name": "many", "adapters": [)";
    for (unsigned i = 0; i < adapter_count; i++) {
        char adapter[512];
        std::snprintf(adapter, sizeof adapter,
                      R"(%s{"id": "a%u", "family": "DAMSON2", "serial": "SDT03R%06u", "ports": [
                         {"netif": "eth%u", "mac": "02-1D-5A-0B-%02X-30", "pci_addr": "0000:%02x:00.0"},
                         {"netif": "eth%u", "mac": "02-1D-5A-0B-%02X-31", "pci_addr": "0000:%02x:00.1"}]})",
                      i == 0 ? "" : ",", i, i, 2 * i, i, 16 + i, 2 * i + 1, i, 16 + i);
        text += adapter;
    }
    return text + "]}";
}

cli::started_run start_twboot(const twsim_process& sim, const std::vector<std::string>& args) {
    std::vector<std::string> all = connection(sim);
    all.insert(all.end(), args.begin(), args.end());
    return cli::start(all);
}

// The banner delay each port is given: different for every port.
unsigned banner_delay_of(unsigned port_number) {
    return 1 + port_number;
}

// Every port of every adapter changes its own setting, all at once; writes
// and reads are slowed down to widen the time between a re-read and its write.
TEST(many_runs_at_once, EveryChangeLands) {
    twsim_process sim({.host_json = many_adapters_host(),
                       .faults_json = faults(R"({"method": "NVWriteAll", "kind": "delay", "ms": 5},
                                  {"method": "NVRead", "kind": "delay", "ms": 2})"),
                       .extra_args = {"--max-clients", "256", "--idle-timeout", "600"}});
    std::vector<cli::started_run> runs;
    for (unsigned port = 0; port < 2 * adapter_count; port++)
        runs.push_back(
            start_twboot(sim, {"-i", "eth" + std::to_string(port),
                               "banner-delay=" + std::to_string(banner_delay_of(port))}));
    for (unsigned port = 0; port < runs.size(); port++) {
        const result r = cli::finish(runs[port]);
        EXPECT_EQ(r.status, 0) << "eth" << port << "\n" << describe(r);
    }
    const family f{"damson2", "", 0x0B03, "", "", false};
    for (unsigned i = 0; i < adapter_count; i++) {
        const std::vector<uint8_t> dyn = sim.partition("a" + std::to_string(i), "dynamic-cfg");
        const std::vector<uint8_t> whole = sim.partition("a" + std::to_string(i), "bootrom-cfg");
        for (unsigned p = 0; p < 2; p++) {
            std::vector<uint8_t> block(block_size, 0);
            std::copy_n(whole.begin() + p * slot_size, slot_size, block.begin());
            EXPECT_EQ(stored_setting(f, p, block, dyn, "banner-delay"),
                      std::to_string(banner_delay_of(2 * i + p)))
                << "eth" << 2 * i + p;
        }
    }
}

// "HOST:PORT" of "http://HOST:PORT/".
std::string host_and_port(const std::string& url) {
    const size_t start = url.find("://") + 3;
    return url.substr(start, url.find('/', start) - start);
}

// Runs `second` while a twboot run that sets boot-image=uefi on eth4 holds
// the lock (its reads are slow), and returns what `second` did once both
// ended; the holding run must succeed.
result while_a_run_holds_the_lock(const std::function<result(const twsim_process&)>& second) {
    twsim_process sim(
        {.preset = "damson2",
         .faults_json = faults(R"({"method": "NVReadAll", "kind": "delay", "ms": 300})")});
    const cli::started_run first = start_twboot(sim, {"-i", "eth4", "boot-image=uefi"});
    usleep(200000);
    result r = second(sim);
    const result first_result = cli::finish(first);
    EXPECT_EQ(first_result.status, 0) << describe(first_result);
    r.err = std::regex_replace(r.err, std::regex(host_and_port(sim.url())), "HOST:PORT");
    r.err = std::regex_replace(r.err, std::regex("\\(pid [0-9]+, "), "(pid N, ");
    return r;
}

// A second run against the same server waits for the first and says so once,
// naming it.
TEST(many_runs_at_once, WaitingIsSaidOnce) {
    const result second = while_a_run_holds_the_lock([](const twsim_process& sim) {
        return twboot(sim, {"-i", "eth5", "banner-delay=8"});
    });
    EXPECT_EQ(second.status, 0) << describe(second);
    const std::string waiting =
        "Waiting for another run against HOST:PORT to finish (pid N, twboot) ...\n";
    EXPECT_TRUE(contains(second.err, waiting)) << describe(second);
    EXPECT_EQ(second.err.find(waiting), second.err.rfind(waiting)) << second.err;
}

// twnv takes the same lock, says so with its own name, and shows the change
// the run it waited for wrote.
TEST(many_runs_at_once, TwnvWaitsForTwboot) {
    const result second = while_a_run_holds_the_lock([](const twsim_process& sim) {
        return twnvtest::run_on(sim, {"show", "-i", "eth4"});
    });
    EXPECT_EQ(second.status, 0) << describe(second);
    EXPECT_TRUE(contains(second.err, "twnv: Waiting for another run against HOST:PORT to finish "
                                     "(pid N, twboot) ...\n"))
        << describe(second);
    EXPECT_TRUE(contains(second.out, "  boot-image=uefi\n")) << describe(second);
}

// --- A lock held too long ------------------------------------------------------------------

// The lock of the local servers, held by this test in the runs' lock
// directory as run 4242 of twnv would hold it.
struct held_lock {
    int fd = -1;
    held_lock() {
        const std::string path =
            std::string(std::getenv("TWBOOT_LOCK_DIR")) + "/twboot-loopback.lock";
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        const std::string record = "4242 twnv\n";
        EXPECT_EQ(write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    }
    ~held_lock() { close(fd); }
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;
};

result twboot_with(const twsim_process& sim, const std::vector<std::string>& env,
                   const std::vector<std::string>& args) {
    std::vector<std::string> all = connection(sim);
    all.insert(all.end(), args.begin(), args.end());
    result r = cli::spawn(cli::twboot_path(), all, "", cli::environment({}, env));
    r.err = std::regex_replace(r.err, std::regex(host_and_port(sim.url())), "HOST:PORT");
    return r;
}

bool opened_a_partition(const std::vector<twsim_call>& calls) {
    return std::any_of(calls.begin(), calls.end(),
                       [](const twsim_call& c) { return c.method == "NVOpen"; });
}

// twboot gives up at once with TWBOOT_LOCK_TIMEOUT=0, names the holder, and
// touches no partition.
TEST(lock_held_too_long, TwbootEndsWithEnolck) {
    twsim_process sim({.preset = "damson2"});
    const held_lock held;
    const result r = twboot_with(sim, {"TWBOOT_LOCK_TIMEOUT=0"}, {"-i", "eth4", "boot-image=uefi"});
    EXPECT_EQ(r.status, ENOLCK) << describe(r);
    EXPECT_EQ(r.err, "ERROR: Another run (pid 4242, twnv) holds the lock for HOST:PORT; not "
                     "waiting for it (TWBOOT_LOCK_TIMEOUT is 0).\n");
    EXPECT_FALSE(contains(r.out, "eth4")) << r.out;
    EXPECT_FALSE(opened_a_partition(sim.calls()));
}

// twnv waits --lock-timeout seconds, then ends with status 6.
TEST(lock_held_too_long, TwnvEndsWithItsLockStatus) {
    twsim_process sim({.preset = "damson2"});
    const held_lock held;
    result r = twnvtest::run_on(sim, {"--lock-timeout", "1", "show", "-i", "eth4"});
    r.err = std::regex_replace(r.err, std::regex(host_and_port(sim.url())), "HOST:PORT");
    EXPECT_EQ(r.status, 6) << describe(r);
    EXPECT_EQ(r.err, "twnv: Waiting for another run against HOST:PORT to finish (pid 4242, twnv) "
                     "...\n"
                     "twnv: another run (pid 4242, twnv) has held the lock for HOST:PORT for 1 "
                     "second; not waiting longer (--lock-timeout)\n");
    EXPECT_FALSE(opened_a_partition(sim.calls()));
}

// A TWBOOT_LOCK_TIMEOUT that is no number is said once, and the run goes on.
TEST(lock_held_too_long, UnreadableTimeoutIsSaidAndTheDefaultKept) {
    twsim_process sim({.preset = "damson2"});
    const result r = twboot_with(sim, {"TWBOOT_LOCK_TIMEOUT=soon"}, {"-i", "eth4"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "WARNING: TWBOOT_LOCK_TIMEOUT is not a number of seconds from 0 to 86400; "
                     "waiting at most 300 seconds for other runs.\n");
}

// --- After a failed write ---------------------------------------------------------------------

// The number of NVReadAll calls up to the first write of a dynamic
// configuration: the last of them is the re-read just before that write.
size_t reads_through_first_dynamic_write(const std::vector<twsim_call>& calls) {
    std::map<std::string, std::string> type_of_handle;
    size_t reads = 0;
    for (const twsim_call& c : calls) {
        if (c.method == "NVOpen" && c.out.count("NVContext") != 0)
            type_of_handle[c.out.at("NVContext")] = c.param("Type").value_or("");
        if (c.method == "NVReadAll")
            reads++;
        if (c.method == "NVWriteAll" && type_of_handle[c.param("NVContext").value_or("")] == "1")
            return reads;
    }
    return 0;
}

// eth0's dynamic configuration looks changed just before it is written: eth0
// fails, and the run goes on with eth1, which must not write its block (or
// the dynamic configuration) to the adapter whose state the run has lost.
TEST(after_a_failed_write, NothingMoreIsWrittenToTheAdapter) {
    const std::vector<std::string> args = {"-i", "eth0,eth1", "banner-delay=7", "msix-limit=64"};
    size_t reread = 0;
    {
        twsim_process sim({.preset = "cedar"});
        ASSERT_EQ(twboot(sim, args).status, 0);
        reread = reads_through_first_dynamic_write(sim.calls());
    }
    ASSERT_GT(reread, 0u);
    twsim_process sim(
        {.preset = "cedar",
         .faults_json = faults(R"({"method": "NVReadAll", "call": )" + std::to_string(reread) +
                               R"(, "kind": "corrupt-data", "mode": "flip"})")});
    const std::vector<uint8_t> eth1_block = stored_block(sim, cedar, 1);
    const std::vector<uint8_t> dyn = stored_dyncfg(sim, cedar);
    const result r = twboot(sim, args);
    EXPECT_EQ(r.status, 5) << describe(r);
    EXPECT_TRUE(contains(r.err, "The dynamic configuration reached through eth0 changed since it "
                                "was read"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "The boot-ROM configuration reached through eth1 was not written: "
                                "a write to its adapter failed earlier in this run.\n"))
        << r.err;
    EXPECT_EQ(partition_writes(sim.calls()), std::vector<std::string>{"eth0/4"});
    EXPECT_EQ(stored_block(sim, cedar, 1), eth1_block);
    EXPECT_EQ(stored_dyncfg(sim, cedar), dyn);
}

} // namespace
} // namespace runtest
