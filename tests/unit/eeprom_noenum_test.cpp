// When the ports cannot be enumerated, the boot-ROM partition code fails with
// an errno instead of treating the failed lookup as a port without errno. The
// program enumerates once per process, so this runs in a program of its own.
#include <cerrno>

#include <gtest/gtest.h>

#include "linux/eeprom.h"
#include "nv_sim_support.h"

namespace {

TEST(EepromWithoutPorts, ProbeAndOpenFailWithEio) {
    nvtest::sim_host host(nvtest::faults({nvtest::return_fault("GetTWUDevices", "1")}));
    host.mark();
    int bootrom = -1;
    twu_device* alt = nullptr;
    EXPECT_EQ(adapter_has_bootrom("eth0", &bootrom, &alt), -EIO);
    EXPECT_EQ(bootrom, 0);
    errno = 0;
    EXPECT_EQ(eeprom_open("eth0", NV_PART_BOOTROM_CFG), nullptr);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(host.count("NVOpen"), 0u);
}

} // namespace
