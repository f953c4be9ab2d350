// Boot-ROM configuration partitions against twsim: where each port's block
// is read and written, the handle cache, the port probe, block loading with
// its checksum and end-tag repair, and faults at every call.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "current_objects.h"
#include "device_shared.h"
#include "formats/bootrom_layout.h"
#include "nv_sim_support.h"
#include "nv_status.h"
#include "nvstore/bootrom_io.h"
#include "support/images.h"
#include "twboot_adapter.h"

namespace {

using nvtest::bytes;
using nvtest::seed;
using nvtest::sim_host;
using strings = std::vector<std::string>;

// One port's block inside an adapter-wide partition. Sixteen slots of 2048 bytes fill 32768 bytes,
// half of ADAPTER_PARTITION.
constexpr size_t SLOT = 2048;
constexpr size_t ADAPTER_PARTITION = 65536;

// Closes every handle of the run and forgets what it read, as the end of a
// program's run does.
void forget_handles() {
    // Releases only when the current objects hold a store, so it can run even when nothing was
    // opened.
    if (C().store)
        nv_memory_release(ST());
}

// Looks up a port by interface name. A missing port fails the test but still returns nullptr to
// the caller.
twu_device* port(const char* name) {
    twu_device* dev = get_device_by_ifname(C(), name);
    EXPECT_NE(dev, nullptr) << name;
    return dev;
}

// The probe as twboot sees it: its status, whether the partition holds data
// and, when asked for, the other port that reaches it.
int probe(const char* name, int* bootrom, twu_device** alt) {
    // The third argument tells bootrom_probe whether to look for another port. alt is written only
    // when the caller passes a place for it.
    const nv_probe_answer answer = bootrom_probe(ST(), port(name), alt != nullptr);
    *bootrom = answer.bootrom;
    if (alt != nullptr)
        *alt = answer.alt;
    return probe_status(answer);
}

// A block whose one option holds `marker`, so each slot can be told apart.
bytes marked_block(uint8_t marker) {
    // make_block yields a 4096-byte block (the CEDAR read below compares 4096 bytes with it), so
    // only its first SLOT bytes fit in a slot.
    return twtest::make_block({{0x05, {marker, marker}}});
}

// Slot i holds marked_block(i); the half of the partition that is not ours holds 0x5A.
bytes marked_adapter_partition() {
    // Filling with 0x5A first leaves the upper 32768 bytes recognisable after the 16 slots are
    // copied in.
    bytes partition(ADAPTER_PARTITION, 0x5A);
    for (size_t slot = 0; slot < 16; slot++) {
        const bytes block = marked_block(static_cast<uint8_t>(slot));
        std::copy(block.begin(), block.begin() + SLOT, partition.begin() + slot * SLOT);
    }
    return partition;
}

// Slot 2, for example, is bytes 4096 to 6143.
bytes slot_of(const bytes& partition, size_t slot) {
    return bytes(partition.begin() + slot * SLOT, partition.begin() + (slot + 1) * SLOT);
}

// Every test runs against its own twsim; the port records come from the
// program's one enumeration, which stays valid because every twsim serves the
// same host.
class EepromTest : public testing::Test {
  protected:
    // Handles are released after every test, so the next twsim starts with an empty cache.
    void TearDown() override { forget_handles(); }

    void start(const std::string& faults_json = "", const std::vector<seed>& seeds = {}) {
        host_.reset(); // the old host disconnects the transport as it goes
        host_ = std::make_unique<sim_host>(faults_json, seeds);
        // Enumerate now (the first test only), so that the request log of a test
        // step holds partition calls alone.
        twu_device* devs = nullptr;
        ASSERT_GT(get_devices(C(), &devs), 0);
        // mark starts the log that call_names and calls return, so the enumeration calls above are
        // left out of it.
        host_->mark();
    }
    sim_host& host() { return *host_; }

  private:
    std::unique_ptr<sim_host> host_;
};

TEST_F(EepromTest, CedarBlockIsTheWholePartitionOfThePort) {
    const bytes block = marked_block(7);
    // On cedar0 each port has its own partition, named after the port index, and a read takes all
    // of it.
    start("", {{"cedar0", "bootrom-cfg-port1", block}});
    bytes buf(4096, 0xEE);
    EXPECT_EQ(read_status(
                  bootrom_read(ST(), port("eth1"), buf.data(), buf.size(), 0, NV_PART_BOOTROM_CFG)),
              4096);
    EXPECT_EQ(buf, block);
    // One open and one read of 4096 bytes from offset 0, with no other port tried.
    EXPECT_EQ(host().call_names(), (strings{"NVOpen eth1", "NVRead"}));
    EXPECT_EQ(host().calls()[1].param("Length"), "4096");
    EXPECT_EQ(host().calls()[1].param("Offset"), "0");
}

TEST_F(EepromTest, DamsonSlotIsReadThroughThePortThatReachesThePartition) {
    start("", {{"damsonA", "bootrom-cfg", marked_adapter_partition()}});
    bytes buf(4096, 0xEE);
    // eth4 is served slot 2 of damsonA's partition. The call returns only the slot's 2048 bytes
    // and zero-fills the rest of the 4096-byte buffer.
    EXPECT_EQ(read_status(
                  bootrom_read(ST(), port("eth4"), buf.data(), buf.size(), 0, NV_PART_BOOTROM_CFG)),
              2048);
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + SLOT), slot_of(marked_adapter_partition(), 2));
    EXPECT_EQ(bytes(buf.begin() + SLOT, buf.end()), bytes(4096 - SLOT, 0)) << "the rest is zeroed";
    // The whole partition is read once: a slot is only ever written back
    // inside it, so the other slots must be known as they were read.
    EXPECT_EQ(host().call_names(), (strings{"NVOpen eth4", "NVOpen eth2", "NVRead"}));
    EXPECT_EQ(host().calls()[2].param("Offset"), "0");
    EXPECT_EQ(host().calls()[2].param("Length"), "65536");

    host().mark();
    bytes whole(ADAPTER_PARTITION);
    // EXPROM_WHOLE_PARTITION asks for all 65536 bytes. They come from the copy kept by the earlier
    // read, with no call to twsim.
    EXPECT_EQ(read_status(bootrom_read(ST(), port("eth4"), whole.data(), whole.size(),
                                       EXPROM_WHOLE_PARTITION, NV_PART_BOOTROM_CFG)),
              65536);
    EXPECT_EQ(whole, marked_adapter_partition());
    EXPECT_TRUE(host().calls().empty()) << "the partition is already known";
}

// One handle per adapter-wide partition, whichever port asks; a partition the
// provider says does not exist is not asked for again, any other failure is.
TEST_F(EepromTest, HandlesArePerPartitionAndMissingOnesRemembered) {
    // Only eth1's open is refused, with the value 1; every other port opens normally.
    start(nvtest::faults(
        {R"({"method": "NVOpen", "when": {"Device": "eth1"}, "kind": "return", "value": "1"})"}));
    bytes buf(SLOT);
    ASSERT_EQ(read_status(
                  bootrom_read(ST(), port("eth2"), buf.data(), buf.size(), 0, NV_PART_BOOTROM_CFG)),
              2048);
    // eth2 opens the adapter partition itself, so no other port is tried.
    EXPECT_EQ(host().call_names(), (strings{"NVOpen eth2", "NVRead"}));
    host().mark();
    ASSERT_EQ(read_status(
                  bootrom_read(ST(), port("eth2"), buf.data(), buf.size(), 0, NV_PART_BOOTROM_CFG)),
              2048);
    ASSERT_EQ(read_status(
                  bootrom_read(ST(), port("eth3"), buf.data(), buf.size(), 0, NV_PART_BOOTROM_CFG)),
              2048);
    EXPECT_TRUE(host().calls().empty()) << "the adapter's partition is open and known";

    // A refused open is not remembered: each attempt opens again and gets -EIO.
    for (int attempt = 0; attempt < 2; attempt++) {
        host().mark();
        EXPECT_EQ(read_status(bootrom_read(ST(), port("eth1"), buf.data(), buf.size(), 0,
                                           NV_PART_BOOTROM_CFG)),
                  -EIO);
        EXPECT_EQ(host().call_names(), strings{"NVOpen eth1"}) << "a refused open is asked again";
    }

    host().mark();
    // eth9 tries its own port, then eth8 and eth10, before reporting -ENOENT. Asking a second time
    // is answered from memory.
    EXPECT_EQ(read_status(
                  bootrom_read(ST(), port("eth9"), buf.data(), buf.size(), 0, NV_PART_BOOTROM_CFG)),
              -ENOENT);
    EXPECT_EQ(host().call_names(), (strings{"NVOpen eth9", "NVOpen eth8", "NVOpen eth10"}));
    host().mark();
    EXPECT_EQ(read_status(
                  bootrom_read(ST(), port("eth9"), buf.data(), buf.size(), 0, NV_PART_BOOTROM_CFG)),
              -ENOENT);
    EXPECT_TRUE(host().calls().empty()) << "no port of the adapter has the partition";

    host().mark();
    // Of all the opens above, only eth2's succeeded.
    forget_handles();
    EXPECT_EQ(host().call_names(), strings{"NVClose"}) << "the one handle that opened";
}

TEST_F(EepromTest, OnlyTheBootRomKindsAreServed) {
    start();
    bytes buf(SLOT);
    // The dynamic kind is refused outright. The defaults kind is refused for eth2 and eth0 before
    // any twsim call, yet eth13 is served a 2048-byte slot of it through an NVRead.
    EXPECT_EQ(read_status(
                  bootrom_read(ST(), port("eth2"), buf.data(), buf.size(), 0, NV_PART_DYNAMIC_CFG)),
              -EINVAL);
    EXPECT_EQ(read_status(bootrom_read(ST(), port("eth2"), buf.data(), buf.size(), 0,
                                       NV_PART_BOOTROM_CFG_DEFAULTS)),
              -EINVAL);
    EXPECT_EQ(read_status(bootrom_read(ST(), port("eth0"), buf.data(), buf.size(), 0,
                                       NV_PART_BOOTROM_CFG_DEFAULTS)),
              -EINVAL);
    EXPECT_TRUE(host().calls().empty());
    EXPECT_EQ(read_status(bootrom_read(ST(), port("eth13"), buf.data(), buf.size(), 0,
                                       NV_PART_BOOTROM_CFG_DEFAULTS)),
              2048);
    EXPECT_EQ(host().calls().back().method, "NVRead");
}

TEST_F(EepromTest, SlotWriteChangesOnlyThatSlot) {
    start("", {{"damsonA", "bootrom-cfg", marked_adapter_partition()}});
    const bytes block = marked_block(0xC3);
    // eth3 writes slot 1, so only bytes 2048 to 4095 of the partition change and the 0x5A half
    // stays as it was.
    ASSERT_EQ(negative_status(bootrom_write(ST(), port("eth3"), block.data(), block.size(), 0)), 0);
    bytes expected = marked_adapter_partition();
    std::copy(block.begin(), block.begin() + SLOT, expected.begin() + SLOT);
    EXPECT_EQ(host().partition("damsonA", "bootrom-cfg"), expected);
    // Read, read again just before the write to see that nothing changed it,
    // written whole, read back.
    EXPECT_EQ(host().call_names(),
              (strings{"NVOpen eth3", "NVOpen eth2", "NVRead", "NVRead", "NVWriteAll", "NVRead"}));
    const std::vector<twtest::twsim_call> calls = host().calls();
    // The write replaces the whole partition with FullErase set, which is why every other slot
    // must already be known.
    EXPECT_EQ(calls[4].param("FullErase"), "true");
    for (size_t read : {2, 3, 5})
        EXPECT_EQ(calls[read].param("Length"), "65536");
}

TEST_F(EepromTest, WholePartitionWrite) {
    start();
    bytes partition = marked_adapter_partition();
    // A whole-partition write through eth13 lands in damson2's partition.
    ASSERT_EQ(negative_status(bootrom_write(ST(), port("eth13"), partition.data(), partition.size(),
                                            EXPROM_WHOLE_PARTITION)),
              0);
    EXPECT_EQ(host().partition("damson2", "bootrom-cfg"), partition);
    EXPECT_EQ(host().call_names(), (strings{"NVOpen eth13", "NVWriteAll", "NVRead"}))
        << "a partition the run has not read is only read back";

    const bytes block = marked_block(9);
    // A slot-mode write on cedar0 replaces the port's whole partition with the block.
    ASSERT_EQ(negative_status(bootrom_write(ST(), port("eth0"), block.data(), block.size(), 0)), 0);
    EXPECT_EQ(host().partition("cedar0", "bootrom-cfg-port0"), block)
        << "CEDAR: the block is the partition";
}

TEST_F(EepromTest, SlotWriteSendsNothingUnlessThePartitionWasFullyRead) {
    struct fault_case {
        const char* what;
        std::string rule;
        int expected;
    };
    // An NVRead returning 6 maps to -ENOENT and returning 1 maps to -EIO, as in the probe.
    // Damaged, truncated or missing data all give -EIO.
    const fault_case cases[] = {
        {"read refused", nvtest::return_fault("NVRead", "1"), -EIO},
        {"partition gone", nvtest::return_fault("NVRead", "6"), -ENOENT},
        {"data damaged", R"({"method": "NVRead", "kind": "corrupt-data", "mode": "bad-symbol"})",
         -EIO},
        {"short read", R"({"method": "NVRead", "kind": "corrupt-data", "mode": "truncate"})", -EIO},
        {"data missing", R"({"method": "NVRead", "kind": "missing-out", "param": "Data"})", -EIO},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        start(nvtest::faults({c.rule}));
        const bytes before = host().partition("damsonA", "bootrom-cfg");
        const bytes block = marked_block(1);
        EXPECT_EQ(negative_status(bootrom_write(ST(), port("eth2"), block.data(), block.size(), 0)),
                  c.expected);
        EXPECT_EQ(host().count("NVWriteAll"), 0u);
        EXPECT_EQ(host().partition("damsonA", "bootrom-cfg"), before);
        // TearDown runs once per test, so each case releases its handles and cached partition
        // before the next start.
        forget_handles();
    }
}

TEST_F(EepromTest, FailedTransfersAreNeverSuccess) {
    // Every NVWriteAll returns 1 and every NVRead fails with a CIM error, so both writes and the
    // read must fail.
    start(nvtest::faults(
        {nvtest::return_fault("NVWriteAll", "1"), R"({"method": "NVRead", "kind": "cim-error"})"}));
    bytes block = marked_block(1);
    EXPECT_EQ(negative_status(bootrom_write(ST(), port("eth0"), block.data(), block.size(), 0)),
              -EIO);
    EXPECT_EQ(negative_status(bootrom_write(ST(), port("eth0"), block.data(), block.size(),
                                            EXPROM_WHOLE_PARTITION)),
              -EIO);
    bytes buf(4096);
    EXPECT_EQ(read_status(
                  bootrom_read(ST(), port("eth0"), buf.data(), buf.size(), 0, NV_PART_BOOTROM_CFG)),
              -EIO)
        << "a failed read is not an empty one";
    // A partition that does not open: -1, and nothing is read or written.
    host().mark();
    EXPECT_EQ(negative_status(bootrom_write(ST(), port("eth8"), block.data(), block.size(), 0)),
              -1);
    // Once the open fails, no read and no write is sent.
    EXPECT_EQ(host().count("NVRead") + host().count("NVWriteAll"), 0u);
}

TEST_F(EepromTest, SlotBeyondTheLayoutIsRefused) {
    start();
    // A copy of eth2 with port_index 16 points past slots 0 to 15, so both read and write refuse
    // it with -EINVAL before any call.
    twu_device odd = *port("eth2");
    odd.port_index = 16;
    bytes buf(SLOT);
    EXPECT_EQ(read_status(bootrom_read(ST(), &odd, buf.data(), buf.size(), 0, NV_PART_BOOTROM_CFG)),
              -EINVAL);
    EXPECT_EQ(negative_status(bootrom_write(ST(), &odd, buf.data(), buf.size(), 0)), -EINVAL);
    // A 100-byte block is shorter than a slot, so a slot write refuses it as well.
    bytes short_block(100);
    EXPECT_EQ(negative_status(
                  bootrom_write(ST(), port("eth2"), short_block.data(), short_block.size(), 0)),
              -EINVAL);
    EXPECT_EQ(host().count("NVWriteAll"), 0u);
}

// --- Loading a block --------------------------------------------------------------------

struct load_result {
    int rc;
    // The settings length that nvo_load reports; the DHCP-style tests below check it for 2, 5 and
    // -1.
    int dhcp_len;
    bytes buf;
    std::string out;
    std::string err;
};

load_result load(const char* name, nvo_load_flags flags = {}) {
    load_result r;
    // Pre-filling buf with 0xEE and dhcp_len with 12345 shows whether nvo_load wrote them.
    r.buf.assign(4096, 0xEE);
    r.dhcp_len = 12345;
    // Both streams are captured so that tests can compare the exact messages.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.rc = nvo_load(C(), port(name), r.buf.data(), r.buf.size(), &r.dhcp_len, NV_PART_BOOTROM_CFG,
                    flags);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

TEST_F(EepromTest, LoadsAnEmptyBlockUnchanged) {
    start();
    const load_result r = load("eth0", {.verbose = 2});
    EXPECT_EQ(r.rc, 4096);
    // An empty block's settings take 2 bytes.
    EXPECT_EQ(r.dhcp_len, 2);
    EXPECT_EQ(r.buf, twtest::make_empty_block());
    EXPECT_EQ(r.out, "twboot: Input image size is 4096\ntwboot: Checksum verified\n"
                     "twboot: Settings occupy 2\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(EepromTest, PaddingWithoutEndTagGetsOne) {
    bytes block(4096, 0);
    // Byte 0 is the checksum; bytes 1 to 3 hold option 0x03 with length 1 and value 0xAA. Byte 4
    // onward is zero padding with no end tag.
    block[1] = 0x03;
    block[2] = 0x01;
    block[3] = 0xAA;
    // 0x03 + 0x01 + 0xAA = 0xAE, so byte 0 is 0x52 and the whole block sums to zero modulo 256.
    block[0] = static_cast<uint8_t>(-(0x03 + 0x01 + 0xAA));
    start("", {{"cedar0", "bootrom-cfg-port0", block}});
    const load_result r = load("eth0");
    EXPECT_EQ(r.rc, 4096);
    EXPECT_EQ(r.dhcp_len, 5);
    bytes expected = block;
    // Loading writes the end tag 0xFF at byte 4 and lowers byte 0 by 0xFF, turning 0x52 into 0x53,
    // so the sum stays zero: 0x53 + 0xAE + 0xFF = 0x200. A dhcp_len of 5 reaches through byte 4.
    expected[4] = 0xFF;
    expected[0] = static_cast<uint8_t>(block[0] - 0xFF);
    EXPECT_EQ(r.buf, expected);
    EXPECT_EQ(count_checksum(r.buf.data(), 4096), 0);
}

TEST_F(EepromTest, OptionsRunningToTheEndHaveNoLength) {
    bytes block(4096, 0x11); // one option after another up to the last byte
    unsigned sum = 0;
    // 4095 bytes of 0x11 sum to 0xEF modulo 256, so byte 0 becomes 0x11 too and the whole block is
    // 0x11. With no end tag, dhcp_len is -1 and no tag is added.
    for (size_t i = 1; i < block.size(); i++)
        sum += block[i];
    block[0] = static_cast<uint8_t>(-sum);
    start("", {{"cedar0", "bootrom-cfg-port0", block}});
    const load_result r = load("eth0");
    EXPECT_EQ(r.rc, 4096);
    EXPECT_EQ(r.dhcp_len, -1);
    EXPECT_EQ(r.buf, block);
}

TEST_F(EepromTest, BadChecksumIsRefusedQuietlyUnderClear) {
    bytes block = twtest::make_empty_block();
    // Changing one byte after the checksum was set breaks it, so the load fails with -EINVAL. The
    // clear flag gives the same result but prints nothing.
    block[100] = 1;
    start("", {{"cedar0", "bootrom-cfg-port0", block}});
    load_result r = load("eth0");
    EXPECT_EQ(r.rc, -EINVAL);
    EXPECT_EQ(r.err, "Incorrect Expansion ROM config checksum\n");
    r = load("eth0", {.clear = true});
    EXPECT_EQ(r.rc, -EINVAL);
    EXPECT_EQ(r.err, "");
}

TEST_F(EepromTest, FailedReadIsReportedNotLoaded) {
    start(nvtest::faults({nvtest::return_fault("NVRead", "6")}));
    const load_result r = load("eth1");
    EXPECT_EQ(r.rc, -ENOENT);
    EXPECT_EQ(r.err, "Failed to read Expansion ROM config for adapter eth1\n");
    // On a failed read the buffer is zeroed rather than left at 0xEE.
    EXPECT_EQ(r.buf, bytes(4096, 0));
}

// A block or partition that arrives in part is not loaded: written back, its
// missing bytes would replace what the adapter holds.
TEST_F(EepromTest, ShortReadIsAFailedRead) {
    struct short_case {
        const char* port;
        int flags;
    };
    // A cedar slot, a damson slot and a whole damson partition must each return -EIO when NVRead's
    // data is truncated.
    const short_case cases[] = {{"eth0", 0}, {"eth2", 0}, {"eth2", EXPROM_WHOLE_PARTITION}};
    for (const short_case& c : cases) {
        SCOPED_TRACE(std::string(c.port) + (c.flags != 0 ? " whole partition" : " slot"));
        start(nvtest::faults(
            {R"({"method": "NVRead", "kind": "corrupt-data", "mode": "truncate"})"}));
        bytes buf(c.flags != 0 ? 65536 : 4096);
        EXPECT_EQ(read_status(bootrom_read(ST(), port(c.port), buf.data(), buf.size(), c.flags,
                                           NV_PART_BOOTROM_CFG)),
                  -EIO);
        forget_handles();
    }
    start(nvtest::faults({R"({"method": "NVRead", "kind": "corrupt-data", "mode": "truncate"})"}));
    const load_result r = load("eth0");
    EXPECT_EQ(r.rc, -EIO);
    EXPECT_EQ(r.err, "Failed to read Expansion ROM config for adapter eth0\n");
}

// --- The port probe ----------------------------------------------------------------------

struct probe_case {
    // want_alt says whether the probe gets a place for alt. expected is its status, bootrom and
    // alt are its answer, and calls is the exact log.
    const char* what;
    std::string faults;
    const char* port;
    bool want_alt;
    int expected;
    int bootrom;
    const char* alt;
    strings calls;
};

TEST_F(EepromTest, ProbeTellsOwnSharedAndMissingPartitions) {
    // NVOpen calls with a Type of "4" return 6, the value this file's tests treat as a missing
    // partition.
    const std::string no_bootrom_partitions = nvtest::faults(
        {R"({"method": "NVOpen", "when": {"Type": "4"}, "kind": "return", "value": "6"})"});
    const std::string opens_refused = nvtest::faults({nvtest::return_fault("NVOpen", "1")});
    // Own partitions, and the adapter's partition reached through this port, answer 0 with data. A
    // partition reached only through another port gives -EOPNOTSUPP with that port as alt, or
    // -ENOENT after one open when no alt is asked for. When no port opens it, a physical port gets
    // -ENOENT and virtual function eth14 gets -EOPNOTSUPP. Refused opens give -EIO.
    const probe_case cases[] = {
        {"own partition", "", "eth0", true, 0, 1, nullptr, {"NVOpen eth0", "NVRead"}},
        {"adapter's partition through this port",
         "",
         "eth2",
         true,
         0,
         1,
         nullptr,
         {"NVOpen eth2", "NVRead"}},
        {"adapter's partition through another port",
         "",
         "eth3",
         true,
         -EOPNOTSUPP,
         1,
         "eth2",
         {"NVOpen eth3", "NVOpen eth2", "NVRead"}},
        {"no place for another port", "", "eth3", false, -ENOENT, 0, nullptr, {"NVOpen eth3"}},
        {"virtual function",
         "",
         "eth14",
         true,
         -EOPNOTSUPP,
         1,
         "eth12",
         {"NVOpen eth14", "NVOpen eth12", "NVRead"}},
        {"no port opens it",
         "",
         "eth9",
         true,
         -ENOENT,
         0,
         nullptr,
         {"NVOpen eth9", "NVOpen eth8", "NVOpen eth10"}},
        {"no port opens it, virtual function",
         no_bootrom_partitions,
         "eth14",
         true,
         -EOPNOTSUPP,
         0,
         nullptr,
         {"NVOpen eth14", "NVOpen eth12", "NVOpen eth13"}},
        {"no port opens it, physical port",
         no_bootrom_partitions,
         "eth12",
         true,
         -ENOENT,
         0,
         nullptr,
         {"NVOpen eth12", "NVOpen eth13", "NVOpen eth14"}},
        {"opens refused",
         opens_refused,
         "eth12",
         true,
         -EIO,
         0,
         nullptr,
         {"NVOpen eth12", "NVOpen eth13", "NVOpen eth14"}},
    };
    for (const probe_case& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.faults);
        // The sentinels, bootrom at -1 and alt pointing at eth1, show that the probe overwrites
        // both, setting alt to nullptr where expected.
        int bootrom = -1;
        twu_device* alt = port("eth1");
        EXPECT_EQ(probe(c.port, &bootrom, c.want_alt ? &alt : nullptr), c.expected);
        EXPECT_EQ(bootrom, c.bootrom);
        if (c.want_alt) {
            EXPECT_EQ(alt, c.alt ? port(c.alt) : nullptr);
        }
        EXPECT_EQ(host().call_names(), c.calls);
        // The same question again is answered from the run's memory, when the
        // answer cannot change.
        if (c.expected != -EIO) {
            host().mark();
            int again = -1;
            twu_device* alt_again = nullptr;
            EXPECT_EQ(probe(c.port, &again, c.want_alt ? &alt_again : nullptr), c.expected);
            EXPECT_EQ(again, c.bootrom);
            EXPECT_TRUE(host().calls().empty());
        }
        forget_handles();
    }
}

TEST_F(EepromTest, ProbeFallsBackToTheBlockReadWhenThePeekFails) {
    // The whole-partition read and the peek at its first bytes fail; the block
    // read and everything after it succeed.
    start(nvtest::faults({R"({"method": "NVRead", "call": 1, "kind": "return", "value": "1"})",
                          R"({"method": "NVRead", "call": 2, "kind": "return", "value": "1"})"}));
    // calls[2] is the 4-byte peek. The third read succeeds and the data is found.
    int bootrom = -1;
    EXPECT_EQ(probe("eth0", &bootrom, nullptr), 0);
    EXPECT_EQ(bootrom, 1);
    EXPECT_EQ(host().call_names(), (strings{"NVOpen eth0", "NVRead", "NVRead", "NVRead"}));
    EXPECT_EQ(host().calls()[2].param("Length"), "4");
}

TEST_F(EepromTest, ProbeOfAPartitionShorterThanItsLayoutStillSeesData) {
    start(nvtest::faults(
        {R"({"method": "NVRead", "call": 1, "kind": "corrupt-data", "mode": "truncate"})"}));
    // After the truncated whole-partition read, one more read is enough to see the data.
    int bootrom = -1;
    EXPECT_EQ(probe("eth0", &bootrom, nullptr), 0);
    EXPECT_EQ(bootrom, 1);
    EXPECT_EQ(host().call_names(), (strings{"NVOpen eth0", "NVRead", "NVRead"}));
}

} // namespace
