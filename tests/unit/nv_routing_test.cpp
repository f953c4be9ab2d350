// Opening an adapter-wide partition through whichever port of the adapter
// reaches it, against twsim: the order of attempts, the port named, and how
// a failure ended.
#include "current_objects.h"
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nv_sim_support.h"
#include "nvstore/nv_memory.h"
#include "nvstore/nv_shared.h"

namespace {

using nvtest::sim_host;
using strings = std::vector<std::string>;

class NvRouting : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        host_ = new sim_host();
        ports_ = new nvtest::device_list();
    }
    static void TearDownTestSuite() {
        delete ports_;
        delete host_;
    }
    // Each test starts from a run that has learned nothing yet.
    void SetUp() override { nv_memory_release(ST()); }
    static sim_host* host_;
    static nvtest::device_list* ports_;
};
sim_host* NvRouting::host_ = nullptr;
nvtest::device_list* NvRouting::ports_ = nullptr;

struct routing_case {
    const char* asked;
    bool ignore_dev;
    strings expected_calls;
    const char* expected_port; // null: nothing opens
};

const routing_case routing_cases[] = {
    {"eth2", false, {"NVOpen eth2"}, "eth2"},
    {"eth4", false, {"NVOpen eth4", "NVOpen eth2"}, "eth2"},
    {"eth7", false, {"NVOpen eth7", "NVOpen eth5", "NVOpen eth6"}, "eth6"},
    {"eth7", true, {"NVOpen eth5", "NVOpen eth6"}, "eth6"},
    {"eth6", true, {"NVOpen eth5", "NVOpen eth7"}, nullptr},
    {"eth10", true, {"NVOpen eth8", "NVOpen eth9"}, nullptr},
    {"eth10", false, {"NVOpen eth10", "NVOpen eth8", "NVOpen eth9"}, nullptr},
    {"eth11", true, {}, nullptr},
    {"eth11", false, {"NVOpen eth11"}, "eth11"},
};

TEST_F(NvRouting, TriesThePortThenTheAdapterInListOrder) {
    for (const routing_case& c : routing_cases) {
        SCOPED_TRACE(std::string(c.asked) + (c.ignore_dev ? " ignoring itself" : ""));
        twu_device* sentinel = (*ports_)["eth0"];
        twu_device* opened = sentinel;
        nv_memory_release(ST());
        host_->mark();
        const nv_result<nv_context*> handle = nv_memory_open_ports(
            ST(), (*ports_)[c.asked], NV_PART_DYNAMIC_CFG, 0, &opened, c.ignore_dev);
        EXPECT_EQ(host_->call_names(), c.expected_calls);
        if (c.expected_port == nullptr) {
            EXPECT_EQ(handle.value, nullptr);
            EXPECT_EQ(opened, sentinel) << "the out place is left as it was";
            continue;
        }
        ASSERT_NE(handle.value, nullptr);
        EXPECT_EQ(opened, (*ports_)[c.expected_port]);
    }
}

TEST_F(NvRouting, FailedAttemptsReadAsMissingPartition) {
    twu_device* opened = nullptr;
    const nv_result<nv_context*> handle =
        nv_memory_open_ports(ST(), (*ports_)["eth9"], NV_PART_DYNAMIC_CFG, 0, &opened, false);
    EXPECT_EQ(handle.value, nullptr);
    EXPECT_EQ(handle.outcome, nv_outcome::absent);
    EXPECT_EQ(opened, nullptr);
}

// The handle that found the port is the one the caller opens next: it stays
// open for the run, is not asked for again, and is closed when the run ends.
TEST_F(NvRouting, GetNvDeviceKeepsWhatItOpenedForTheRun) {
    host_->mark();
    EXPECT_EQ(twu_get_nv_device(ST(), (*ports_)["eth7"], NV_PART_DYNAMIC_CFG, 0),
              (*ports_)["eth6"]);
    EXPECT_EQ(host_->call_names(), (strings{"NVOpen eth7", "NVOpen eth5", "NVOpen eth6"}));

    host_->mark();
    EXPECT_EQ(twu_get_nv_device(ST(), (*ports_)["eth1"], NV_PART_BOOTROM_CFG, 0),
              (*ports_)["eth1"]);
    EXPECT_EQ(host_->call_names(), (strings{"NVOpen eth1"}));

    host_->mark();
    EXPECT_EQ(twu_get_nv_device(ST(), (*ports_)["eth5"], NV_PART_DYNAMIC_CFG, 0),
              (*ports_)["eth6"]);
    EXPECT_EQ(twu_get_nv_device(ST(), (*ports_)["eth7"], NV_PART_DYNAMIC_CFG, 0),
              (*ports_)["eth6"]);
    EXPECT_EQ(host_->call_names(), strings{}) << "the adapter's partition is already open";

    host_->mark();
    nv_memory_release(ST());
    EXPECT_EQ(host_->call_names(), (strings{"NVClose", "NVClose"}));
    EXPECT_EQ(nv_memory_open_handles(ST()), 0u);
}

TEST_F(NvRouting, GetNvDeviceSendsNoCloseWhenNothingOpens) {
    host_->mark();
    EXPECT_EQ(twu_get_nv_device(ST(), (*ports_)["eth8"], NV_PART_DYNAMIC_CFG, 0), nullptr);
    EXPECT_EQ(host_->call_names(), (strings{"NVOpen eth8", "NVOpen eth9", "NVOpen eth10"}));
}

// A close the server refuses does not keep the run's other handles open.
TEST(NvRoutingClose, FailedCloseDoesNotKeepTheOthersOpen) {
    sim_host host(nvtest::faults({nvtest::return_fault("NVClose", "1")}));
    nvtest::device_list ports;
    EXPECT_EQ(twu_get_nv_device(ST(), ports["eth4"], NV_PART_DYNAMIC_CFG, 0), ports["eth2"]);
    EXPECT_EQ(twu_get_nv_device(ST(), ports["eth1"], NV_PART_BOOTROM_CFG, 0), ports["eth1"]);
    nv_memory_release(ST());
    EXPECT_EQ(host.count("NVClose"), 2u);
    EXPECT_EQ(nv_memory_open_handles(ST()), 0u);
}

// Each way an NVOpen can fail comes back as its own outcome; as an access of
// the store only "no such partition" is absent, and every other failure failed.
TEST(NvOpenOutcome, EachFailureIsTold) {
    struct fault_case {
        const char* what;
        std::string rule;
        nv_outcome outcome;
        nv_io_outcome access;
    };
    const fault_case cases[] = {
        {"provider answers 6", nvtest::return_fault("NVOpen", "6"), nv_outcome::absent,
         nv_io_outcome::absent},
        {"provider answers 1", nvtest::return_fault("NVOpen", "1"), nv_outcome::failed,
         nv_io_outcome::failed},
        {"CIM error", R"({"method": "NVOpen", "kind": "cim-error"})", nv_outcome::failed,
         nv_io_outcome::failed},
        {"no handle in the reply",
         R"({"method": "NVOpen", "kind": "missing-out", "param": "NVContext"})", nv_outcome::failed,
         nv_io_outcome::failed},
        {"reply is not XML", R"({"method": "NVOpen", "kind": "not-xml"})", nv_outcome::unanswered,
         nv_io_outcome::failed},
        {"connection closed", R"({"method": "NVOpen", "kind": "close"})", nv_outcome::unanswered,
         nv_io_outcome::failed},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        sim_host host(nvtest::faults({c.rule}));
        nvtest::device_list ports;
        twu_device* opened = nullptr;
        // The only port of its adapter: one attempt, whose failure is the one that counts.
        const nv_result<nv_context*> handle =
            nv_memory_open_ports(ST(), ports["eth11"], NV_PART_DYNAMIC_CFG, 0, &opened, false);
        EXPECT_EQ(handle.value, nullptr);
        EXPECT_EQ(opened, nullptr);
        EXPECT_EQ(handle.outcome, c.outcome);
        EXPECT_EQ(nv_io_outcome_of(handle.outcome), c.access);
    }
}

} // namespace
