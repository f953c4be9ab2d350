// The transport end to end against twsim, the simulated adapter host, over
// HTTP and HTTPS: enumeration, whole-partition round trips, the exact calls
// made, and every injected fault ending in its failure result and message.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "cimxml/cim_client.h"
#include "current_objects.h"
#include "frontend/console_messages.h"
#include "nvapi/cim_nv.h"
#include "support/twsim_runner.h"

namespace {

// Owns one simulator run and the process-wide API set up against it. The simulator is built in the
// initialiser list, so its URL and credentials exist before the init call in the body. devs and
// count stay nullptr and -1 until enumerate(), so port() finds nothing before then: its loop never
// runs while count is -1. The destructor finalises the API and frees the list on every way out of
// a test, ASSERT failures included, so the next test starts from a finalised API.
struct connected {
    twtest::twsim_process sim;
    twu_device* devs = nullptr;
    int count = -1;

    // A non-null password replaces only the simulator's password, keeping its URL and user, so a
    // test can fail authentication alone.
    explicit connected(twtest::twsim_config config, const char* password = nullptr)
        : sim(std::move(config)) {
        twutils_cim_api_init(C(), "tarnwick/cimv2", sim.url().c_str(), sim.user().c_str(),
                             password ? password : sim.password().c_str());
    }
    ~connected() {
        twutils_cim_api_fini(C());
        cim_free_twu_devices(devs);
    }
    // count takes whatever the call returns, -1 included, so port() after a failed enumeration
    // still finds nothing.
    int enumerate() { return count = cim_get_twu_devices(S(), &devs); }
    // Exact, case-sensitive search in list order that returns the first match. It returns a
    // pointer into the list itself, so callers can compare it by identity with the pointers the
    // library hands back.
    twu_device* port(const char* name) {
        for (int i = 0; i < count; i++)
            if (std::string(devs[i].netif_name) == name)
                return &devs[i];
        return nullptr;
    }
};

// Overwritten by every quietly() call, so a test must read it before its next quietly().
std::string captured_err;

// Runs the operation with both standard streams captured, throws the standard output away and
// keeps the standard error in captured_err. The operation's value is returned unchanged, so the
// operation must return one; a void lambda would not compile here.
template <typename F> auto quietly(F&& operation) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto result = operation();
    testing::internal::GetCapturedStdout();
    captured_err = testing::internal::GetCapturedStderr();
    return result;
}

// The bool parameter is the simulator's https setting: false runs over HTTP, true over HTTPS.
class Twsim : public testing::TestWithParam<bool> {};

// The masters table pairs each of the seven ports with the first port of its adapter, which gives
// three adapters of two, two and three ports.
TEST_P(Twsim, EnumeratesOnceAndGroupsByAdapter) {
    connected c({.https = GetParam()});
    ASSERT_EQ(c.enumerate(), 7);
    const char* masters[][2] = {{"eth0", "eth0"}, {"eth1", "eth0"}, {"eth2", "eth2"},
                                {"eth3", "eth2"}, {"eth4", "eth4"}, {"eth5", "eth4"},
                                {"eth6", "eth4"}};
    for (const auto& m : masters) {
        twu_device* port = c.port(m[0]);
        ASSERT_NE(port, nullptr) << m[0];
        EXPECT_STREQ(port->master_port->netif_name, m[1]);
    }
    EXPECT_EQ(c.port("eth4")->ports_count, 3);
    EXPECT_STREQ(c.port("eth0")->mac_addr, "02-1D-5A-09-00-10");
    // Only the low 16 bits of the device id are compared.
    EXPECT_EQ(c.port("eth0")->pci_device_id & 0xFFFF, 0x0903u);
    EXPECT_TRUE(has_factory_defaults(c.port("eth5")));
    EXPECT_FALSE(has_factory_defaults(c.port("eth3")));
    // The result is ignored on purpose. The call comes after enumeration so that the two counts
    // below show it reused the enumerated list and sent no second EnumerateInstances or
    // GetTWUDevices.
    nv_exists_result(S(), c.port("eth0"), NV_PART_DYNAMIC_CFG, 0, nullptr);
    EXPECT_EQ(c.sim.count("EnumerateInstances"), 1u);
    EXPECT_EQ(c.sim.count("GetTWUDevices"), 1u);
}

// Reads the whole partition, overwrites its last 16 bytes, writes it all back with a full erase,
// and then checks the new bytes three ways: a second whole read, a 4-byte read at offset 0, and
// the simulator's own stored copy.
TEST_P(Twsim, WholePartitionRoundTrip) {
    connected c({.https = GetParam()});
    ASSERT_EQ(c.enumerate(), 7);
    nv_context* ctx = nv_open_result(S(), c.port("eth4"), NV_PART_DYNAMIC_CFG, 0).value;
    ASSERT_NE(ctx, nullptr);
    size_t size = nv_part_size_result(S(), ctx).value;
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> image(size);
    ASSERT_EQ(nv_read_all_result(S(), ctx, image.data()), nv_outcome::ok);
    std::vector<uint8_t> changed = image;
    // Each of the last 16 bytes takes its own index cut to 8 bits. For a 4096-byte partition,
    // bytes 4080 to 4095 become 0xF0 to 0xFF.
    for (size_t i = size - 16; i < size; i++)
        changed[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(
        nv_write_all_result(S(), ctx, changed.data(), static_cast<uint32_t>(size), true, nullptr),
        nv_outcome::ok);
    std::vector<uint8_t> back(size);
    ASSERT_EQ(nv_read_all_result(S(), ctx, back.data()), nv_outcome::ok);
    EXPECT_EQ(back, changed);
    uint8_t head[4];
    // The 4-byte read at offset 0 returns the count it read, and its bytes must match the start of
    // what was written.
    EXPECT_EQ(nv_read_result(S(), ctx, head, sizeof head, 0).value, 4u);
    EXPECT_EQ(memcmp(head, changed.data(), 4), 0);
    nv_close(S(), ctx);
    // Checks the host-side copy under the adapter and partition ids the simulator uses for eth4,
    // not just what the client reads back.
    EXPECT_EQ(c.sim.partition("damson2-0", "dynamic-cfg"), changed);

    // The exact sequence shows that each library call sent exactly one CIM method, with no
    // retries, repeated lookups or extra opens.
    std::vector<std::string> methods;
    for (const auto& call : c.sim.calls())
        methods.push_back(call.method);
    EXPECT_EQ(methods, (std::vector<std::string>{"EnumerateInstances", "GetTWUDevices", "NVOpen",
                                                 "NVPartSize", "NVReadAll", "NVWriteAll",
                                                 "NVReadAll", "NVRead", "NVClose"}));
    // Index 5 is NVWriteAll in the sequence checked just above.
    const twtest::twsim_call write = c.sim.calls().at(5);
    EXPECT_EQ(write.param("FullErase"), "true");
    // The encoded Data length is four characters for each started group of three bytes, plus two
    // when one byte is left over and one when two are. For size 4096: 1366 groups make 5464
    // characters, 4096 % 3 is 1, so 5466.
    EXPECT_EQ(write.param("Data")->size(), 4 * ((size + 2) / 3) + (size % 3 == 1   ? 2
                                                                   : size % 3 == 2 ? 1
                                                                                   : 0));
}

// Names each instance after its scheme, so the two runs show as http and https.
INSTANTIATE_TEST_SUITE_P(Schemes, Twsim, testing::Values(false, true), [](const auto& param_info) {
    return param_info.param ? "https" : "http";
});

// Authentication fails at the instance lookup. The run stops there, so GetTWUDevices never reaches
// the simulator.
TEST(TwsimTransport, WrongPasswordFailsTheEnumeration) {
    connected c({}, "not-the-password");
    EXPECT_EQ(quietly([&] { return c.enumerate(); }), -1);
    EXPECT_NE(captured_err.find("Failed to enumerate TW_NVAPI instances"), std::string::npos);
    EXPECT_EQ(c.sim.count("GetTWUDevices"), 0u);
}

// twboot accepts the self-signed certificate an adapter host commonly has; a
// program that asks for the certificate to be checked gets no answer from it.
TEST(TwsimTransport, CertificateCheckIsASettingTwbootLeavesOff) {
    // An HTTPS simulator serving its own self-signed certificate.
    twtest::twsim_process sim({.https = true});
    cim_settings checked;
    checked.verify_peer = true;
    checked.verify_host = true;
    checked.messages = console_messages(true);
    // Initialisation succeeds even with checking on, because no request is sent until enumeration.
    ASSERT_EQ(twutils_cim_api_init_with(C(), "tarnwick/cimv2", sim.url().c_str(),
                                        sim.user().c_str(), sim.password().c_str(), checked),
              0);
    twu_device* devs = nullptr;
    // The TLS handshake fails on the certificate. No request is completed, so the simulator
    // records no calls at all.
    EXPECT_EQ(quietly([&] { return cim_get_twu_devices(S(), &devs); }), -1);
    EXPECT_NE(captured_err.find("curl_easy_perform() failed: SSL peer certificate"),
              std::string::npos)
        << captured_err;
    EXPECT_EQ(sim.calls().size(), 0u);

    // Re-initialising the same client with the plain init, which uses default settings, then
    // enumerates all seven ports over the same certificate.
    ASSERT_EQ(twutils_cim_api_init(C(), "tarnwick/cimv2", sim.url().c_str(), sim.user().c_str(),
                                   sim.password().c_str()),
              0);
    EXPECT_EQ(cim_get_twu_devices(S(), &devs), 7);
    cim_free_twu_devices(devs);
    twutils_cim_api_fini(C());
}

// eth3 is asked for, but its adapter's boot ROM partition is held by eth2, the adapter's first
// port. The holder out-parameter comes back pointing at eth2's own record in the list.
TEST(TwsimTransport, ExistsNamesThePortHoldingTheAdaptersPartition) {
    connected c({});
    ASSERT_EQ(c.enumerate(), 7);
    twu_device* holder = nullptr;
    EXPECT_TRUE(nv_exists_result(S(), c.port("eth3"), NV_PART_BOOTROM_CFG, 0, &holder).value);
    EXPECT_EQ(holder, c.port("eth2"));
    // The exists check sends TryOtherDevs=true, which lets the host answer from another port of
    // the same adapter.
    EXPECT_EQ(c.sim.calls().back().param("TryOtherDevs"), "true");
}

// Sends the same command through the older request form on eth0 and the newer form on eth2, whose
// ports belong to different adapters. The flag starts at 9 so the test can see the call write 0
// into it.
TEST(TwsimTransport, McdiVersionThroughBothForms) {
    connected c({});
    kbx_ioctl req{};
    snprintf(req.if_name, sizeof req.if_name, "eth0");
    req.cmd = KBX_MCDI_REQUEST;
    req.u.mcdi.cmd = 0x01;
    int flag = 9;
    errno = 0;
    EXPECT_EQ(cim_mcdi_command(S(), &req, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(req.u.mcdi.rc, 0);
    // At least 8 bytes must come back; only the first two 16-bit little-endian fields are
    // compared.
    ASSERT_GE(req.u.mcdi.len, 8);
    EXPECT_EQ(req.u.mcdi.payload[0] | req.u.mcdi.payload[1] << 8, 4); // firmware 4.3.0.1002
    EXPECT_EQ(req.u.mcdi.payload[2] | req.u.mcdi.payload[3] << 8, 3);

    kbx_ioctl req2{};
    snprintf(req2.if_name, sizeof req2.if_name, "eth2");
    req2.cmd = KBX_MCDI_REQUEST2;
    req2.u.mcdi2.cmd = 0x01;
    // outlen gives the newer form the full payload room for its reply.
    req2.u.mcdi2.outlen = KBX_MCDI2_PAYLOAD_MAX;
    flag = 9;
    EXPECT_EQ(cim_mcdi_command(S(), &req2, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(req2.u.mcdi2.payload[0] | req2.u.mcdi2.payload[1] << 8, 6); // firmware 6.2.5.1000
}

// --- Injected faults -----------------------------------------------------------------------

// The steps of one run, in order; a fault stops the run at its step.
enum step { enumerate_step, open_step, size_step, read_all_step, read_step, write_step };

// faults is the JSON array text, which the test wraps into the simulator's fault document.
// fails_at is the step expected to fail; every earlier step must succeed.
struct fault_case {
    const char* name;
    std::string faults; // the "faults" array
    step fails_at;
    std::string message; // a line the failure reports; empty: it reports nothing
};

class Fault : public testing::TestWithParam<fault_case> {};

// Runs the steps in order up to the failing one and checks that it fails with the expected
// standard error. Steps after it are never run.
TEST_P(Fault, EndsInTheFailureResultWithItsMessage) {
    connected c({.faults_json = "{\"faults\": " + GetParam().faults + "}"});
    nv_context* ctx = nullptr;
    std::vector<uint8_t> image;
    size_t size = 0;
    // The array is indexed by step values, so its order must match the enum. The size step resizes
    // image to the reported size, so the whole read that follows has room. The write step writes
    // back the image read earlier, unchanged, with a full erase.
    const std::function<bool()> steps[] = {
        [&] { return c.enumerate() == 7; },
        [&] {
            return (ctx = nv_open_result(S(), c.port("eth0"), NV_PART_DYNAMIC_CFG, 0).value) !=
                   nullptr;
        },
        [&] {
            size = nv_part_size_result(S(), ctx).value;
            image.resize(size);
            return size > 0;
        },
        [&] { return nv_read_all_result(S(), ctx, image.data()) == nv_outcome::ok; },
        [&] {
            uint8_t head[8];
            return nv_read_result(S(), ctx, head, 4, 0).value == 4;
        },
        [&] {
            return nv_write_all_result(S(), ctx, image.data(), static_cast<uint32_t>(size), true,
                                       nullptr) == nv_outcome::ok;
        },
    };
    // On every step before the failing one, an earlier failure aborts with that step's standard
    // error.
    for (int s = 0; s <= GetParam().fails_at; s++) {
        bool ok = quietly([&] { return steps[s](); });
        if (s < GetParam().fails_at) {
            ASSERT_TRUE(ok) << "step " << s << ": " << captured_err;
            continue;
        }
        EXPECT_FALSE(ok);
        // Source line numbers in messages are replaced with N, so the expected text does not
        // depend on where in cim_nv.cpp the message comes from.
        std::string err = std::regex_replace(captured_err, std::regex("Line [0-9]+:"), "Line N:");
        // An empty expected message means the standard error must be empty, not just missing some
        // line. For example, the cases where the host returns 6 print nothing.
        if (GetParam().message.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
    }
    // ctx is still nullptr when the run stopped at enumeration or open.
    nv_close(S(), ctx);
}

// Some cases omit fields, such as size_cim_error's code and description; the expected text then
// holds the simulator's own default description.
INSTANTIATE_TEST_SUITE_P(
    Injected, Fault,
    testing::Values(
        fault_case{
            "lookup_error",
            R"([{"method": "EnumerateInstances", "kind": "cim-error", "code": 4, "description": "broken"}])",
            enumerate_step, "File cim_nv.cpp, Line N: CIM ERROR: code='4', description='broken'\n"},
        fault_case{"devices_missing",
                   R"([{"method": "GetTWUDevices", "kind": "missing-out", "param": "Devices"}])",
                   enumerate_step, "Failed to get devices info\n"},
        fault_case{"devices_not_found",
                   R"([{"method": "GetTWUDevices", "kind": "return", "value": 6}])", enumerate_step,
                   ""},
        fault_case{"open_not_found", R"([{"method": "NVOpen", "kind": "return", "value": 6}])",
                   open_step, ""},
        fault_case{"open_refused", R"([{"method": "NVOpen", "kind": "return", "value": 1}])",
                   open_step,
                   "File cim_nv.cpp, Line N: Extrinsic method returned '1'\nFile cim_nv.cpp, Line "
                   "N: NVOpen() failed\n"},
        fault_case{"open_without_handle",
                   R"([{"method": "NVOpen", "kind": "missing-out", "param": "NVContext"}])",
                   open_step, "NVOpen() haven't returned a partition handle\n"},
        fault_case{"size_cim_error", R"([{"method": "NVPartSize", "kind": "cim-error"}])",
                   size_step,
                   "description='injected fault'\nFile cim_nv.cpp, Line N: NVPartSize() failed\n"},
        fault_case{"size_missing",
                   R"([{"method": "NVPartSize", "kind": "missing-out", "param": "PartSize"}])",
                   size_step, "NVPartSize() haven't returned a partition size\n"},
        fault_case{"read_all_not_xml", R"([{"method": "NVReadAll", "kind": "not-xml"}])",
                   read_all_step, "Failed to parse CIM server response XML\n"},
        fault_case{"read_all_html", R"([{"method": "NVReadAll", "kind": "html", "status": 500}])",
                   read_all_step, "Response have wrong root element html\n"},
        fault_case{"read_all_closed", R"([{"method": "NVReadAll", "kind": "close"}])",
                   read_all_step, "curl_easy_perform() failed: "},
        fault_case{"read_all_bad_symbol",
                   R"([{"method": "NVReadAll", "kind": "corrupt-data", "mode": "bad-symbol"}])",
                   read_all_step, "Failed to decode data returned by NVReadAll()\n"},
        fault_case{"read_all_bad_length",
                   R"([{"method": "NVReadAll", "kind": "corrupt-data", "mode": "bad-length"}])",
                   read_all_step, "Failed to compute size of data returned by NVReadAll()\n"},
        fault_case{"read_all_extra",
                   R"([{"method": "NVReadAll", "kind": "corrupt-data", "mode": "extra"}])",
                   read_all_step, "Too much data returned by NVReadAll()\n"},
        fault_case{"read_all_missing",
                   R"([{"method": "NVReadAll", "kind": "missing-out", "param": "Data"}])",
                   read_all_step, "NVReadAll() haven't returned any data\n"},
        fault_case{"read_extra",
                   R"([{"method": "NVRead", "kind": "corrupt-data", "mode": "extra"}])", read_step,
                   "Too much data returned by NVRead()\n"},
        fault_case{"write_not_found", R"([{"method": "NVWriteAll", "kind": "return", "value": 6}])",
                   write_step, ""},
        fault_case{"write_cim_error",
                   R"([{"method": "NVWriteAll", "kind": "cim-error", "code": 1}])", write_step,
                   "NVWriteAll() failed\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
