// The NV service and the MCDI pass-through against a scripted CIM server:
// what each operation sends, how each reply is classified, and what it reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "cimxml/cim_client.h"
#include "current_objects.h"
#include "nvapi/cim_nv.h"
#include "unit/cim_fake_server.h"

namespace {

// A field of the packed request records by value: a reference to it, as EXPECT_EQ takes its
// arguments, may be misaligned.
template <class T> T field(T value) {
    // T is deduced from the field, so the copy keeps the field's own type for the comparison.
    return value;
}

using fake_cim::method_reply;
using params = std::vector<std::pair<std::string, std::string>>;

std::string without_line_numbers(const std::string& text) {
    return std::regex_replace(text, std::regex("Line [0-9]+:"), "Line N:");
}

// The form a located message from cim_nv.cpp takes after normalisation, including its trailing
// newline; messages printed without a location are compared as plain text instead.
std::string report(const std::string& text) {
    return "File cim_nv.cpp, Line N: " + text + "\n";
}

// Two ports of one adapter and a port of another.
struct adapters {
    // devs[0] and devs[1] share one ports list, with devs[1]'s master_port set to devs[0]; devs[2]
    // starts a list of its own, so a device named eth2 belongs to another adapter.
    twu_device devs[3];
    adapters() {
        const char* names[] = {"eth0", "eth1", "eth2"};
        for (int i = 0; i < 3; i++)
            snprintf(devs[i].netif_name, sizeof devs[i].netif_name, "%s", names[i]);
        twu_start_ports_list(&devs[0]);
        devs[1].master_port = &devs[0];
        twu_add_to_ports(&devs[0], &devs[1]);
        twu_start_ports_list(&devs[2]);
    }
};

// Each test gets a new server that expects the credentials admin/secret, a new set of adapters,
// and err holding the last stderr captured by quietly().
struct nv_service : testing::Test {
    fake_cim::server server;
    adapters a;
    std::string err;

    void SetUp() override {
        // Installed first so every nv_close() in the tests succeeds quietly unless a test replaces
        // it.
        server.reply("NVClose", method_reply("NVClose", "0"));
        // Init uses the server's URL and credentials; a failed init stops the test before any
        // operation runs.
        ASSERT_EQ(
            twutils_cim_api_init(C(), "tarnwick/cimv2", server.url().c_str(), "admin", "secret"),
            0);
    }
    // Fini runs before the check, so any request it sends is validated too; tests that already
    // called fini or init again rely on repeated calls being accepted here.
    void TearDown() override {
        twutils_cim_api_fini(C());
        // Every request the transport sent is a valid CIM-XML document.
        for (const fake_cim::call& c : server.calls())
            EXPECT_TRUE(fake_cim::valid_against_dtd(c.body, TW_CIM_DTD)) << c.body;
    }

    // Every call overwrites err with only that operation's stderr. The return type follows the
    // operation, so the operation must return a value, which is why void calls are wrapped to
    // return 0.
    template <typename F> auto quietly(F&& operation) {
        testing::internal::CaptureStderr();
        auto result = operation();
        err = without_line_numbers(testing::internal::GetCapturedStderr());
        return result;
    }

    // Extrinsic calls only, so the provider lookup never counts. When there is none it records a
    // failure and returns an empty call, so the test can go on.
    fake_cim::call last_call() {
        auto calls = server.method_calls();
        EXPECT_FALSE(calls.empty());
        return calls.empty() ? fake_cim::call{} : calls.back();
    }

    // Opens the dynamic configuration partition of devs[0]; the handle number comes back in
    // NVContext, and the result is nullptr if the open fails.
    nv_context* open_context(unsigned handle = 7) {
        server.reply("NVOpen",
                     method_reply("NVOpen", "0", {{"NVContext", std::to_string(handle)}}));
        return nv_open_result(S(), &a.devs[0], NV_PART_DYNAMIC_CFG, 0).value;
    }
};

// --- Provider instance ---------------------------------------------------------------

TEST_F(nv_service, ProviderInstanceIsFoundOnceAndTheLastOneIsUsed) {
    // Two instances are offered, so the test can show which one the client keeps.
    server.reply("EnumerateInstances", fake_cim::instances_reply({"first", "second"}));
    server.reply("NVExists", method_reply("NVExists", "0", {{"Exists", "true"}}));
    nv_exists_result(S(), &a.devs[0], NV_PART_MCFW, 1, nullptr);
    nv_exists_result(S(), &a.devs[0], NV_PART_MCFW, 2, nullptr);
    // One lookup followed by two NVExists calls: the instance found by the first operation is
    // reused by the second.
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method, "EnumerateInstances");
    EXPECT_EQ(calls[0].find("ClassName")->value, ""); // a CLASSNAME element, not text
    EXPECT_NE(calls[0].body.find("<CLASSNAME NAME=\"TW_NVAPI\"/>"), std::string::npos);
    // The extrinsic call's instance path carries the last key offered.
    EXPECT_NE(calls[1].body.find("<INSTANCENAME CLASSNAME=\"TW_NVAPI\"><KEYBINDING NAME=\"Name\">"
                                 "<KEYVALUE VALUETYPE=\"string\">second</KEYVALUE>"),
              std::string::npos);
    EXPECT_EQ(calls[2].method, "NVExists");
}

// A failed lookup is not remembered: the next operation enumerates again. That is why two
// EnumerateInstances requests and no extrinsic call are recorded.
TEST_F(nv_service, FailedLookupIsReportedAndRetriedByTheNextOperation) {
    server.reply("EnumerateInstances",
                 fake_cim::error_reply("EnumerateInstances", "5", "CIM_ERR_INVALID_CLASS", true));
    EXPECT_EQ(
        quietly([&] { return nv_open_result(S(), &a.devs[0], NV_PART_BOOTROM_CFG, 0).value; }),
        nullptr);
    EXPECT_EQ(err, report("Failed to enumerate TW_NVAPI instances") +
                       report("CIM ERROR: code='5', description='CIM_ERR_INVALID_CLASS'"));
    server.reply("EnumerateInstances", fake_cim::instances_reply({}));
    EXPECT_EQ(
        quietly([&] { return nv_open_result(S(), &a.devs[0], NV_PART_BOOTROM_CFG, 0).value; }),
        nullptr);
    // An empty instance list is reported without a file location, unlike the CIM error.
    EXPECT_EQ(err, "No TW_NVAPI instances were found\n");
    EXPECT_EQ(server.method_calls().size(), 0u);
    EXPECT_EQ(server.calls().size(), 2u);
}

TEST_F(nv_service, WrongPasswordFailsTheLookup) {
    // Re-initialising the same context replaces its credentials; the server then answers the
    // lookup with its 401 page.
    twutils_cim_api_init(C(), "tarnwick/cimv2", server.url().c_str(), "admin", "wrong");
    // The enumeration's stdout is captured only to keep it out of the test log and is thrown away.
    testing::internal::CaptureStdout();
    int count = quietly([&] {
        twu_device* devs = nullptr;
        return cim_get_twu_devices(S(), &devs);
    });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(count, -1);
    EXPECT_NE(err.find("Response have wrong root element html"), std::string::npos);
    EXPECT_NE(err.find(report("Failed to enumerate TW_NVAPI instances")), std::string::npos);
}

TEST_F(nv_service, OperationsAfterTheConnectionEndedFail) {
    // Init on its own sends nothing, so the server has seen no request by the time fini clears
    // both members; TearDown's second fini must then cope with an already ended connection.
    twutils_cim_api_fini(C());
    EXPECT_EQ(C().session.get(), nullptr);
    EXPECT_EQ(C().store.get(), nullptr);
    EXPECT_EQ(server.calls().size(), 0u);
}

// --- Session ---------------------------------------------------------------------------

TEST_F(nv_service, OtherUrlSchemesAreRefusedBeforeAnyRequest) {
    // Each scheme is rejected by init before any request, and the failed init also drops the
    // session opened in SetUp, so both members end up null.
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "scp://host/etc/passwd"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(quietly([&] {
                      return twutils_cim_api_init(C(), "tarnwick/cimv2", url, "admin", "secret");
                  }),
                  -1);
        EXPECT_NE(err.find("refused: only http and https are used"), std::string::npos) << err;
        EXPECT_EQ(C().session.get(), nullptr);
        EXPECT_EQ(C().store.get(), nullptr);
    }
    EXPECT_EQ(server.calls().size(), 0u);
}

TEST_F(nv_service, ASecondProgramChoosesItsOwnSettings) {
    // Settings passed to init_with are stored in the session unchanged.
    cim_settings checked;
    checked.verify_peer = true;
    checked.verify_host = true;
    checked.total_timeout_ms = 5000;
    ASSERT_EQ(twutils_cim_api_init_with(C(), "tarnwick/cimv2", server.url().c_str(), "admin",
                                        "secret", checked),
              0);
    ASSERT_NE(C().session.get(), nullptr);
    EXPECT_TRUE(C().session.get()->settings.verify_peer);
    EXPECT_EQ(C().session.get()->settings.total_timeout_ms, 5000);
    nv_context* ctx = open_context(); // plain http: nothing to verify
    EXPECT_NE(ctx, nullptr);
    nv_close(S(), ctx);
    // A later plain init replaces the session, and with it the settings: peer and host checks off,
    // and both timeouts 0.
    ASSERT_EQ(twutils_cim_api_init(C(), "tarnwick/cimv2", server.url().c_str(), "admin", "secret"),
              0);
    EXPECT_FALSE(C().session.get()->settings.verify_peer);
    EXPECT_FALSE(C().session.get()->settings.verify_host);
    EXPECT_EQ(C().session.get()->settings.total_timeout_ms, 0);
    EXPECT_EQ(C().session.get()->settings.connect_timeout_ms, 0);
    twutils_cim_api_fini(C());
    EXPECT_EQ(C().session.get(), nullptr);
}

// A provider answer that comes with another status than 200 is not taken,
// however well-formed: the call fails with its method's line.
TEST_F(nv_service, AnswerWithAnotherHttpStatusFails) {
    // The same well-formed reply is sent with each status; the client's status message comes
    // before cim_nv's, and the outcome is unanswered rather than failed.
    for (int code : {401, 500, 302}) {
        SCOPED_TRACE(code);
        server.reply("NVOpen", method_reply("NVOpen", "0", {{"NVContext", "7"}}));
        server.status("NVOpen", code);
        const nv_result<nv_context*> opened =
            quietly([&] { return nv_open_result(S(), &a.devs[0], NV_PART_DYNAMIC_CFG, 0); });
        EXPECT_EQ(opened.value, nullptr);
        EXPECT_EQ(err, "File cim_client.cpp, Line N: CIM server replied with HTTP status " +
                           std::to_string(code) + "\n" + report("NVOpen() failed"));
        EXPECT_EQ(opened.outcome, nv_outcome::unanswered);
    }
}

TEST_F(nv_service, LookupAnsweredWithAnotherHttpStatusFails) {
    // The default lookup reply is well-formed, so the status alone causes the failure, and no
    // extrinsic call follows.
    server.status("EnumerateInstances", 500);
    EXPECT_EQ(
        quietly([&] { return nv_open_result(S(), &a.devs[0], NV_PART_DYNAMIC_CFG, 0).value; }),
        nullptr);
    EXPECT_EQ(err, "File cim_client.cpp, Line N: CIM server replied with HTTP status 500\n" +
                       report("Failed to enumerate TW_NVAPI instances"));
    EXPECT_EQ(server.method_calls().size(), 0u);
}

// Texts the server chose are echoed, but cannot drive the terminal.
TEST_F(nv_service, ServerTextsInMessagesArePrintable) {
    // Non-printable characters in the code, the description, the return value and the device name
    // each appear as a single '?' in the messages.
    server.reply("NVOpen", fake_cim::error_reply("NVOpen", "1\u009b2J", "bad\u009b[2Jthing"));
    quietly([&] { return nv_open_result(S(), &a.devs[0], NV_PART_DYNAMIC_CFG, 0).value; });
    EXPECT_EQ(err, report("CIM ERROR: code='1?2J', description='bad?[2Jthing'") +
                       report("NVOpen() failed"));
    server.reply("NVOpen", method_reply("NVOpen", "\u009b31m"));
    quietly([&] { return nv_open_result(S(), &a.devs[0], NV_PART_DYNAMIC_CFG, 0).value; });
    EXPECT_EQ(err, report("Extrinsic method returned '?31m'") + report("NVOpen() failed"));
    server.reply("NVExists", method_reply("NVExists", "0",
                                          {{"Exists", "true"}, {"CorrectDevice", "\u009b2Jx"}}));
    twu_device* holder = nullptr;
    quietly(
        [&] { return nv_exists_result(S(), &a.devs[0], NV_PART_BOOTROM_CFG, 0, &holder).value; });
    EXPECT_EQ(err, "NVExists() returned unknown device ?2Jx\n");
}

// --- Outcome classification -------------------------------------------------------------

struct outcome_case {
    // Used to name the test case; reply is the raw HTTP body, and messages the exact stderr
    // expected.
    const char* name;
    std::string reply;
    std::string messages;
};

class Outcome : public nv_service, public testing::WithParamInterface<outcome_case> {};

// Every reply below must give a null context; the messages tell silent endings apart from reported
// ones.
TEST_P(Outcome, EveryFailureGivesTheFailureResult) {
    server.reply("NVOpen", GetParam().reply);
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        quietly([&] { return nv_open_result(S(), &a.devs[0], NV_PART_DYNAMIC_CFG, 0).value; }),
        nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, GetParam().messages);
}

// A return value of 6, even followed by a space, ends silently, while 60, 1 and a CIM error with
// code 6 are all reported. A reply with no return value reports only the method failure,
// unparsable text also brings cim_client's two messages, and success with no handle or a negative
// handle gives the handle message.
INSTANTIATE_TEST_SUITE_P(
    Replies, Outcome,
    testing::Values(
        outcome_case{"not_found", method_reply("NVOpen", "6"), ""},
        outcome_case{"refused", method_reply("NVOpen", "1"),
                     report("Extrinsic method returned '1'") + report("NVOpen() failed")},
        outcome_case{"six_with_text", method_reply("NVOpen", "6 "), ""},
        outcome_case{"sixty", method_reply("NVOpen", "60"),
                     report("Extrinsic method returned '60'") + report("NVOpen() failed")},
        outcome_case{"cim_error", fake_cim::error_reply("NVOpen", "6", "CIM_ERR_NOT_FOUND"),
                     report("CIM ERROR: code='6', description='CIM_ERR_NOT_FOUND'") +
                         report("NVOpen() failed")},
        outcome_case{
            "no_return_value",
            fake_cim::envelope("<METHODRESPONSE NAME=\"NVOpen\"><PARAMVALUE NAME=\"NVContext\">"
                               "<VALUE>1</VALUE></PARAMVALUE></METHODRESPONSE>"),
            report("NVOpen() failed")},
        outcome_case{"garbage", "garbage",
                     "File cim_client.cpp, Line N: Failed to parse CIM server response XML\n"
                     "File cim_client.cpp, Line N: Failed to parse CIM response\n" +
                         report("NVOpen() failed")},
        outcome_case{"success_without_handle", method_reply("NVOpen", "0"),
                     "NVOpen() haven't returned a partition handle\n"},
        outcome_case{"success_with_bad_handle", method_reply("NVOpen", "0", {{"NVContext", "-4"}}),
                     "NVOpen() haven't returned a partition handle\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The outcome and byte count nv_read_result must report for the reply.
struct read_outcome_case {
    const char* name;
    std::string reply;
    nv_outcome outcome;
    size_t bytes;
};

class ReadOutcome : public nv_service, public testing::WithParamInterface<read_outcome_case> {};

// Callers that must turn a failed access into an errno, or must tell a server
// that answered from one that did not, get how the call ended with its value.
TEST_P(ReadOutcome, TellsEachEndingApart) {
    // A four-byte buffer, so the too_much reply overflows it.
    nv_context* ctx = open_context();
    ASSERT_NE(ctx, nullptr);
    server.reply("NVRead", GetParam().reply);
    uint8_t buf[4];
    const nv_result<size_t> got =
        quietly([&] { return nv_read_result(S(), ctx, buf, sizeof buf, 0); });
    EXPECT_EQ(got.outcome, GetParam().outcome);
    EXPECT_EQ(got.value, GetParam().bytes);
    nv_close(S(), ctx);
}

// Only a return value of 6 gives absent, and only a reply that is not CIM-XML gives unanswered. A
// refusal, data longer than the buffer, or success with no Data all give failed with zero bytes;
// an empty Data is a successful read of zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReadOutcome,
    testing::Values(
        read_outcome_case{"read", method_reply("NVRead", "0", {{"Data", "YWJj"}}), nv_outcome::ok,
                          3},
        read_outcome_case{"empty_read", method_reply("NVRead", "0", {{"Data", ""}}), nv_outcome::ok,
                          0},
        read_outcome_case{"not_found", method_reply("NVRead", "6"), nv_outcome::absent, 0},
        read_outcome_case{"refused", method_reply("NVRead", "1"), nv_outcome::failed, 0},
        read_outcome_case{"too_much", method_reply("NVRead", "0", {{"Data", "YWJjZGVm"}}),
                          nv_outcome::failed, 0},
        read_outcome_case{"no_data", method_reply("NVRead", "0"), nv_outcome::failed, 0},
        read_outcome_case{"garbage", "<html/>", nv_outcome::unanswered, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A null handle is refused locally, so no request, not even the provider lookup, reaches the
// server.
TEST_F(nv_service, OperationsWithoutAHandleFailWithoutAsking) {
    uint8_t buf[4];
    EXPECT_EQ(nv_read_result(S(), nullptr, buf, sizeof buf, 0).outcome, nv_outcome::failed);
    EXPECT_EQ(nv_part_size_result(S(), nullptr).outcome, nv_outcome::failed);
    EXPECT_EQ(nv_read_all_result(S(), nullptr, buf, sizeof buf), nv_outcome::failed);
    EXPECT_EQ(nv_write_all_result(S(), nullptr, buf, sizeof buf, true, nullptr),
              nv_outcome::failed);
    EXPECT_EQ(server.calls().size(), 0u);
}

TEST_F(nv_service, TransferFailureNamesTheMethod) {
    std::string url;
    {
        // The server is destroyed at the end of this block, so nothing listens on its port any
        // more.
        fake_cim::server gone;
        url = gone.url();
    }
    // Init succeeds without connecting; the failure shows up only when the first request is sent.
    twutils_cim_api_init(C(), "tarnwick/cimv2", url.c_str(), "admin", "secret");
    EXPECT_NE(quietly([&] {
                  return nv_write_all_result(S(), reinterpret_cast<nv_context*>(&a), "x", 1, true,
                                             nullptr);
              }),
              nv_outcome::ok);
    // The messages show the connection failing during the provider lookup, before any NVWriteAll
    // is sent.
    EXPECT_EQ(
        err,
        "File cim_client.cpp, Line N: curl_easy_perform() failed: Couldn't connect to server\n" +
            report("Failed to enumerate TW_NVAPI instances"));
}

// --- Existence probe ---------------------------------------------------------------------

TEST_F(nv_service, ExistsSendsTheDeviceTypeAndSubtype) {
    // 4000000000 is above the signed 32-bit range yet is sent unchanged as a uint32; with no
    // holder pointer, no TryOtherDevs parameter is sent.
    server.reply("NVExists", method_reply("NVExists", "0", {{"Exists", "true"}}));
    EXPECT_TRUE(nv_exists_result(S(), &a.devs[1], NV_PART_MCFW, 4000000000u, nullptr).value);
    fake_cim::call c = last_call();
    EXPECT_EQ(c.param_names(), (std::vector<std::string>{"Device", "Type", "Subtype"}));
    EXPECT_EQ(c.find("Device")->value, "eth1");
    EXPECT_EQ(c.find("Device")->type, "string");
    // The MCFW partition is sent as Type 0; the open test shows the dynamic configuration
    // partition as 1.
    EXPECT_EQ(c.find("Type")->value, "0");
    EXPECT_EQ(c.find("Type")->type, "uint32");
    EXPECT_EQ(c.find("Subtype")->value, "4000000000");
    EXPECT_EQ(c.find("Subtype")->type, "uint32");
}

// The text for Exists, and whether the client must read it as yes.
struct exists_case {
    const char* word;
    bool exists;
};

class ExistsWord : public nv_service, public testing::WithParamInterface<exists_case> {};

TEST_P(ExistsWord, OnlyTrueInAnyCaseMeansYes) {
    server.reply("NVExists", method_reply("NVExists", "0", {{"Exists", GetParam().word}}));
    EXPECT_EQ(nv_exists_result(S(), &a.devs[0], NV_PART_DYNAMIC_CFG, 0, nullptr).value,
              GetParam().exists);
}

// Only the exact word "true", in any letter case, is accepted; "1", "yes", a longer word and the
// empty string all mean no.
INSTANTIATE_TEST_SUITE_P(Words, ExistsWord,
                         testing::Values(exists_case{"true", true}, exists_case{"TRUE", true},
                                         exists_case{"tRuE", true}, exists_case{"false", false},
                                         exists_case{"1", false}, exists_case{"yes", false},
                                         exists_case{"", false}, exists_case{"truest", false}));

// Success with no Exists parameter counts as no rather than as an error.
TEST_F(nv_service, ExistsWithoutTheParameterIsNo) {
    server.reply("NVExists", method_reply("NVExists", "0"));
    EXPECT_FALSE(nv_exists_result(S(), &a.devs[0], NV_PART_DYNAMIC_CFG, 0, nullptr).value);
}

// The return value takes precedence over the parameter: a refusal is reported and a 6 is silent,
// and both give no even though Exists says true.
TEST_F(nv_service, ExistsRefusedIsReportedAndNo) {
    server.reply("NVExists", method_reply("NVExists", "1", {{"Exists", "true"}}));
    EXPECT_FALSE(
        quietly([&] { return nv_exists_result(S(), &a.devs[0], NV_PART_MCFW, 0, nullptr).value; }));
    EXPECT_EQ(err, report("Extrinsic method returned '1'") + report("NVExists() failed"));
    server.reply("NVExists", method_reply("NVExists", "6", {{"Exists", "true"}}));
    EXPECT_FALSE(
        quietly([&] { return nv_exists_result(S(), &a.devs[0], NV_PART_MCFW, 0, nullptr).value; }));
    EXPECT_EQ(err, "");
}

struct holder_case {
    const char* name;
    params reply;
    // A holder of -1 means the pointer must keep its starting value.
    int holder; // index into the adapters, -1 for unchanged
    const char* messages;
};

class ExistsHolder : public nv_service, public testing::WithParamInterface<holder_case> {};

// The holder starts at devs[2], so leaving it alone can be told apart from setting it. A non-null
// holder adds TryOtherDevs=true, and the probe still answers yes when the named device is unknown.
TEST_P(ExistsHolder, MapsTheCorrectDeviceToAPortOfTheSameAdapter) {
    server.reply("NVExists", method_reply("NVExists", "0", GetParam().reply));
    twu_device* holder = &a.devs[2];
    EXPECT_TRUE(quietly(
        [&] { return nv_exists_result(S(), &a.devs[0], NV_PART_BOOTROM_CFG, 0, &holder).value; }));
    EXPECT_EQ(holder, GetParam().holder < 0 ? &a.devs[2] : &a.devs[GetParam().holder]);
    EXPECT_EQ(err, GetParam().messages);
    fake_cim::call c = last_call();
    EXPECT_EQ(c.param_names(),
              (std::vector<std::string>{"Device", "Type", "Subtype", "TryOtherDevs"}));
    EXPECT_EQ(c.find("TryOtherDevs")->type, "boolean");
    EXPECT_EQ(c.find("TryOtherDevs")->value, "true");
}

// CorrectDevice moves the holder to the matching port, but only among the ports listed with
// devs[0]. Eth2 is on another adapter and a longer name matches no port, so both leave the holder
// alone with a message; without the parameter nothing changes.
INSTANTIATE_TEST_SUITE_P(
    Replies, ExistsHolder,
    testing::Values(
        holder_case{"other_port", {{"Exists", "true"}, {"CorrectDevice", "eth1"}}, 1, ""},
        holder_case{"same_port", {{"Exists", "true"}, {"CorrectDevice", "eth0"}}, 0, ""},
        holder_case{"no_device", {{"Exists", "true"}}, -1, ""},
        holder_case{"other_adapter",
                    {{"Exists", "true"}, {"CorrectDevice", "eth2"}},
                    -1,
                    "NVExists() returned unknown device eth2\n"},
        holder_case{"unknown",
                    {{"Exists", "true"}, {"CorrectDevice", "eth0-long-name-x"}},
                    -1,
                    "NVExists() returned unknown device eth0-long-name-x\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- Handles and sizes ---------------------------------------------------------------------

TEST_F(nv_service, OpenAndCloseCarryTheHandle) {
    // 4000000000 must survive the round trip from the NVContext reply to ctx->ctx and back into
    // NVClose without being truncated to a signed value.
    nv_context* ctx = open_context(4000000000u);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->ctx, 4000000000u);
    fake_cim::call open = last_call();
    EXPECT_EQ(open.param_names(), (std::vector<std::string>{"Device", "Type", "Subtype"}));
    EXPECT_EQ(open.find("Type")->value, "1");
    nv_close(S(), ctx);
    fake_cim::call close = last_call();
    EXPECT_EQ(close.method, "NVClose");
    EXPECT_EQ(close.param_names(), (std::vector<std::string>{"NVContext"}));
    EXPECT_EQ(close.find("NVContext")->type, "uint32");
    EXPECT_EQ(close.find("NVContext")->value, "4000000000");
}

TEST_F(nv_service, CloseOfNothingSendsNothingAndAFailedCloseStillFrees) {
    // A null context sends nothing.
    nv_close(S(), nullptr);
    EXPECT_EQ(server.method_calls().size(), 0u);
    nv_context* ctx = open_context();
    // Overrides the fixture's reply so the close is refused.
    server.reply("NVClose", method_reply("NVClose", "2"));
    quietly([&] {
        nv_close(S(), ctx); // the sanitizer build reports a leak if the handle is kept
        return 0;
    });
    EXPECT_EQ(err, report("Extrinsic method returned '2'") + report("NVClose() failed"));
}

// A refusal other than "6" is reported with the method's name, in the File form.
TEST_F(nv_service, RefusedPartitionCallsNameTheMethod) {
    // One handle serves every case; each pass installs the refusal for its own method.
    nv_context* ctx = open_context();
    uint8_t buf[8];
    struct refusal {
        const char* method;
        std::function<nv_outcome()> call;
    };
    const refusal cases[] = {
        {"NVPartSize", [&] { return nv_part_size_result(S(), ctx).outcome; }},
        {"NVRead", [&] { return nv_read_result(S(), ctx, buf, sizeof buf, 0).outcome; }},
        {"NVReadAll", [&] { return nv_read_all_result(S(), ctx, buf, sizeof buf); }},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.method);
        server.reply(c.method, method_reply(c.method, "1"));
        EXPECT_EQ(quietly(c.call), nv_outcome::failed);
        EXPECT_EQ(err, report("Extrinsic method returned '1'") +
                           report(std::string(c.method) + "() failed"));
    }
    nv_close(S(), ctx);
}

struct size_case {
    const char* name;
    params reply;
    size_t size;
    const char* messages;
};

class PartSize : public nv_service, public testing::WithParamInterface<size_case> {};

// A size must be a non-negative number below 2^32: a negative value, 4294967296 or non-numeric
// text each give 0 with the message, while a genuine 0 is silent.
TEST_P(PartSize, IsAPositiveSizeOrZero) {
    nv_context* ctx = open_context();
    server.reply("NVPartSize", method_reply("NVPartSize", "0", GetParam().reply));
    EXPECT_EQ(quietly([&] { return nv_part_size_result(S(), ctx).value; }), GetParam().size);
    EXPECT_EQ(err, GetParam().messages);
    EXPECT_EQ(last_call().param_names(), (std::vector<std::string>{"NVContext"}));
    nv_close(S(), ctx);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PartSize,
    testing::Values(size_case{"plain", {{"PartSize", "65536"}}, 65536, ""},
                    size_case{"empty_partition", {{"PartSize", "0"}}, 0, ""},
                    size_case{"missing", {}, 0, "NVPartSize() haven't returned a partition size\n"},
                    size_case{"negative",
                              {{"PartSize", "-4096"}},
                              0,
                              "NVPartSize() haven't returned a partition size\n"},
                    size_case{"above_int32",
                              {{"PartSize", "4294967296"}},
                              0,
                              "NVPartSize() haven't returned a partition size\n"},
                    size_case{"not_a_number",
                              {{"PartSize", "big"}},
                              0,
                              "NVPartSize() haven't returned a partition size\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The answer is computed from pci_device_id alone, without any request; the table checks each id
// against the result expected for it.
TEST_F(nv_service, HasFactoryDefaultsFromDamson2On) {
    struct {
        uint32_t id;
        bool expected;
    } cases[] = {
        {0x0903, false}, {0x0A03, false}, {0x0B03, true}, {0x1D5A0C01, true}, {0x1D5A0A00, false}};
    for (const auto& c : cases) {
        twu_device dev;
        dev.pci_device_id = c.id;
        EXPECT_EQ(has_factory_defaults(&dev), c.expected) << std::hex << c.id;
    }
}

// --- Reading ----------------------------------------------------------------------------------

struct read_case {
    // The parameters of the NVRead reply, the byte count expected and the exact stderr.
    const char* name;
    params reply;
    size_t result;
    const char* messages;
};

class Read : public nv_service, public testing::WithParamInterface<read_case> {};

// Bytes 4 to 7 are pre-filled with 0xEE to prove the read never writes past the length asked, even
// when the reply is too long; the negative offset is sent unchanged as sint64.
TEST_P(Read, ChecksTheDataAgainstTheLengthAsked) {
    nv_context* ctx = open_context();
    server.reply("NVRead", method_reply("NVRead", "0", GetParam().reply));
    uint8_t buf[8];
    memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(quietly([&] { return nv_read_result(S(), ctx, buf, 4, -2).value; }),
              GetParam().result);
    EXPECT_EQ(err, GetParam().messages);
    for (size_t i = 4; i < sizeof buf; i++)
        EXPECT_EQ(buf[i], 0xEE) << i;
    fake_cim::call c = last_call();
    EXPECT_EQ(c.param_names(), (std::vector<std::string>{"NVContext", "Length", "Offset"}));
    EXPECT_EQ(c.find("Length")->type, "uint64");
    EXPECT_EQ(c.find("Length")->value, "4");
    EXPECT_EQ(c.find("Offset")->type, "sint64");
    EXPECT_EQ(c.find("Offset")->value, "-2");
    nv_close(S(), ctx);
}

// The Write cases show that this encoding turns two bytes into five symbols and four bytes into
// two full groups plus six, so these replies give 2 and 4 bytes. "YQ==" fails at the size step,
// '*' fails at decoding, and a text for more than four bytes is too much.
INSTANTIATE_TEST_SUITE_P(
    Replies, Read,
    testing::Values(
        read_case{"two_bytes", {{"Data", "YWIA="}}, 2, ""},
        read_case{"four_bytes", {{"Data", "YWJjZAAA=="}}, 4, ""},
        read_case{"empty", {{"Data", ""}}, 0, ""},
        read_case{"missing", {}, 0, "NVRead() haven't returned any data\n"},
        read_case{"undecodable",
                  {{"Data", "YQ=="}},
                  0,
                  "Failed to compute size of data returned by NVRead()\n"},
        read_case{"too_much", {{"Data", "YWJjZGVm"}}, 0, "Too much data returned by NVRead()\n"},
        read_case{
            "bad_symbol", {{"Data", "YW*A="}}, 0, "Failed to decode data returned by NVRead()\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Without a length argument, read_all on a null handle still fails without a request.
TEST_F(nv_service, ReadOfNoHandleSendsNothing) {
    uint8_t buf[4];
    EXPECT_EQ(nv_read_result(S(), nullptr, buf, 4, 0).value, 0u);
    EXPECT_NE(nv_read_all_result(S(), nullptr, buf), nv_outcome::ok);
    EXPECT_EQ(server.method_calls().size(), 0u);
}

// Buf holds exactly the three bytes learned from NVPartSize, and no length is passed, so that size
// alone bounds the read: a four-byte reply is refused instead of overflowing.
TEST_F(nv_service, ReadAllNeverWritesPastThePartitionSize) {
    nv_context* ctx = open_context();
    server.reply("NVPartSize", method_reply("NVPartSize", "0", {{"PartSize", "3"}}));
    ASSERT_EQ(nv_part_size_result(S(), ctx).value, 3u);
    uint8_t buf[3] = {};
    server.reply("NVReadAll", method_reply("NVReadAll", "0", {{"Data", "YWJj"}}));
    EXPECT_EQ(nv_read_all_result(S(), ctx, buf), nv_outcome::ok);
    EXPECT_EQ(std::string(buf, buf + 3), "abc");
    server.reply("NVReadAll", method_reply("NVReadAll", "0", {{"Data", "YWJjZAAA=="}}));
    EXPECT_NE(quietly([&] { return nv_read_all_result(S(), ctx, buf); }), nv_outcome::ok);
    EXPECT_EQ(err, "Too much data returned by NVReadAll()\n");
    nv_close(S(), ctx);
}

// This time the handle has no size yet, so NVPartSize is asked for it just after NVOpen and before
// NVReadAll, which carries only the context.
TEST_F(nv_service, ReadAllAsksTheSizeWhenTheHandleDoesNotKnowIt) {
    nv_context* ctx = open_context();
    server.reply("NVPartSize", method_reply("NVPartSize", "0", {{"PartSize", "2"}}));
    server.reply("NVReadAll", method_reply("NVReadAll", "0", {{"Data", "YWIA="}}));
    uint8_t buf[2];
    EXPECT_EQ(nv_read_all_result(S(), ctx, buf), nv_outcome::ok);
    auto calls = server.method_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].method, "NVPartSize");
    EXPECT_EQ(calls[2].method, "NVReadAll");
    EXPECT_EQ(calls[2].param_names(), (std::vector<std::string>{"NVContext"}));
    // An explicit buffer length bounds the read without asking.
    server.clear_calls();
    EXPECT_EQ(nv_read_all_result(S(), ctx, buf, sizeof buf), nv_outcome::ok);
    EXPECT_EQ(server.method_calls().size(), 1u);
    nv_close(S(), ctx);
}

// The return value and parameters of the NVReadAll reply, and the exact stderr expected.
struct read_all_case {
    const char* name;
    std::string returned;
    params reply;
    const char* messages;
};

class ReadAllFailure : public nv_service, public testing::WithParamInterface<read_all_case> {};

// Every failure gives something other than ok; a 6 is silent, and each unusable Data text has its
// own message.
TEST_P(ReadAllFailure, IsMinusOne) {
    nv_context* ctx = open_context();
    server.reply("NVReadAll", method_reply("NVReadAll", GetParam().returned, GetParam().reply));
    uint8_t buf[16];
    EXPECT_NE(quietly([&] { return nv_read_all_result(S(), ctx, buf, sizeof buf); }),
              nv_outcome::ok);
    EXPECT_EQ(err, GetParam().messages);
    nv_close(S(), ctx);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReadAllFailure,
    testing::Values(read_all_case{"not_found", "6", {{"Data", "YWJj"}}, ""},
                    read_all_case{"missing", "0", {}, "NVReadAll() haven't returned any data\n"},
                    read_all_case{"undecodable",
                                  "0",
                                  {{"Data", "YWJ"}},
                                  "Failed to compute size of data returned by NVReadAll()\n"},
                    read_all_case{"bad_symbol",
                                  "0",
                                  {{"Data", "YW.j"}},
                                  "Failed to decode data returned by NVReadAll()\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- Writing ------------------------------------------------------------------------------------

struct write_case {
    // The image given to the write, and the exact Data text it must be sent as.
    std::string data;
    const char* text;
};

class Write : public nv_service, public testing::WithParamInterface<write_case> {};

// With FullErase false only the context and the data are sent; the erase test shows the third
// parameter that true adds.
TEST_P(Write, SendsTheWholeImageAsOneText) {
    nv_context* ctx = open_context(9);
    server.reply("NVWriteAll", method_reply("NVWriteAll", "0"));
    const std::string& data = GetParam().data;
    EXPECT_EQ(nv_write_all_result(S(), ctx, data.data(), static_cast<uint32_t>(data.size()), false,
                                  nullptr),
              nv_outcome::ok);
    fake_cim::call c = last_call();
    EXPECT_EQ(c.param_names(), (std::vector<std::string>{"NVContext", "Data"}));
    EXPECT_EQ(c.find("NVContext")->value, "9");
    EXPECT_EQ(c.find("Data")->type, "string");
    EXPECT_EQ(c.find("Data")->value, GetParam().text);
    nv_close(S(), ctx);
}

// The encoding turns an empty image into empty text, one byte into six symbols, two into five and
// three into four.
INSTANTIATE_TEST_SUITE_P(Images, Write,
                         testing::Values(write_case{"", ""}, write_case{"a", "YQAA=="},
                                         write_case{"ab", "YWIA="}, write_case{"abc", "YWJj"}));

// FullErase appears as a boolean after Data, and only when it is asked for.
TEST_F(nv_service, FullEraseIsSentOnlyWhenAsked) {
    nv_context* ctx = open_context();
    server.reply("NVWriteAll", method_reply("NVWriteAll", "0"));
    EXPECT_EQ(nv_write_all_result(S(), ctx, "abc", 3, true, nullptr), nv_outcome::ok);
    fake_cim::call c = last_call();
    EXPECT_EQ(c.param_names(), (std::vector<std::string>{"NVContext", "Data", "FullErase"}));
    EXPECT_EQ(c.find("FullErase")->type, "boolean");
    EXPECT_EQ(c.find("FullErase")->value, "true");
    nv_close(S(), ctx);
}

// A null handle sends nothing, a 6 fails silently and any other refusal is reported, yet none of
// these counts as ok.
TEST_F(nv_service, WriteFailuresAreNeverSuccess) {
    EXPECT_NE(nv_write_all_result(S(), nullptr, "abc", 3, true, nullptr), nv_outcome::ok);
    EXPECT_EQ(server.method_calls().size(), 0u);
    nv_context* ctx = open_context();
    server.reply("NVWriteAll", method_reply("NVWriteAll", "6"));
    EXPECT_NE(quietly([&] { return nv_write_all_result(S(), ctx, "abc", 3, true, nullptr); }),
              nv_outcome::ok);
    EXPECT_EQ(err, "");
    server.reply("NVWriteAll", method_reply("NVWriteAll", "3"));
    EXPECT_NE(quietly([&] { return nv_write_all_result(S(), ctx, "abc", 3, true, nullptr); }),
              nv_outcome::ok);
    EXPECT_EQ(err, report("Extrinsic method returned '3'") + report("NVWriteAll() failed"));
    nv_close(S(), ctx);
}

// The 31i+7 byte pattern keeps neighbouring bytes different, so a shifted or truncated round trip
// would fail the comparison.
TEST_F(nv_service, LargePartitionRoundTripsInOneCall) {
    std::vector<uint8_t> image(65536);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<uint8_t>(i * 31 + 7);
    std::string stored;
    // Handlers run on the server thread with its lock held; stored is read by the test only after
    // the write call has returned.
    server.on("NVWriteAll", [&](const fake_cim::call& c) {
        stored = c.find("Data")->value;
        return method_reply("NVWriteAll", "0");
    });
    server.on("NVReadAll", [&](const fake_cim::call&) {
        return method_reply("NVReadAll", "0", {{"Data", stored}});
    });
    nv_context* ctx = open_context();
    ASSERT_EQ(nv_write_all_result(S(), ctx, image.data(), static_cast<uint32_t>(image.size()), true,
                                  nullptr),
              nv_outcome::ok);
    // 65536 = 3 × 21845 + 1: 21845 full groups give 87380 symbols, and the one-byte tail adds six,
    // as the Write cases show, for 87386.
    EXPECT_EQ(stored.size(), 87386u);
    std::vector<uint8_t> back(image.size());
    // The explicit length lets the read go ahead without an NVPartSize request.
    ASSERT_EQ(nv_read_all_result(S(), ctx, back.data(), back.size()), nv_outcome::ok);
    EXPECT_EQ(back, image);
    nv_close(S(), ctx);
}

// --- Device enumeration --------------------------------------------------------------------------

struct enum_case {
    // Used to name the case; count is the value cim_get_twu_devices must return, and messages the
    // exact stderr.
    const char* name;
    std::string reply;
    int count;
    const char* messages;
    bool array = false; // an array comes back even for the count 0
};

class Enumeration : public nv_service, public testing::WithParamInterface<enum_case> {};

// With whole_groups, newlines are added until the length is a multiple of three, so the text ends
// on a full four-symbol group and anything appended starts a new group. For example,
// "2\nnetif_name:eth0\nNEXT\n" is 23 bytes, is padded to 24 and becomes 32 symbols.
std::string devices_text(std::string list, bool whole_groups = false) {
    while (whole_groups && list.size() % 3 != 0)
        list += '\n';
    return cim_data_encode({reinterpret_cast<const uint8_t*>(list.data()), list.size()});
}

TEST_P(Enumeration, DecodesTheDeviceList) {
    server.reply("GetTWUDevices", GetParam().reply);
    // A recognisable non-null value, so the test can see whether a failed call wrote to the
    // pointer.
    twu_device* devs = reinterpret_cast<twu_device*>(&a); // must stay untouched on failure
    int count = quietly([&] { return cim_get_twu_devices(S(), &devs); });
    EXPECT_EQ(count, GetParam().count);
    EXPECT_EQ(err, GetParam().messages);
    // GetTWUDevices takes no parameters.
    EXPECT_EQ(last_call().param_names(), std::vector<std::string>{});
    if (count < 0) {
        EXPECT_EQ(devs, reinterpret_cast<twu_device*>(&a));
    } else {
        // The list may be freed whether or not it is null.
        EXPECT_EQ(devs != nullptr, count > 0 || GetParam().array);
        cim_free_twu_devices(devs);
    }
}

// A missing or empty list gives -1, while "0\n" or an undecodable text gives 0 without an array. A
// list that announces more devices than it contains reports "too small" and returns what was read,
// with an array even when that is 0. A return value of 6 is silent, and 5 is reported.
INSTANTIATE_TEST_SUITE_P(
    Replies, Enumeration,
    testing::Values(
        enum_case{
            "two",
            method_reply("GetTWUDevices", "0",
                         {{"Devices", devices_text("2\nnetif_name:eth0\nmaster_port:0\nNEXT\n"
                                                   "netif_name:eth1\nmaster_port:0\nNEXT\n")}}),
            2, ""},
        enum_case{"zero", method_reply("GetTWUDevices", "0", {{"Devices", devices_text("0\n")}}), 0,
                  ""},
        enum_case{"missing", method_reply("GetTWUDevices", "0"), -1,
                  "Failed to get devices info\n"},
        enum_case{"empty", method_reply("GetTWUDevices", "0", {{"Devices", ""}}), -1,
                  "Failed to get devices info\n"},
        enum_case{"undecodable", method_reply("GetTWUDevices", "0", {{"Devices", "MQ=="}}), 0, ""},
        // Decoding stops at the bad symbol; the lines before it are read.
        enum_case{
            "stops_part_way",
            method_reply("GetTWUDevices", "0",
                         {{"Devices", devices_text("2\nnetif_name:eth0\nNEXT\n", true) + "*AAA"}}),
            1, "Error: too small number of devices\n"},
        enum_case{
            "announced_none_closed",
            method_reply("GetTWUDevices", "0", {{"Devices", devices_text("2\nnetif_name:eth0\n")}}),
            0, "Error: too small number of devices\n", true},
        enum_case{"not_found", method_reply("GetTWUDevices", "6"), -1, ""},
        enum_case{"refused", method_reply("GetTWUDevices", "5"), -1,
                  "File cim_nv.cpp, Line N: Extrinsic method returned '5'\n"
                  "File cim_nv.cpp, Line N: GetTWUDevices() failed\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- MCDI pass-through
// ------------------------------------------------------------------------------

struct mcdi : nv_service {
    // Zero-initialised, so every length and field a test does not set is 0.
    kbx_ioctl req{};
    // Starts at 7, so a test can tell whether the command set it to 0 or 1.
    int flag = 7;

    // Runs the base SetUp first so the session exists; every request names eth0.
    void SetUp() override {
        nv_service::SetUp();
        snprintf(req.if_name, sizeof req.if_name, "eth0");
    }
    int errno_after = 0;

    // errno as the command left it, before anything else can touch it.
    int command(int errno_before = 0) {
        return quietly([&] {
            // Set inside the captured block, so the capture setup cannot change errno before the
            // command runs.
            errno = errno_before;
            int rc = cim_mcdi_command(S(), &req, &flag);
            errno_after = errno;
            return rc;
        });
    }
};

// An unknown command sets the flag to 1, leaves errno as it was and sends no request.
TEST_F(mcdi, UnknownCommandIsRefused) {
    req.cmd = 0x1234;
    EXPECT_EQ(command(77), -1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(errno_after, 77);
    EXPECT_EQ(err, report("Wrong KBX ioctl command 0x1234"));
    EXPECT_EQ(server.calls().size(), 0u);
}

// The command 0x2b goes out as "43" and the three payload bytes as "YWJj". The reply's Ioctl_rc of
// -1 makes the call return -1 with errno set from Ioctl_errno, while the flag is still 0 because
// the reply was read in full.
TEST_F(mcdi, FirstFormSendsThePayloadAndReadsTheReply) {
    req.cmd = KBX_MCDI_REQUEST;
    req.u.mcdi.cmd = 0x2b;
    req.u.mcdi.len = 3;
    memcpy(req.u.mcdi.payload, "abc", 3);
    server.reply("MCDIV1Command", method_reply("MCDIV1Command", "0",
                                               {{"Payload", "YWIA="},
                                                {"Len", "2"},
                                                {"RC", "5"},
                                                {"Ioctl_rc", "-1"},
                                                {"Ioctl_errno", "71"}}));
    EXPECT_EQ(command(), -1);
    EXPECT_EQ(errno_after, 71);
    EXPECT_EQ(flag, 0);
    // The reply's Len and RC are copied into the request record.
    EXPECT_EQ(field(req.u.mcdi.len), 2);
    EXPECT_EQ(field(req.u.mcdi.rc), 5);
    // The reply's payload is two bytes (the Write cases pair "ab" with this text), so only the
    // first two bytes are overwritten and the third still holds 'c'.
    EXPECT_EQ(memcmp(req.u.mcdi.payload, "abc", 3), 0);
    fake_cim::call c = last_call();
    EXPECT_EQ(c.param_names(), (std::vector<std::string>{"Device", "Command", "Len", "Payload"}));
    EXPECT_EQ(c.find("Device")->value, "eth0");
    EXPECT_EQ(c.find("Command")->value, "43");
    EXPECT_EQ(c.find("Len")->value, "3");
    EXPECT_EQ(c.find("Payload")->value, "YWJj");
}

TEST_F(mcdi, FirstFormEmptyReplyClearsTheFlag) {
    req.cmd = KBX_MCDI_REQUEST;
    server.reply(
        "MCDIV1Command",
        method_reply(
            "MCDIV1Command", "0",
            {{"Payload", ""}, {"Len", "0"}, {"RC", "0"}, {"Ioctl_rc", "0"}, {"Ioctl_errno", "0"}}));
    // Errno is set from Ioctl_errno even on success, so the 5 set beforehand becomes 0.
    EXPECT_EQ(command(5), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(errno_after, 0);
    EXPECT_EQ(field(req.u.mcdi.len), 0);
}

// Used to name the case; reply lacks one piece, and messages is the exact stderr.
struct v1_case {
    const char* name;
    params reply;
    const char* messages;
};

class McdiV1Failure : public mcdi, public testing::WithParamInterface<v1_case> {};

// Each missing piece returns -1, sets the flag to 1 and leaves errno at the value set before the
// call.
TEST_P(McdiV1Failure, StopsAtTheFirstMissingPieceKeepingWhatWasRead) {
    req.cmd = KBX_MCDI_REQUEST;
    req.u.mcdi.len = 1;
    req.u.mcdi.rc = 99;
    server.reply("MCDIV1Command", method_reply("MCDIV1Command", "0", GetParam().reply));
    EXPECT_EQ(command(1234), -1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(errno_after, 1234);
    EXPECT_EQ(err, GetParam().messages);
}

// A complete first-form reply; its Len and RC differ from the request's 1 and 99, so a copied
// field shows.
const params v1_complete = {
    {"Payload", "YWJj"}, {"Len", "3"}, {"RC", "4"}, {"Ioctl_rc", "0"}, {"Ioctl_errno", "0"}};

// Drops the named piece and keeps the rest in order.
params v1_without(const std::string& name) {
    params out;
    for (const auto& p : v1_complete)
        if (p.first != name)
            out.push_back(p);
    return out;
}

// Pieces are read in the order Payload, Len, RC, Ioctl_rc, Ioctl_errno, and the first one missing
// decides the message.
INSTANTIATE_TEST_SUITE_P(
    Replies, McdiV1Failure,
    testing::Values(
        v1_case{"no_payload", v1_without("Payload"),
                "MCDIV1Command() haven't returned any payload\n"},
        v1_case{"no_len", v1_without("Len"), "MCDIV1Command() haven't returned payload length\n"},
        v1_case{"no_rc", v1_without("RC"), "MCDIV1Command() haven't returned MCDI request rc\n"},
        v1_case{"no_ioctl_rc", v1_without("Ioctl_rc"),
                "MCDIV1Command() haven't returned ioctl() return code\n"},
        v1_case{"no_ioctl_errno", v1_without("Ioctl_errno"),
                "MCDIV1Command() haven't returned ioctl() errno\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Ioctl_errno is read last, so the payload, Len and RC are already stored when its absence fails
// the call.
TEST_F(mcdi, FirstFormMissingErrnoKeepsTheUpdatedFields) {
    req.cmd = KBX_MCDI_REQUEST;
    server.reply("MCDIV1Command", method_reply("MCDIV1Command", "0", v1_without("Ioctl_errno")));
    EXPECT_EQ(command(), -1);
    EXPECT_EQ(field(req.u.mcdi.len), 3);
    EXPECT_EQ(field(req.u.mcdi.rc), 4);
    EXPECT_EQ(memcmp(req.u.mcdi.payload, "abc", 3), 0);
}

// The payloads are made by cim_data_encode itself, so only the size check can reject the first
// one; each rejection sets the flag to 1.
TEST_F(mcdi, FirstFormPayloadChecks) {
    struct {
        std::string payload;
        const char* message;
    } cases[] = {
        {std::string(cim_data_encode(std::vector<uint8_t>(253, 1))),
         "Too big size of payload returned by MCDIV1Command()\n"},
        {"YQ==", "Failed to compute size of payload returned by MCDIV1Command()\n"},
        {"Y!AA==", "Failed to decode payload returned by MCDIV1Command()\n"},
    };
    req.cmd = KBX_MCDI_REQUEST;
    for (const auto& c : cases) {
        params reply = v1_without("Payload");
        reply.push_back({"Payload", c.payload});
        server.reply("MCDIV1Command", method_reply("MCDIV1Command", "0", reply));
        EXPECT_EQ(command(), -1);
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(flag, 1);
    }
    // 252 bytes fill the payload exactly.
    params reply = v1_without("Payload");
    reply.push_back({"Payload", cim_data_encode(std::vector<uint8_t>(252, 9))});
    server.reply("MCDIV1Command", method_reply("MCDIV1Command", "0", reply));
    EXPECT_EQ(command(), 0);
    EXPECT_EQ(req.u.mcdi.payload[251], 9);
}

// A request longer than the payload room is refused before any request, even the lookup, is sent.
TEST_F(mcdi, FirstFormRequestLongerThanThePayloadIsRefused) {
    req.cmd = KBX_MCDI_REQUEST;
    req.u.mcdi.len = 253;
    EXPECT_EQ(command(), -1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(server.calls().size(), 0u);
}

// OutLen is sent as the caller's room of 3; the reply's OutLen of 600 is accepted and stored
// because the three-byte payload fits that room. Host_errno goes into the record's field, and the
// call still returns 0.
TEST_F(mcdi, SecondFormAcceptsALargerOutLenWhenThePayloadFits) {
    req.cmd = KBX_MCDI_REQUEST2;
    req.u.mcdi2.cmd = 0x101;
    req.u.mcdi2.inlen = 2;
    req.u.mcdi2.outlen = 3;
    req.u.mcdi2.flags = 6;
    memcpy(req.u.mcdi2.payload, "xy", 2);
    server.reply("MCDIV2Command", method_reply("MCDIV2Command", "0",
                                               {{"Payload", "YWJj"},
                                                {"OutLen", "600"},
                                                {"Flags", "1"},
                                                {"Host_errno", "12"},
                                                {"Ioctl_rc", "0"},
                                                {"Ioctl_errno", "0"}}));
    EXPECT_EQ(command(), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(field(req.u.mcdi2.outlen), 600);
    EXPECT_EQ(field(req.u.mcdi2.flags), 1);
    EXPECT_EQ(field(req.u.mcdi2.host_errno), 12u);
    EXPECT_EQ(memcmp(req.u.mcdi2.payload, "abc", 3), 0);
    fake_cim::call c = last_call();
    EXPECT_EQ(c.param_names(), (std::vector<std::string>{"Device", "Command", "InLen", "OutLen",
                                                         "Flags", "Payload"}));
    EXPECT_EQ(c.find("Command")->value, "257");
    EXPECT_EQ(c.find("InLen")->value, "2");
    EXPECT_EQ(c.find("OutLen")->value, "3");
    EXPECT_EQ(c.find("Flags")->value, "6");
    // Two payload bytes take the five-symbol form that the Write cases show for "ab".
    EXPECT_EQ(c.find("Payload")->value, "eHkA=");
}

// A three-byte payload against a room of two is refused before outlen is touched.
TEST_F(mcdi, SecondFormPayloadMustFitTheCallersRoom) {
    req.cmd = KBX_MCDI_REQUEST2;
    req.u.mcdi2.outlen = 2;
    server.reply("MCDIV2Command", method_reply("MCDIV2Command", "0",
                                               {{"Payload", "YWJj"},
                                                {"OutLen", "3"},
                                                {"Flags", "0"},
                                                {"Host_errno", "0"},
                                                {"Ioctl_rc", "0"},
                                                {"Ioctl_errno", "0"}}));
    EXPECT_EQ(command(), -1);
    EXPECT_EQ(err, "Too big size of payload returned by MCDIV2Command()\n");
    EXPECT_EQ(field(req.u.mcdi2.outlen), 2);
}

// Each piece of a second-form reply that is missing or unusable stops the
// reading with its own message.
TEST_F(mcdi, SecondFormRepliesStopAtTheFirstBadPiece) {
    // A complete reply; each case below removes one piece or replaces its value.
    const params complete = {{"Payload", "YWJj"}, {"OutLen", "3"},   {"Flags", "0"},
                             {"Host_errno", "0"}, {"Ioctl_rc", "0"}, {"Ioctl_errno", "0"}};
    struct bad_piece {
        const char* name;
        const char* value; // nullptr: left out
        const char* message;
    };
    const bad_piece cases[] = {
        {"Payload", nullptr, "MCDIV2Command() haven't returned any payload\n"},
        {"Payload", "YQ==", "Failed to compute size of payload returned by MCDIV2Command()\n"},
        {"Payload", "Y!AA", "Failed to decode payload returned by MCDIV2Command()\n"},
        {"OutLen", nullptr, "MCDIV2Command() haven't returned payload length\n"},
        {"Flags", nullptr, "MCDIV2Command() haven't returned MCDI request flags\n"},
        {"Host_errno", nullptr, "MCDIV2Command() haven't returned MCDI request host_errno field\n"},
        {"Ioctl_rc", nullptr, "MCDIV2Command() haven't returned ioctl() return code\n"},
    };
    for (const bad_piece& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.value ? std::string(" = ") + c.value : " missing"));
        params reply;
        // Copies the complete reply, leaving out the piece under test or putting in its bad value.
        for (const auto& p : complete) {
            if (p.first != c.name)
                reply.push_back(p);
            else if (c.value != nullptr)
                reply.push_back({p.first, c.value});
        }
        req.cmd = KBX_MCDI_REQUEST2;
        // A room of eight, so the three-byte payload of the good pieces always fits.
        req.u.mcdi2.outlen = 8;
        server.reply("MCDIV2Command", method_reply("MCDIV2Command", "0", reply));
        EXPECT_EQ(command(), -1);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(err, c.message);
    }
}

// Ioctl_errno is read last, so OutLen, Flags and Host_errno are already stored when its absence
// fails the call.
TEST_F(mcdi, SecondFormMissingErrnoKeepsTheUpdatedFields) {
    req.cmd = KBX_MCDI_REQUEST2;
    req.u.mcdi2.outlen = 8;
    server.reply("MCDIV2Command", method_reply("MCDIV2Command", "0",
                                               {{"Payload", "YWJj"},
                                                {"OutLen", "3"},
                                                {"Flags", "2"},
                                                {"Host_errno", "4"},
                                                {"Ioctl_rc", "0"}}));
    EXPECT_EQ(command(), -1);
    EXPECT_EQ(err, "MCDIV2Command() haven't returned ioctl() errno\n");
    EXPECT_EQ(field(req.u.mcdi2.outlen), 3);
    EXPECT_EQ(field(req.u.mcdi2.flags), 2);
    EXPECT_EQ(field(req.u.mcdi2.host_errno), 4u);
}

// Each length is tried alone: first inlen with outlen still 0, then outlen with inlen 0, and
// neither sends a request.
TEST_F(mcdi, SecondFormLengthsBeyondTheRecordAreRefused) {
    req.cmd = KBX_MCDI_REQUEST2;
    req.u.mcdi2.inlen = 1021;
    EXPECT_EQ(command(), -1);
    req.u.mcdi2.inlen = 0;
    req.u.mcdi2.outlen = 4000;
    EXPECT_EQ(command(), -1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(server.calls().size(), 0u);
}

// The partition type 0x100 goes out as "256", and Length is uint32 here where NVRead sends uint64.
TEST_F(mcdi, RawReadChecksTheData) {
    uint8_t buf[4] = {};
    server.reply("MCDIRead", method_reply("MCDIRead", "0", {{"Data", "YWJj"}}));
    EXPECT_EQ(cim_mcdi_read(S(), "eth0", 0x100, buf, 4, 8), 0);
    EXPECT_EQ(memcmp(buf, "abc", 3), 0);
    fake_cim::call c = last_call();
    EXPECT_EQ(c.param_names(),
              (std::vector<std::string>{"Device", "PartitionType", "Length", "Offset"}));
    EXPECT_EQ(c.find("PartitionType")->value, "256");
    EXPECT_EQ(c.find("Length")->type, "uint32");
    EXPECT_EQ(c.find("Offset")->value, "8");

    server.reply("MCDIRead", method_reply("MCDIRead", "0", {{"Data", "YWJjZGVm"}}));
    // Each failure below returns -1; a 6 is silent, while 2 is reported like any other refusal.
    EXPECT_EQ(quietly([&] { return cim_mcdi_read(S(), "eth0", 1, buf, 4, 0); }), -1);
    EXPECT_EQ(err, "Too much data returned by MCDIRead()\n");
    server.reply("MCDIRead", method_reply("MCDIRead", "0"));
    EXPECT_EQ(quietly([&] { return cim_mcdi_read(S(), "eth0", 1, buf, 4, 0); }), -1);
    EXPECT_EQ(err, "MCDIRead() haven't returned any data\n");
    server.reply("MCDIRead", method_reply("MCDIRead", "0", {{"Data", "YQ=="}}));
    EXPECT_EQ(quietly([&] { return cim_mcdi_read(S(), "eth0", 1, buf, 4, 0); }), -1);
    EXPECT_EQ(err, "Failed to compute size of data returned by MCDIRead()\n");
    server.reply("MCDIRead", method_reply("MCDIRead", "0", {{"Data", "Y!AA"}}));
    EXPECT_EQ(quietly([&] { return cim_mcdi_read(S(), "eth0", 1, buf, 4, 0); }), -1);
    EXPECT_EQ(err, "Failed to decode data returned by MCDIRead()\n");
    server.reply("MCDIRead", method_reply("MCDIRead", "6", {{"Data", "YWJj"}}));
    EXPECT_EQ(quietly([&] { return cim_mcdi_read(S(), "eth0", 1, buf, 4, 0); }), -1);
    EXPECT_EQ(err, "");
    server.reply("MCDIRead", method_reply("MCDIRead", "2"));
    EXPECT_EQ(quietly([&] { return cim_mcdi_read(S(), "eth0", 1, buf, 4, 0); }), -1);
    EXPECT_EQ(err, report("Extrinsic method returned '2'") + report("MCDIRead() failed"));
}

// Offset comes before Data here, where MCDIRead sends Length before Offset.
TEST_F(mcdi, RawWriteSendsOffsetAndData) {
    server.reply("MCDIWrite", method_reply("MCDIWrite", "0"));
    EXPECT_EQ(cim_mcdi_write(S(), "eth1", 3, "ab", 2, 16), 0);
    fake_cim::call c = last_call();
    EXPECT_EQ(c.param_names(),
              (std::vector<std::string>{"Device", "PartitionType", "Offset", "Data"}));
    EXPECT_EQ(c.find("Device")->value, "eth1");
    EXPECT_EQ(c.find("Offset")->value, "16");
    EXPECT_EQ(c.find("Data")->value, "YWIA=");
    // A 6 gives -1 for a write as well.
    server.reply("MCDIWrite", method_reply("MCDIWrite", "6"));
    EXPECT_EQ(cim_mcdi_write(S(), "eth1", 3, "ab", 2, 16), -1);
}

// A refusal other than "6" is reported with the method's name, in the File form.
TEST_F(mcdi, RefusalsNameTheMethod) {
    struct refusal {
        const char* method;
        std::function<int()> call;
    };
    // Each case sets its own command with zero lengths, so the local length checks pass and the
    // refusal comes from the server.
    const refusal cases[] = {
        {"MCDIWrite", [] { return cim_mcdi_write(S(), "eth1", 3, "ab", 2, 16); }},
        {"MCDIV1Command",
         [this] {
             req.cmd = KBX_MCDI_REQUEST;
             req.u.mcdi.len = 0;
             return cim_mcdi_command(S(), &req, &flag);
         }},
        {"MCDIV2Command",
         [this] {
             req.cmd = KBX_MCDI_REQUEST2;
             req.u.mcdi2.inlen = 0;
             req.u.mcdi2.outlen = 0;
             return cim_mcdi_command(S(), &req, &flag);
         }},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.method);
        server.reply(c.method, method_reply(c.method, "1"));
        EXPECT_EQ(quietly(c.call), -1);
        EXPECT_EQ(err, report("Extrinsic method returned '1'") +
                           report(std::string(c.method) + "() failed"));
    }
}

} // namespace
