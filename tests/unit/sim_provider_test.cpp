// The TW_NVAPI provider's operations, called in-process.
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <random>

#include "base/utils.h"
#include "data_text.h"
#include "host.h"
#include "mcdi.h"
#include "provider.h"
#include "store.h"

namespace {

using namespace twsim;

// A test-side parameter written as name, value, type. call() reorders it into cim_param's name,
// type, value; a missing type sends none.
struct param {
    std::string name;
    std::string value;
    std::optional<std::string> type = std::nullopt;
};

class SimProvider : public ::testing::Test {
  protected:
    // Loads the default preset; its text is dereferenced unchecked, so the preset must exist.
    static host default_host() {
        std::string error;
        return *host_from_text(*preset_text("default"), error);
    }

    // Provider and store are each built from their own parse of the same preset, so their
    // partitions line up. gtest builds a fresh fixture for every test, so handles and partition
    // contents start anew each time.
    SimProvider() : prov_(default_host(), partition_store(default_host())) {}

    // Every call targets the one instance the provider accepts: namespace tarnwick/cimv2, class
    // TW_NVAPI, key Name=twsim.
    call_outcome call(const std::string& method, const std::vector<param>& params) {
        cim_request req;
        req.method = method;
        req.namespace_parts = {"tarnwick", "cimv2"};
        req.class_name = "TW_NVAPI";
        req.keys = {{"Name", "twsim"}};
        for (const auto& p : params)
            req.params.push_back({p.name, p.type, p.value});
        return prov_.call(req);
    }

    // The return value, with the out parameters in `out_`.
    std::string rv(const std::string& method, const std::vector<param>& params) {
        // A call that ends in anything other than a method result fails here with the provider's
        // description. out_ is replaced on every call, so out() sees only the latest one.
        const call_outcome o = call(method, params);
        EXPECT_EQ(o.k, call_outcome::kind::method) << o.error_description;
        out_ = o.out;
        return o.return_value;
    }

    // Returns the first output with exactly this name, compared with case.
    std::optional<std::string> out(const std::string& name) const {
        for (const auto& p : out_)
            if (p.name == name)
                return p.value;
        return std::nullopt;
    }

    // Decodes a text-encoded output such as Data; the output must be present and must decode.
    std::vector<uint8_t> out_bytes(const std::string& name) const {
        return *decode_data_text(*out(name));
    }

    // Opens a partition and expects "0"; the handle is the NVContext output, or empty text when
    // none came back.
    std::string open(const std::string& dev, int type, uint32_t subtype = 0) {
        EXPECT_EQ(rv("NVOpen", {{"Device", dev},
                                {"Type", std::to_string(type)},
                                {"Subtype", std::to_string(subtype)}}),
                  "0")
            << dev;
        return out("NVContext").value_or("");
    }

    provider prov_;
    std::vector<out_param> out_;
};

TEST_F(SimProvider, ExistsAnswersForThePortOrTheHoldingPort) {
    struct exists_case {
        const char* device;
        int type;
        uint32_t subtype;
        bool try_others;
        const char* rv;
        const char* exists;
        std::optional<std::string> correct;
    };
    // eth0 finds subtype 28 alone, but no port holds subtype 20. eth3 cannot answer for subtype 31
    // by itself; with TryOtherDevs the answer names eth2, and the virtual function eth6 is pointed
    // to eth4. CEDAR has no dynamic defaults, and an unknown device returns "6" with no Exists
    // output.
    const exists_case cases[] = {
        {"eth0", NV_TYPE_MCFW, 28, false, "0", "true", std::nullopt},
        {"eth0", NV_TYPE_MCFW, 20, true, "0", "false", std::nullopt},
        {"eth2", NV_TYPE_MCFW, 31, true, "0", "true", "eth2"},
        {"eth3", NV_TYPE_MCFW, 31, false, "0", "false", std::nullopt},
        {"eth3", NV_TYPE_MCFW, 31, true, "0", "true", "eth2"},
        {"eth6", NV_TYPE_DYNAMIC_CFG, 0, true, "0", "true", "eth4"},
        {"eth0", NV_TYPE_DYNAMIC_CFG_DEFAULTS, 0, true, "0", "false", std::nullopt},
        {"eth9", NV_TYPE_DYNAMIC_CFG, 0, true, "6", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<param> params{{"Device", c.device},
                                  {"Type", std::to_string(c.type)},
                                  {"Subtype", std::to_string(c.subtype)}};
        // TryOtherDevs is sent only in the cases that try, and then with an explicit boolean type.
        if (c.try_others)
            params.push_back({"TryOtherDevs", "true", "boolean"});
        SCOPED_TRACE(std::string(c.device) + " type " + std::to_string(c.type));
        EXPECT_EQ(rv("NVExists", params), c.rv);
        // A null in the table means the Exists output must be absent.
        EXPECT_EQ(out("Exists"), c.exists ? std::optional<std::string>(c.exists) : std::nullopt);
        EXPECT_EQ(out("CorrectDevice"), c.correct);
    }
}

TEST_F(SimProvider, OpenSucceedsOnlyThroughAPortThatReachesThePartition) {
    // Each of these returns "6": a port that does not reach the partition, the virtual function,
    // an unknown device name, and a kind CEDAR lacks.
    EXPECT_EQ(rv("NVOpen", {{"Device", "eth3"}, {"Type", "1"}, {"Subtype", "0"}}), "6");
    EXPECT_EQ(rv("NVOpen", {{"Device", "eth6"}, {"Type", "4"}, {"Subtype", "0"}}), "6");
    EXPECT_EQ(rv("NVOpen", {{"Device", "nope"}, {"Type", "1"}, {"Subtype", "0"}}), "6");
    EXPECT_EQ(rv("NVOpen", {{"Device", "eth1"}, {"Type", "16"}, {"Subtype", "0"}}),
              "6"); // no bundle on CEDAR
    const std::string a = open("eth2", NV_TYPE_DYNAMIC_CFG);
    const std::string b = open("eth2", NV_TYPE_DYNAMIC_CFG);
    // Each open gets its own handle, even for the same partition.
    EXPECT_NE(a, b);
    EXPECT_EQ(rv("NVPartSize", {{"NVContext", b}}), "0");
    EXPECT_EQ(out("PartSize"), "65536");
    EXPECT_EQ(rv("NVClose", {{"NVContext", a}}), "0");
    // After close the handle is gone: closing it again, asking its size, or using a number never
    // issued all give "2".
    EXPECT_EQ(rv("NVClose", {{"NVContext", a}}), "2");
    EXPECT_EQ(rv("NVPartSize", {{"NVContext", a}}), "2");
    EXPECT_EQ(rv("NVReadAll", {{"NVContext", "12345"}}), "2");
    // Only b is still open.
    EXPECT_EQ(prov_.open_handles(), 1u);
}

TEST_F(SimProvider, ReadsStopAtThePartitionEnd) {
    const std::string h = open("eth0", NV_TYPE_BOOTROM_CFG);
    struct read_case {
        const char* length;
        const char* offset;
        const char* rv;
        size_t bytes;
    };
    // Reads are clipped at the partition end: 4 bytes at 4094 give 2, and 4 at exactly 4096 give
    // none. An offset past the end or below zero returns "3". A length of 2^64-1 gives the whole
    // 4096 bytes.
    const read_case cases[] = {
        {"4", "0", "0", 4},    {"4", "4094", "0", 2}, {"4", "4096", "0", 0},
        {"4", "4097", "3", 0}, {"4", "-1", "3", 0},   {"18446744073709551615", "0", "0", 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.length) + "@" + c.offset);
        ASSERT_EQ(rv("NVRead", {{"NVContext", h}, {"Length", c.length}, {"Offset", c.offset}}),
                  c.rv);
        // Data is checked only when the read succeeded.
        if (std::string(c.rv) == "0") {
            EXPECT_EQ(out_bytes("Data").size(), c.bytes);
        }
    }
    ASSERT_EQ(rv("NVRead", {{"NVContext", h}, {"Length", "2"}, {"Offset", "0"}}), "0");
    // The partition's starting content begins with these two bytes.
    EXPECT_EQ(out_bytes("Data"), (std::vector<uint8_t>{0x01, 0xFF}));
}

TEST_F(SimProvider, WriteAllReplacesOrPatchesThePartition) {
    const std::string h = open("eth4", NV_TYPE_BOOTROM_CFG);
    const std::vector<uint8_t> head{0x10, 0x20, 0x30, 0x40, 0x50};
    // Without FullErase the rest of the partition stays as it was.
    ASSERT_EQ(rv("NVWriteAll", {{"NVContext", h}, {"Data", encode_data_text(head)}}), "0");
    ASSERT_EQ(rv("NVReadAll", {{"NVContext", h}}), "0");
    auto all = out_bytes("Data");
    ASSERT_EQ(all.size(), 65536u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), all.begin()));
    EXPECT_EQ(all[2048], 0x01); // the next slot's empty block
    // With FullErase everything after the data reads as erased flash.
    ASSERT_EQ(
        rv("NVWriteAll",
           {{"NVContext", h}, {"Data", encode_data_text(head)}, {"FullErase", "TRUE", "boolean"}}),
        "0");
    ASSERT_EQ(rv("NVReadAll", {{"NVContext", h}}), "0");
    all = out_bytes("Data");
    // Every byte after the five written reads as 0xFF.
    EXPECT_TRUE(std::all_of(all.begin() + 5, all.end(), [](uint8_t b) { return b == 0xFF; }));

    // Data that does not decode, or does not fit, changes nothing.
    EXPECT_EQ(rv("NVWriteAll", {{"NVContext", h}, {"Data", "YQ=="}}), "3");
    // The data is one byte longer than the 65536-byte partition.
    EXPECT_EQ(rv("NVWriteAll",
                 {{"NVContext", h}, {"Data", encode_data_text(std::vector<uint8_t>(65537))}}),
              "3");
    ASSERT_EQ(rv("NVReadAll", {{"NVContext", h}}), "0");
    // Both refused writes left the content exactly as it was read before them.
    EXPECT_EQ(out_bytes("Data"), all);
}

// An empty boot-ROM partition opens, has size 0 and reads as no bytes at all.
TEST(SimProviderEmptyBootrom, OpensAndReadsNoBytes) {
    std::string error;
    // A single CEDAR port with bootrom_cfg_size 0, so its boot-ROM partition exists with size 0.
    const auto h = host_from_text(R"({"adapters": [{"family": "CEDAR", "serial": "S1", "ports": [
      {"netif": "p0", "mac": "02-1D-5A-00-00-01", "pci_addr": "0000:01:00.0", "bootrom_cfg_size": 0}]}]})",
                                  error);
    ASSERT_TRUE(h) << error;
    // Built outside the fixture because this host differs from the default preset.
    provider prov(*h, partition_store(*h));
    // Sends each request with no keys, as a class path, and expects every call to return "0".
    auto call = [&](const std::string& method, std::vector<cim_param> params) {
        cim_request req;
        req.method = method;
        req.namespace_parts = {"tarnwick", "cimv2"};
        req.class_name = "TW_NVAPI";
        req.params = std::move(params);
        const call_outcome o = prov.call(req);
        EXPECT_EQ(o.k, call_outcome::kind::method) << o.error_description;
        EXPECT_EQ(o.return_value, "0") << method;
        return o.out;
    };
    auto value = [](const std::vector<out_param>& out,
                    const char* name) -> std::optional<std::string> {
        for (const auto& p : out)
            if (p.name == name)
                return p.value;
        return std::nullopt;
    };
    const auto opened = call("NVOpen", {{"Device", std::nullopt, "p0"},
                                        {"Type", std::nullopt, "4"},
                                        {"Subtype", std::nullopt, "0"}});
    const std::string handle = value(opened, "NVContext").value_or("");
    EXPECT_EQ(value(call("NVPartSize", {{"NVContext", std::nullopt, handle}}), "PartSize"), "0");
    // A 4-byte read at offset 0 succeeds with empty Data, just as a read at the end of any
    // partition does.
    EXPECT_EQ(value(call("NVRead", {{"NVContext", std::nullopt, handle},
                                    {"Length", std::nullopt, "4"},
                                    {"Offset", std::nullopt, "0"}}),
                    "Data"),
              "");
    EXPECT_EQ(value(call("NVReadAll", {{"NVContext", std::nullopt, handle}}), "Data"), "");
}

TEST_F(SimProvider, ParametersAreCheckedAgainstTheMethod) {
    struct bad_call {
        const char* method;
        std::vector<param> params;
        int code;
        const char* description;
    };
    // Each is refused before the method runs: a missing or unknown parameter, or a declared type
    // unlike the method's. So are uint32 values out of range (-1 and 2^32), one name given twice
    // in different case, "yes" as a boolean, a hex offset, and a method the class lacks.
    const bad_call cases[] = {
        {"NVOpen",
         {{"Device", "eth0"}, {"Type", "1"}},
         CIM_ERR_INVALID_PARAMETER,
         "missing parameter Subtype"},
        {"NVOpen",
         {{"Device", "eth0"}, {"Type", "1"}, {"Subtype", "0"}, {"Colour", "red"}},
         CIM_ERR_INVALID_PARAMETER,
         "unknown parameter Colour"},
        {"NVOpen",
         {{"Device", "eth0"}, {"Type", "1", "sint32"}, {"Subtype", "0"}},
         CIM_ERR_INVALID_PARAMETER,
         "parameter Type must be of type uint32, not sint32"},
        {"NVOpen",
         {{"Device", "eth0"}, {"Type", "-1"}, {"Subtype", "0"}},
         CIM_ERR_INVALID_PARAMETER,
         "parameter Type is not a valid uint32"},
        {"NVOpen",
         {{"Device", "eth0"}, {"Type", "4294967296"}, {"Subtype", "0"}},
         CIM_ERR_INVALID_PARAMETER,
         "parameter Type is not a valid uint32"},
        {"NVClose",
         {{"NVContext", "1"}, {"nvcontext", "1"}},
         CIM_ERR_INVALID_PARAMETER,
         "given twice"},
        {"NVExists",
         {{"Device", "eth0"}, {"Type", "1"}, {"Subtype", "0"}, {"TryOtherDevs", "yes"}},
         CIM_ERR_INVALID_PARAMETER,
         "not a valid boolean"},
        {"NVRead",
         {{"NVContext", "1"}, {"Length", "4"}, {"Offset", "0x10"}},
         CIM_ERR_INVALID_PARAMETER,
         "not a valid sint64"},
        {"NVFormat", {}, CIM_ERR_METHOD_NOT_FOUND, "method NVFormat does not exist"},
    };
    for (const auto& c : cases) {
        const call_outcome o = call(c.method, c.params);
        // Each failure comes back as a CIM error, not as a method return value.
        EXPECT_EQ(o.k, call_outcome::kind::error) << c.description;
        EXPECT_EQ(o.error_code, c.code) << c.description;
        EXPECT_NE(o.error_description.find(c.description), std::string::npos)
            << o.error_description;
    }
    // Names and booleans match without regard to case; numbers may carry surrounding blanks.
    EXPECT_EQ(rv("nvopen", {{"device", "eth0"}, {"TYPE", " 1\r\n"}, {"Subtype", "0"}}), "0");
}

TEST_F(SimProvider, TargetMustBeTheProviderInstance) {
    // The target is checked in turn: namespace first, then class, then the instance key.
    cim_request req;
    req.method = "GetTWUDevices";
    req.namespace_parts = {"root", "cimv2"};
    req.class_name = "TW_NVAPI";
    EXPECT_EQ(prov_.call(req).error_code, CIM_ERR_INVALID_NAMESPACE);
    req.namespace_parts = {"tarnwick", "cimv2"};
    req.class_name = "TW_Other";
    EXPECT_EQ(prov_.call(req).error_code, CIM_ERR_INVALID_CLASS);
    // Class names match without regard to case, so this request gets as far as the key check.
    req.class_name = "tw_nvapi";
    req.keys = {{"Name", "other"}};
    EXPECT_EQ(prov_.call(req).error_code, CIM_ERR_NOT_FOUND);
    // With no keys the request targets the class itself; GetTWUDevices with no parameters then
    // returns "0".
    req.keys.clear(); // a class path is accepted
    const call_outcome o = prov_.call(req);
    ASSERT_EQ(o.k, call_outcome::kind::method);
    EXPECT_EQ(o.return_value, "0");
}

TEST_F(SimProvider, IntrinsicOperations) {
    cim_request req;
    // Intrinsic operations name the class in a parameter rather than in a target path.
    req.intrinsic = true;
    req.namespace_parts = {"tarnwick", "cimv2"};
    req.method = "EnumerateInstances";
    req.params = {{"ClassName", std::nullopt, "TW_NVAPI"},
                  {"DeepInheritance", std::nullopt, "TRUE"}};
    call_outcome o = prov_.call(req);
    ASSERT_EQ(o.k, call_outcome::kind::instances);
    ASSERT_EQ(o.instances.size(), 1u);
    // Enumeration yields a single instance with the same Name=twsim key that method calls carry,
    // and DeepInheritance is accepted.
    EXPECT_EQ(o.instances[0].keys, (std::vector<key_binding>{{"Name", "twsim"}}));

    req.params = {{"ClassName", std::nullopt, "CIM_Card"}};
    // Other classes, unknown parameters and a missing ClassName are refused, and DeleteInstance is
    // not supported at all.
    EXPECT_EQ(prov_.call(req).error_code, CIM_ERR_INVALID_CLASS);
    req.params = {{"ClassName", std::nullopt, "TW_NVAPI"}, {"Colour", std::nullopt, "red"}};
    EXPECT_EQ(prov_.call(req).error_code, CIM_ERR_INVALID_PARAMETER);
    req.params = {};
    EXPECT_EQ(prov_.call(req).error_code, CIM_ERR_INVALID_PARAMETER);
    req.method = "DeleteInstance";
    EXPECT_EQ(prov_.call(req).error_code, CIM_ERR_NOT_SUPPORTED);
    req.method = "GetClass";
    req.params = {{"ClassName", std::nullopt, "TW_NVAPI"}};
    o = prov_.call(req);
    ASSERT_EQ(o.k, call_outcome::kind::class_decl);
    // GetClass returns TW_NVAPI's declaration, listing 12 methods.
    EXPECT_EQ(o.decl.methods.size(), 12u);
}

// 1537 is 0x0601 in decimal. The first write puts two bytes at 4094, the last two offsets of the
// 4096-byte partition.
TEST_F(SimProvider, RawPartitionReadAndWrite) {
    // Firmware partition 0x0601 is the second CEDAR port's boot-ROM block.
    ASSERT_EQ(rv("MCDIWrite", {{"Device", "eth1"},
                               {"PartitionType", "1537"},
                               {"Offset", "4094"},
                               {"Data", encode_data_text(std::vector<uint8_t>{0xAA, 0xBB})}}),
              "0");
    ASSERT_EQ(
        rv("MCDIRead",
           {{"Device", "eth1"}, {"PartitionType", "1537"}, {"Length", "8"}, {"Offset", "4092"}}),
        "0");
    // The 8-byte read at 4092 is clipped to the 4 bytes left: two zero bytes, then the two
    // written.
    EXPECT_EQ(out_bytes("Data"), (std::vector<uint8_t>{0x00, 0x00, 0xAA, 0xBB}));
    // A write is not clipped: two bytes at 4095 run one past the end and return "3".
    EXPECT_EQ(rv("MCDIWrite", {{"Device", "eth1"},
                               {"PartitionType", "1537"},
                               {"Offset", "4095"},
                               {"Data", encode_data_text(std::vector<uint8_t>{1, 2})}}),
              "3");
    // eth0 cannot reach the other CEDAR port's block, and eth3 cannot reach 1280 (0x0500); both
    // return "6".
    EXPECT_EQ(rv("MCDIRead",
                 {{"Device", "eth0"}, {"PartitionType", "1537"}, {"Length", "8"}, {"Offset", "0"}}),
              "6");
    EXPECT_EQ(rv("MCDIRead",
                 {{"Device", "eth3"}, {"PartitionType", "1280"}, {"Length", "8"}, {"Offset", "0"}}),
              "6");
    // 256 is 0x0100, which eth4 reads; its content begins with the bytes 'T', 'W', 'F', 'W'.
    ASSERT_EQ(rv("MCDIRead",
                 {{"Device", "eth4"}, {"PartitionType", "256"}, {"Length", "4"}, {"Offset", "0"}}),
              "0");
    EXPECT_EQ(out_bytes("Data"), (std::vector<uint8_t>{'T', 'W', 'F', 'W'}));
}

TEST_F(SimProvider, ManagementControllerCommands) {
    // First form: version query.
    ASSERT_EQ(
        rv("MCDIV1Command", {{"Device", "eth4"}, {"Command", "1"}, {"Len", "0"}, {"Payload", ""}}),
        "0");
    EXPECT_EQ(out("RC"), "0");
    EXPECT_EQ(out("Ioctl_rc"), "0");
    EXPECT_EQ(out("Len"), "12");
    // Command 1 answers with 12 bytes, and the 32-bit value at offset 8 is 47, eth4's
    // controller-firmware subtype.
    const auto version = out_bytes("Payload");
    ASSERT_EQ(version.size(), 12u);
    EXPECT_EQ(tw_load_le16(&version[0]), 7);
    EXPECT_EQ(tw_load_le32(&version[8]), 47u);
    // An unknown command is the controller's error, not the driver's.
    ASSERT_EQ(rv("MCDIV1Command",
                 {{"Device", "eth4"}, {"Command", "200"}, {"Len", "0"}, {"Payload", ""}}),
              "0");
    EXPECT_EQ(out("RC"), std::to_string(MCDI_RC_ENOSYS));
    EXPECT_EQ(out("Ioctl_rc"), "0");
    // A payload whose length disagrees with Len is refused by the driver.
    ASSERT_EQ(rv("MCDIV1Command",
                 {{"Device", "eth4"}, {"Command", "1"}, {"Len", "2"}, {"Payload", "YQAA=="}}),
              "0");
    // The method itself still returns "0"; the refusal shows only in Ioctl_rc and Ioctl_errno.
    EXPECT_EQ(out("Ioctl_rc"), "-1");
    EXPECT_EQ(out("Ioctl_errno"), "22");
    // An unknown device is refused by the method itself with "6".
    EXPECT_EQ(
        rv("MCDIV1Command", {{"Device", "eth9"}, {"Command", "1"}, {"Len", "0"}, {"Payload", ""}}),
        "6");

    // Second form: board information cut to the caller's room, OutLen still whole.
    ASSERT_EQ(rv("MCDIV2Command", {{"Device", "eth3"},
                                   {"Command", "2"},
                                   {"InLen", "0"},
                                   {"OutLen", "8"},
                                   {"Flags", "0"},
                                   {"Payload", ""}}),
              "0");
    // OutLen 8 cuts the payload to 8 bytes, while the returned OutLen reports the whole 44.
    EXPECT_EQ(out("OutLen"), "44");
    const auto info = out_bytes("Payload");
    ASSERT_EQ(info.size(), 8u);
    // The first 16 bits are the adapter's device ID, 0x0A03, the DAMSON default.
    EXPECT_EQ(tw_load_le16(&info[0]), 0x0A03);
    EXPECT_EQ(tw_load_le32(&info[4]), 1u); // port index of eth3
    // Partition information names the partitions and whether this port opens them.
    std::vector<uint8_t> which(4);
    // The request payload is a 32-bit little-endian partition number.
    tw_store_le32(which.data(), kFwPartitionDynamicCfg);
    ASSERT_EQ(rv("MCDIV2Command", {{"Device", "eth3"},
                                   {"Command", "4"},
                                   {"InLen", "4"},
                                   {"OutLen", "1020"},
                                   {"Flags", "0"},
                                   {"Payload", encode_data_text(which)}}),
              "0");
    const auto part = out_bytes("Payload");
    ASSERT_EQ(part.size(), 8u);
    // The dynamic-config partition is 65536 bytes, and the second word is 0 because eth3 does not
    // open it.
    EXPECT_EQ(tw_load_le32(&part[0]), 65536u);
    EXPECT_EQ(tw_load_le32(&part[4]), 0u);
    tw_store_le32(which.data(), 0x0700);
    ASSERT_EQ(rv("MCDIV2Command", {{"Device", "eth3"},
                                   {"Command", "4"},
                                   {"InLen", "4"},
                                   {"OutLen", "1020"},
                                   {"Flags", "0"},
                                   {"Payload", encode_data_text(which)}}),
              "0");
    // An unknown partition still returns "0"; the failure is carried in Flags 1 and Host_errno
    // MCDI_RC_ENOENT.
    EXPECT_EQ(out("Flags"), "1");
    EXPECT_EQ(out("Host_errno"), std::to_string(MCDI_RC_ENOENT));
}

} // namespace

namespace {

// Damaged requests never break the reader or the provider: each is refused or answered with
// a well-formed reply.
TEST(SimProviderRobustness, MutatedRequestsAreRefusedOrAnswered) {
    std::string error;
    const host h = *host_from_text(*preset_text("default"), error);
    provider prov(h, partition_store(h));
    // Three valid seeds cover an instance-path call with typed parameters, a class-path call with
    // neither an XML declaration nor types, and an intrinsic enumeration.
    const std::string seeds[] = {
        R"(<?xml version="1.0"?><CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="1" PROTOCOLVERSION="1.0"><SIMPLEREQ>)"
        R"(<METHODCALL NAME="NVRead"><LOCALINSTANCEPATH><LOCALNAMESPACEPATH><NAMESPACE NAME="tarnwick"/><NAMESPACE NAME="cimv2"/>)"
        R"(</LOCALNAMESPACEPATH><INSTANCENAME CLASSNAME="TW_NVAPI"><KEYBINDING NAME="Name"><KEYVALUE>twsim</KEYVALUE>)"
        R"(</KEYBINDING></INSTANCENAME></LOCALINSTANCEPATH><PARAMVALUE NAME="NVContext" PARAMTYPE="uint32"><VALUE>1</VALUE>)"
        R"(</PARAMVALUE><PARAMVALUE NAME="Length" PARAMTYPE="uint64"><VALUE>16</VALUE></PARAMVALUE><PARAMVALUE NAME="Offset")"
        R"( PARAMTYPE="sint64"><VALUE>4090</VALUE></PARAMVALUE></METHODCALL></SIMPLEREQ></MESSAGE></CIM>)",
        R"(<CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="1" PROTOCOLVERSION="1.0"><SIMPLEREQ><METHODCALL NAME="NVOpen">)"
        R"(<LOCALCLASSPATH><LOCALNAMESPACEPATH><NAMESPACE NAME="tarnwick"/><NAMESPACE NAME="cimv2"/></LOCALNAMESPACEPATH>)"
        R"(<CLASSNAME NAME="TW_NVAPI"/></LOCALCLASSPATH><PARAMVALUE NAME="Device"><VALUE>eth0</VALUE></PARAMVALUE>)"
        R"(<PARAMVALUE NAME="Type"><VALUE>4</VALUE></PARAMVALUE><PARAMVALUE NAME="Subtype"><VALUE>0</VALUE></PARAMVALUE>)"
        R"(</METHODCALL></SIMPLEREQ></MESSAGE></CIM>)",
        R"(<CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="1" PROTOCOLVERSION="1.0"><SIMPLEREQ><IMETHODCALL )"
        R"(NAME="EnumerateInstances"><LOCALNAMESPACEPATH><NAMESPACE NAME="tarnwick"/><NAMESPACE NAME="cimv2"/>)"
        R"(</LOCALNAMESPACEPATH><IPARAMVALUE NAME="ClassName"><CLASSNAME NAME="TW_NVAPI"/></IPARAMVALUE></IMETHODCALL>)"
        R"(</SIMPLEREQ></MESSAGE></CIM>)",
    };
    // The pieces include a NUL and high bytes; sizeof pieces - 1 leaves out the terminating NUL
    // the literal adds.
    const char pieces[] = "<>/=\" &;!-AZaz09\x00\xff\x80";
    // A fixed seed makes every run apply the same edits, so a failing body can be reproduced.
    std::mt19937 random(20240611);
    size_t answered = 0;
    for (int round = 0; round < 3000; ++round) {
        // Rounds cycle through the seeds in turn.
        std::string body = seeds[round % std::size(seeds)];
        // Each round makes one to four edits: replace a byte, erase up to 8, insert one, or cut
        // off the rest.
        for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
            // body is never empty here, so the modulo is never by zero.
            const size_t at = random() % body.size();
            switch (random() % 4) {
            case 0:
                body[at] = pieces[random() % (sizeof pieces - 1)];
                break;
            case 1:
                body.erase(at, 1 + random() % 8);
                break;
            case 2:
                body.insert(at, 1, pieces[random() % (sizeof pieces - 1)]);
                break;
            default:
                body.resize(at);
                break;
            }
            // An edit may empty the body, and one character keeps the next edit's modulo defined.
            if (body.empty())
                body = "<";
        }
        const parsed_request p = parse_cim_request(body);
        // Bodies the reader refuses are skipped; only parsed ones reach the provider.
        if (p.problem != request_problem::none)
            continue;
        const std::string reply = reply_xml(p.request, prov.call(p.request));
        // Every answer, success or error, must open with an XML declaration and close its CIM
        // element.
        ASSERT_EQ(reply.rfind("<?xml", 0), 0u) << body;
        ASSERT_NE(reply.find("</CIM>"), std::string::npos) << body;
        ++answered;
    }
    EXPECT_GT(answered, 0u); // some damage leaves a request that can still be answered
}

} // namespace
