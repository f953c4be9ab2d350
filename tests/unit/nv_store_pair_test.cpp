// Two connections in one process, each with its own NV store: nothing one
// learns, opens or writes is seen through the other.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "cimxml/cim_client.h"
#include "nvapi/cim_nv.h"
#include "nvstore/nv_memory.h"
#include "support/twsim_runner.h"

namespace {

// One host with its own connection, store and port list.
struct connected_host {
    twtest::twsim_process sim;
    std::unique_ptr<cim_session> session;
    std::unique_ptr<nv_store> store;
    twu_device* devs = nullptr;
    int count = 0;

    connected_host() {
        session = cim_session_open("tarnwick/cimv2", sim.url().c_str(), sim.user().c_str(),
                                   sim.password().c_str());
        if (!session)
            return;
        store = std::make_unique<nv_store>(*session);
        count = cim_get_twu_devices(*session, &devs);
    }
    ~connected_host() {
        if (store)
            nv_memory_release(*store);
        cim_free_twu_devices(devs);
    }
    twu_device* port(const char* name) {
        for (int i = 0; i < count; i++)
            if (std::string(devs[i].netif_name) == name)
                return &devs[i];
        return nullptr;
    }
    const std::vector<uint8_t>* dynamic_cfg(twu_device** opened) {
        nv_context* handle =
            nv_memory_open_ports(*store, port("eth0"), NV_PART_DYNAMIC_CFG, 0, opened, false).value;
        return handle != nullptr ? nv_memory_content(*store, handle, nv_whole_read{}).value
                                 : nullptr;
    }
};

TEST(two_stores, KeepTheirOwnHandlesAnswersAndWrites) {
    connected_host a;
    connected_host b;
    ASSERT_NE(a.store, nullptr);
    ASSERT_NE(b.store, nullptr);
    ASSERT_GT(a.count, 0);
    ASSERT_GT(b.count, 0);

    twu_device* through_a = nullptr;
    twu_device* through_b = nullptr;
    const std::vector<uint8_t>* read_a = a.dynamic_cfg(&through_a);
    const std::vector<uint8_t>* read_b = b.dynamic_cfg(&through_b);
    ASSERT_NE(read_a, nullptr);
    ASSERT_NE(read_b, nullptr);
    const std::vector<uint8_t> before_b = *read_b;
    EXPECT_EQ(nv_memory_open_handles(*a.store), 1u);
    EXPECT_EQ(nv_memory_open_handles(*b.store), 1u);
    EXPECT_EQ(a.sim.count("NVReadAll"), 1u);
    EXPECT_EQ(b.sim.count("NVReadAll"), 1u);

    // A write over one connection reaches its own host only, and the other
    // store still holds what its host holds.
    std::vector<uint8_t> changed = *read_a;
    changed[changed.size() - 1] ^= 0x01;
    nv_context* handle_a =
        nv_memory_open_ports(*a.store, through_a, NV_PART_DYNAMIC_CFG, 0, &through_a, false).value;
    ASSERT_EQ(
        nv_memory_write(*a.store, handle_a, changed, nv_whole_read{}, "dynamic configuration"),
        nv_write_result::written);
    EXPECT_EQ(a.sim.partition("cedar0", "dynamic-cfg"), changed);
    EXPECT_EQ(b.sim.partition("cedar0", "dynamic-cfg"), before_b);
    EXPECT_EQ(*b.dynamic_cfg(&through_b), before_b);
    EXPECT_EQ(b.sim.count("NVWriteAll"), 0u);
    EXPECT_EQ(b.sim.count("NVReadAll"), 1u); // still the one read of its own

    // Releasing one store closes its handles only.
    nv_memory_release(*a.store);
    EXPECT_EQ(nv_memory_open_handles(*a.store), 0u);
    EXPECT_EQ(nv_memory_open_handles(*b.store), 1u);
    EXPECT_EQ(a.sim.count("NVClose"), 1u);
    EXPECT_EQ(b.sim.count("NVClose"), 0u);
}

} // namespace
