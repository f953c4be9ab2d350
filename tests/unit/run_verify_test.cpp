// Every partition write is verified: the partition is read again before it is
// written and must still hold what the run read (a damaged read or another
// writer would otherwise be written back), and it is read back afterwards and
// must hold what was sent. Neither kind of failure may end in status 0.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "unit/run_harness.h"
#include "unit/scratch_dir.h"

namespace runtest {
namespace {

const std::string changed_dyncfg =
    "The dynamic configuration reached through eth4 changed since it was read (another program "
    "wrote it, or a read was damaged); nothing was written. Please run the command again.\n";

struct damaged_read_case {
    const char* name;
    const family* fam;
    std::string rule;
    std::vector<std::string> args;
    const char* err; // standard error holds this
};

// A bit flipped in the data of a whole-partition read: what the run read is
// not what the adapter holds, so nothing of it may be written back.
TEST(verified_write, DamagedReadIsNeverWrittenBack) {
    const damaged_read_case cases[] = {
        {"dynamic configuration",
         &damson2,
         R"({"method": "NVReadAll", "call": 1, "kind": "corrupt-data", "mode": "flip"})",
         {"-y", "-i", "eth4", "switch-mode=sriov", "vf-count=4"},
         changed_dyncfg.c_str()},
        {"shared boot-ROM partition",
         &damson,
         R"({"method": "NVRead", "call": 1, "kind": "corrupt-data", "mode": "flip"})",
         {"-y", "-i", "eth2", "boot-image=uefi"},
         "The boot-ROM configuration reached through eth2 changed since it was read"},
        {"boot-ROM partition of a CEDAR port",
         &cedar,
         R"({"method": "NVRead", "call": 1, "kind": "corrupt-data", "mode": "flip"})",
         {"-y", "-i", "eth0", "boot-image=uefi"},
         "Incorrect Expansion ROM config checksum\n"},
    };
    for (const damaged_read_case& c : cases) {
        SCOPED_TRACE(c.name);
        twsim_process sim({.preset = c.fam->preset, .faults_json = faults(c.rule)});
        const std::vector<uint8_t> dyn_before = stored_dyncfg(sim, *c.fam);
        const std::vector<uint8_t> boot_before =
            c.fam->per_port_partitions ? stored_block(sim, *c.fam, 0)
                                       : sim.partition(c.fam->adapter_id, "bootrom-cfg");
        const result r = twboot(sim, c.args);
        EXPECT_NE(r.status, 0) << describe(r);
        EXPECT_TRUE(contains(r.err, c.err)) << describe(r);
        if (c.fam == &damson2) {
            EXPECT_EQ(stored_dyncfg(sim, *c.fam), dyn_before);
        } else {
            EXPECT_EQ(c.fam->per_port_partitions ? stored_block(sim, *c.fam, 0)
                                                 : sim.partition(c.fam->adapter_id, "bootrom-cfg"),
                      boot_before);
            EXPECT_EQ(stored_dyncfg(sim, *c.fam), dyn_before);
        }
    }
}

// Two runs on the two ports of one adapter at the same time. The first one
// stalls after reading the dynamic configuration (its subtype search waits);
// the second changes the partition meanwhile. The first must then write
// nothing over it and fail.
TEST(verified_write, ConcurrentWriterIsNotOverwritten) {
    twsim_process sim(
        {.preset = "damson2", .faults_json = faults(R"({"method": "NVExists", "call": 1,
                                               "when": {"Device": "eth4"}, "kind": "delay",
                                               "ms": 4000})")});
    auto first = std::async(std::launch::async, [&] {
        return twboot(sim, {"-y", "-i", "eth4", "switch-mode=sriov", "vf-count=4"});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // The second run plays another machine: runs on one machine wait for each
    // other, so it keeps its lock file elsewhere.
    const scratch_dir elsewhere("twboot_machine");
    const char* const own_lock_dir = std::getenv("TWBOOT_LOCK_DIR");
    const std::optional<std::string> own =
        own_lock_dir != nullptr ? std::optional<std::string>(own_lock_dir) : std::nullopt;
    setenv("TWBOOT_LOCK_DIR", elsewhere.path.c_str(), 1);
    const result second = twboot(sim, {"-y", "-i", "eth5", "switch-mode=sriov", "vf-count=2"});
    if (own)
        setenv("TWBOOT_LOCK_DIR", own->c_str(), 1);
    else
        unsetenv("TWBOOT_LOCK_DIR");
    ASSERT_EQ(second.status, 0) << describe(second);
    const std::vector<uint8_t> after_second = stored_dyncfg(sim, damson2);
    ASSERT_EQ(stored_setting(damson2, 1, stored_block(sim, damson2, 1), after_second, "vf-count"),
              "2");

    const result r = first.get();
    EXPECT_NE(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.err, changed_dyncfg)) << describe(r);
    EXPECT_EQ(stored_dyncfg(sim, damson2), after_second) << "the second run's change stays";

    // Run again, as the message says, and both changes are there.
    const result again = twboot(sim, {"-y", "-i", "eth4", "switch-mode=sriov", "vf-count=4"});
    ASSERT_EQ(again.status, 0) << describe(again);
    const std::vector<uint8_t> dyn = stored_dyncfg(sim, damson2);
    EXPECT_EQ(stored_setting(damson2, 0, stored_block(sim, damson2, 0), dyn, "vf-count"), "4");
    EXPECT_EQ(stored_setting(damson2, 1, stored_block(sim, damson2, 1), dyn, "vf-count"), "2");
}

// The read-back after a write brings other bytes than were sent: the write
// failed, and the run says so.
TEST(verified_write, WriteThatDoesNotReadBackFails) {
    struct readback_case {
        const char* name;
        std::string rule;
        const char* err;
    };
    // On CEDAR the run reads each partition once before it writes it: the
    // re-read before the write is the second read, the read-back the third.
    const readback_case cases[] = {
        {"dynamic configuration",
         R"({"method": "NVReadAll", "call": 3, "kind": "corrupt-data", "mode": "flip"})",
         "The dynamic configuration reached through eth0 does not hold what was written to it; the "
         "write failed.\n"},
        {"boot-ROM block",
         R"({"method": "NVRead", "when": {"Length": "4096"}, "call": 3, "kind": "corrupt-data",
           "mode": "flip"})",
         "The boot-ROM configuration reached through eth0 does not hold what was written to it; "
         "the "
         "write failed.\n"},
    };
    for (const readback_case& c : cases) {
        SCOPED_TRACE(c.name);
        twsim_process sim({.preset = "cedar", .faults_json = faults(c.rule)});
        // Both partitions change: msix-limit lives in the dynamic
        // configuration, bootskip-delay in the block.
        const result r = twboot(sim, {"-y", "-i", "eth0", "msix-limit=64", "bootskip-delay=9"});
        EXPECT_NE(r.status, 0) << describe(r);
        EXPECT_TRUE(contains(r.err, c.err)) << describe(r);
    }
}

} // namespace
} // namespace runtest

namespace runtest {
namespace {

// twboot sets no time limit of its own on a stalled server; the administrator
// ends it with Ctrl-C. Interrupted at any moment of a write, it leaves each
// partition as it was or as it was to become, never anything else.
TEST(verified_write, InterruptDuringAWriteLeavesOldOrNew) {
    // Both partitions change (a partition that would get its own bytes again
    // is not written at all).
    const std::vector<std::string> args = {
        "-y", "-i", "eth4", "switch-mode=sriov", "vf-count=4", "bootskip-delay=9"};
    std::vector<uint8_t> old_dyn, new_dyn, old_boot, new_boot;
    {
        twsim_process sim({.preset = "damson2"});
        old_dyn = stored_dyncfg(sim, damson2);
        old_boot = sim.partition(damson2.adapter_id, "bootrom-cfg");
        ASSERT_EQ(twboot(sim, args).status, 0);
        new_dyn = stored_dyncfg(sim, damson2);
        new_boot = sim.partition(damson2.adapter_id, "bootrom-cfg");
    }
    for (const char* stalled : {"NVWriteAll", "NVReadAll"}) {
        for (int call = 1; call <= 2; call++) {
            SCOPED_TRACE(std::string(stalled) + " call " + std::to_string(call));
            twsim_process sim({.preset = "damson2",
                               .faults_json = faults(std::string(R"({"method": ")") + stalled +
                                                     R"(", "call": )" + std::to_string(call) +
                                                     R"(, "kind": "delay", "ms": 3000})")});
            std::vector<std::string> argv_text = {cli::twboot_path()};
            for (const std::string& a : connection(sim))
                argv_text.push_back(a);
            argv_text.insert(argv_text.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : argv_text)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            pid_t pid = 0;
            ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
            posix_spawn_file_actions_destroy(&actions);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            kill(pid, SIGINT);
            int wstatus = 0;
            waitpid(pid, &wstatus, 0);
            EXPECT_TRUE(WIFSIGNALED(wstatus) || WEXITSTATUS(wstatus) != 0)
                << "an interrupted run fails";
            sim.stop(); // lets the stalled call finish as the server would
            const std::vector<uint8_t> dyn = stored_dyncfg(sim, damson2);
            const std::vector<uint8_t> boot = sim.partition(damson2.adapter_id, "bootrom-cfg");
            EXPECT_TRUE(dyn == old_dyn || dyn == new_dyn);
            EXPECT_TRUE(boot == old_boot || boot == new_boot);
        }
    }
}

} // namespace
} // namespace runtest
