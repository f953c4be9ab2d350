// twsim as a program: HTTP and HTTPS, authentication, protocol errors, faults, the request log,
// persistence and start-up failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <httplib.h>

#include "data_text.h"
#include "support/twsim_runner.h"

namespace {

using twtest::twsim_config;
using twtest::twsim_process;

struct param {
    std::string name;
    std::string type;
    std::string value;
};

// Builds the CIM-XML of an extrinsic METHODCALL on the TW_NVAPI instance keyed Name=twsim in
// namespace tarnwick/cimv2. Parameters are appended in the given order, and names and values are
// pasted in without XML escaping, so they must not contain markup characters. For example,
// {"NVContext", "uint32", "7"} becomes <PARAMVALUE NAME="NVContext"
// PARAMTYPE="uint32"><VALUE>7</VALUE></PARAMVALUE>.
std::string extrinsic_body(const std::string& method, const std::vector<param>& params) {
    std::string body =
        R"(<?xml version="1.0" encoding="UTF-8"?><CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="1001" )"
        R"(PROTOCOLVERSION="1.0"><SIMPLEREQ><METHODCALL NAME=")" +
        method +
        R"("><LOCALINSTANCEPATH><LOCALNAMESPACEPATH><NAMESPACE NAME="tarnwick"/><NAMESPACE NAME="cimv2"/>)"
        R"(</LOCALNAMESPACEPATH><INSTANCENAME CLASSNAME="TW_NVAPI"><KEYBINDING NAME="Name"><KEYVALUE>twsim)"
        R"(</KEYVALUE></KEYBINDING></INSTANCENAME></LOCALINSTANCEPATH>)";
    for (const auto& p : params)
        body += R"(<PARAMVALUE NAME=")" + p.name + R"(" PARAMTYPE=")" + p.type + R"("><VALUE>)" +
                p.value + "</VALUE></PARAMVALUE>";
    return body + "</METHODCALL></SIMPLEREQ></MESSAGE></CIM>";
}

// An intrinsic EnumerateInstances request for class TW_NVAPI. The CIM error test rewrites its
// class, namespace or operation with regular expressions to make requests the server must refuse.
const char* const kEnumerate =
    R"(<?xml version="1.0" encoding="UTF-8"?><CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="1001" )"
    R"(PROTOCOLVERSION="1.0"><SIMPLEREQ><IMETHODCALL NAME="EnumerateInstances"><LOCALNAMESPACEPATH>)"
    R"(<NAMESPACE NAME="tarnwick"/><NAMESPACE NAME="cimv2"/></LOCALNAMESPACEPATH><IPARAMVALUE NAME="ClassName">)"
    R"(<CLASSNAME NAME="TW_NVAPI"/></IPARAMVALUE></IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>)";

// A parsed method reply: the return value and the out parameters, or the error code.
struct reply {
    // Stays 0 when no HTTP response arrived at all, for example when the server closed the
    // connection.
    int status = 0;
    std::string body;
    // Empty when the reply has no RETURNVALUE element, as in error replies and non-XML bodies.
    std::string return_value;
    // Keyed by parameter name. A name that appears twice keeps the last value found.
    std::map<std::string, std::string> out;
    // Empty unless the body holds an ERROR element.
    std::string error_code;
};

// The text between `open` and `close` after position `from`, with the position after it.
std::optional<std::pair<std::string, size_t>> between(const std::string& text,
                                                      const std::string& open,
                                                      const std::string& close, size_t from = 0) {
    // The search for `close` starts after the whole `open` marker, so the two markers never
    // overlap. For between("a<V>x</V>", "<V>", "</V>"), begin is 1 and end is 5, so the result is
    // ("x", 9).
    const size_t begin = text.find(open, from);
    if (begin == std::string::npos)
        return std::nullopt;
    const size_t end = text.find(close, begin + open.size());
    if (end == std::string::npos)
        return std::nullopt;
    // The second member points just past `close`, so a caller can resume scanning from there.
    return std::make_pair(text.substr(begin + open.size(), end - begin - open.size()),
                          end + close.size());
}

// Replies are read with plain searches: a regular expression over a 87 KiB value would
// exhaust the stack.
reply read_reply(const httplib::Result& r) {
    reply rep;
    // A failed transport leaves every field at its default, and tests read that as "no reply".
    if (!r)
        return rep;
    rep.status = r->status;
    rep.body = r->body;
    // The opening marker has no closing '>' so that it still matches when the element carries
    // attributes. VALUE is then searched only inside that element's text, never in an out
    // parameter.
    if (auto ret = between(rep.body, "<RETURNVALUE", "</RETURNVALUE>"))
        if (auto value = between(ret->first, "<VALUE>", "</VALUE>"))
            rep.return_value = value->first;
    // Only the first ERROR element counts. Its CODE text runs up to the next double quote.
    if (auto code = between(rep.body, "<ERROR CODE=\"", "\""))
        rep.error_code = code->first;
    // Walks PARAMVALUE elements left to right. Each name is paired with the first VALUE that
    // follows it, and the scan resumes after that VALUE.
    size_t pos = 0;
    while (auto name = between(rep.body, "<PARAMVALUE NAME=\"", "\"", pos)) {
        auto value = between(rep.body, "<VALUE>", "</VALUE>", name->second);
        // A name with no VALUE after it ends the scan, so any parameters after it are not read.
        if (!value)
            break;
        rep.out[name->first] = value->first;
        pos = value->second;
    }
    return rep;
}

// Each test starts its own twsim process through start(). client_ is bound to that process's url
// and credentials, so it must be rebuilt with connect() whenever the process is replaced or
// restarted.
class SimServer : public ::testing::Test {
  protected:
    // A connection the server closes must not end the test program.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    // Any previous process is replaced. The config is moved into the new process, and a client for
    // it is made straight away.
    void start(twsim_config config = {}) {
        sim_ = std::make_unique<twsim_process>(std::move(config));
        connect();
    }

    void connect() {
        // Drops the last character of the process url before handing it to httplib::Client.
        const std::string url = sim_->url().substr(0, sim_->url().size() - 1);
        client_ = std::make_unique<httplib::Client>(url);
        // The HTTPS test serves a certificate of the simulator's own, so verifying it would make
        // every HTTPS call fail.
        client_->enable_server_certificate_verification(false);
        // Every request from this client authenticates with the running process's user and
        // password.
        client_->set_basic_auth(sim_->user(), sim_->password());
        // The 10 s bound keeps a hung reply from stalling a test. The delay-stop test raises it.
        client_->set_read_timeout(10);
    }

    // The CIMMethod header has to name the same method as the body. A different name is refused as
    // header-mismatch in the protocol test.
    httplib::Headers cim_headers(const std::string& method) {
        return {
            {"CIMOperation", "MethodCall"}, {"CIMMethod", method}, {"CIMObject", "root/tarnwick"}};
    }

    reply post(const std::string& method, const std::string& body) {
        return read_reply(
            client_->Post("/", cim_headers(method), body, "application/xml; charset=\"utf-8\""));
    }

    reply call(const std::string& method, const std::vector<param>& params = {}) {
        return post(method, extrinsic_body(method, params));
    }

    // Opens a partition with NVOpen and Subtype 0. A non-zero return is recorded as a failure
    // without ending the test, and the NVContext text is returned, empty when the reply lacked it.
    std::string open(const std::string& device, int type) {
        reply r = call("NVOpen", {{"Device", "string", device},
                                  {"Type", "uint32", std::to_string(type)},
                                  {"Subtype", "uint32", "0"}});
        EXPECT_EQ(r.return_value, "0") << r.body;
        return r.out["NVContext"];
    }

    std::unique_ptr<twsim_process> sim_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(SimServer, WrongOrMissingPasswordGetsAnHtmlPage) {
    start();
    // No header, a wrong password (admin:wrong), credentials that are only blanks, another scheme.
    const char* const authorizations[] = {nullptr, "Basic YWRtaW46d3Jvbmc=", "Basic   ",
                                          "Bearer YWRtaW46dHdzaW0="};
    // Each attempt uses a new client that has no basic authentication set, so the only credentials
    // sent are the listed header, or none.
    for (const char* authorization : authorizations) {
        SCOPED_TRACE(authorization ? authorization : "no Authorization header");
        httplib::Client anonymous(sim_->url().substr(0, sim_->url().size() - 1));
        httplib::Headers headers = cim_headers("EnumerateInstances");
        if (authorization)
            headers.emplace("Authorization", authorization);
        auto r = anonymous.Post("/", headers, kEnumerate, "application/xml");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/html");
        EXPECT_NE(r->get_header_value("WWW-Authenticate").find("Basic"), std::string::npos);
        EXPECT_NE(r->body.find("<html>"), std::string::npos);
    }
    // Rejected requests are still logged, one entry per attempt, with the method taken from the
    // CIMMethod header.
    const auto calls = sim_->calls();
    ASSERT_EQ(calls.size(), std::size(authorizations));
    EXPECT_EQ(calls[0].status, 401);
    EXPECT_EQ(calls[0].result, "rejected");
    EXPECT_EQ(calls[0].method, "EnumerateInstances");
}

// Each malformed request is posted raw on the authenticated client and checked for its HTTP status
// and CIMError header. A final valid call then shows the server still serves after the refusals.
TEST_F(SimServer, ProtocolErrorsAreRefusedAndServingGoesOn) {
    start();
    struct bad_request {
        const char* what;
        httplib::Headers headers;
        std::string body;
        const char* content_type;
        int status;
        const char* cim_error;
    };
    // A valid body, used by the cases whose fault lies only in the headers or the media type.
    const std::string valid = extrinsic_body("GetTWUDevices", {});
    const bad_request cases[] = {
        {"no CIMOperation",
         {{"CIMMethod", "GetTWUDevices"}, {"CIMObject", "x"}},
         valid,
         "application/xml",
         400,
         "unsupported-operation"},
        {"no CIMMethod",
         {{"CIMOperation", "MethodCall"}, {"CIMObject", "x"}},
         valid,
         "application/xml",
         400,
         "header-mismatch"},
        {"other method in the header", cim_headers("NVOpen"), valid, "application/xml", 400,
         "header-mismatch"},
        {"not XML", cim_headers("GetTWUDevices"), "<CIM><MESS", "application/xml", 400,
         "request-not-well-formed"},
        {"not CIM", cim_headers("GetTWUDevices"), "<html/>", "application/xml", 400,
         "request-not-valid"},
        {"wrong media type", cim_headers("GetTWUDevices"), valid, "text/plain", 400,
         "request-not-valid"},
        {"batched", cim_headers("GetTWUDevices"),
         R"(<CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="1" PROTOCOLVERSION="1.0"><MULTIREQ/></MESSAGE></CIM>)",
         "application/xml", 501, "multiple-requests-unsupported"},
        {"binary garbage", cim_headers("GetTWUDevices"), std::string("\x00\xff\xfe<\x01", 5),
         "application/xml", 400, "request-not-well-formed"},
    };
    // A missing response aborts the test, because the later checks would then read a null result.
    for (const auto& c : cases) {
        auto r = client_->Post("/", c.headers, c.body, c.content_type);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_EQ(r->get_header_value("CIMError"), c.cim_error) << c.what;
    }
    // The same client succeeds after all eight refusals.
    const reply ok = call("GetTWUDevices");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.return_value, "0");
}

TEST_F(SimServer, CimErrorsForUnknownNamespaceClassAndOperation) {
    start();
    std::string body = kEnumerate;
    // Only the class name changes, and the server answers with error code 5.
    const reply unknown_class = post(
        "EnumerateInstances", std::regex_replace(body, std::regex("CLASSNAME NAME=\"TW_NVAPI\""),
                                                 "CLASSNAME NAME=\"CIM_Card\""));
    EXPECT_EQ(unknown_class.error_code, "5");
    const reply unknown_namespace =
        post("EnumerateInstances", std::regex_replace(body, std::regex("tarnwick"), "root"));
    EXPECT_EQ(unknown_namespace.error_code, "3");
    const reply unknown_operation = post(
        "DeleteClass", std::regex_replace(body, std::regex("EnumerateInstances"), "DeleteClass"));
    EXPECT_EQ(unknown_operation.error_code, "7");
    // The untouched request succeeds and lists the TW_NVAPI instance name.
    const reply instances = post("EnumerateInstances", body);
    EXPECT_EQ(instances.status, 200);
    EXPECT_NE(instances.body.find(R"(<INSTANCENAME CLASSNAME="TW_NVAPI"><KEYBINDING NAME="Name">)"),
              std::string::npos)
        << instances.body;
}

TEST_F(SimServer, WritesSurviveARestartAndReachTheStateFile) {
    start();
    // Seven bytes written with FullErase set. The read back covers the whole 4096-byte partition,
    // so byte 7 shows what lies past the written data.
    const std::vector<uint8_t> block{0x42, 0xAF, 0x03, 0xD7, 0x01, 0x02, 0xFF};
    const std::string h = open("eth1", 4);
    ASSERT_EQ(call("NVWriteAll", {{"NVContext", "uint32", h},
                                  {"Data", "string", twsim::encode_data_text(block)},
                                  {"FullErase", "boolean", "true"}})
                  .return_value,
              "0");
    // After the restart a new client is built from the process's current url and credentials
    // before any call.
    sim_->restart();
    connect();
    // The handle from before the restart is not reused; the partition is opened again.
    const std::string again = open("eth1", 4);
    const reply r = call("NVReadAll", {{"NVContext", "uint32", again}});
    ASSERT_EQ(r.return_value, "0");
    const auto data = twsim::decode_data_text(r.out.at("Data"));
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), 4096u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), data->begin()));
    // Index 7 is the first byte after the seven written ones.
    EXPECT_EQ((*data)[7], 0xFF);
    // The stored file behind eth1, type 4, must equal what the server returned, so reads are not
    // served from memory alone.
    EXPECT_EQ(sim_->partition("cedar0", "bootrom-cfg-port1"), *data);
}

TEST_F(SimServer, AKilledServerLeavesWholeContents) {
    start();
    const std::string h = open("eth4", 1);
    const reply before = call("NVReadAll", {{"NVContext", "uint32", h}});
    // The freshly read contents fix the partition size, so each pattern below fills the whole
    // partition.
    const std::vector<uint8_t> fresh = *twsim::decode_data_text(before.out.at("Data"));
    const std::vector<uint8_t> ones(fresh.size(), 0x11), twos(fresh.size(), 0x22);
    const std::string texts[] = {twsim::encode_data_text(ones), twsim::encode_data_text(twos)};
    // Atomic because the writer thread increments it while the main thread polls it.
    std::atomic<int> written{0};
    // Alternates the two patterns until a write does not return "0". This includes a call with no
    // reply, whose return_value is empty, so the thread ends once the server dies. Only this
    // thread uses client_ until it is joined.
    std::thread writer([&] {
        for (int i = 0;; ++i) {
            if (call("NVWriteAll", {{"NVContext", "uint32", h}, {"Data", "string", texts[i % 2]}})
                    .return_value != "0")
                return;
            ++written;
        }
    });
    // Waits for at least three completed writes, so the crash comes while writes are flowing.
    while (written < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sim_->crash();
    writer.join();
    const std::vector<uint8_t> stored = sim_->partition("damson2-0", "dynamic-cfg");
    // A partition mixing the two patterns, or of another size, fails this check.
    EXPECT_TRUE(stored == ones || stored == twos)
        << "a torn partition after " << written << " writes";
    sim_->restart();
    connect();
    const reply after = call("NVReadAll", {{"NVContext", "uint32", open("eth4", 1)}});
    // The restarted server serves exactly what was on disk after the crash.
    EXPECT_EQ(twsim::decode_data_text(after.out.at("Data")), stored);
}

TEST_F(SimServer, LogRecordsEveryCallInOrder) {
    start();
    const std::string h = open("eth0", 1);
    call("NVPartSize", {{"NVContext", "uint32", h}});
    call("NVRead",
         {{"NVContext", "uint32", h}, {"Length", "uint64", "4"}, {"Offset", "sint64", "0"}});
    const auto calls = sim_->calls();
    // NVOpen, NVPartSize and NVRead: one log entry per call, in order.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method, "NVOpen");
    // Parameters are logged as name and value pairs in request order, without their CIM types.
    EXPECT_EQ(calls[0].params, (std::vector<std::pair<std::string, std::string>>{
                                   {"Device", "eth0"}, {"Type", "1"}, {"Subtype", "0"}}));
    EXPECT_EQ(calls[0].out.at("NVContext"), h);
    EXPECT_EQ(calls[1].out.at("PartSize"), "16384");
    EXPECT_EQ(calls[2].param("Length"), "4");
    EXPECT_EQ(calls[2].result, "0");
    // seq counts from 1, so the third call has seq 3.
    EXPECT_EQ(calls[2].seq, 3u);
    EXPECT_EQ(sim_->count("NVOpen"), 1u);
}

// Each fault names a method and that method's 1-based call number. NVPartSize calls 1 to 7 each
// get a different kind. The log check expects 11 entries: NVOpen, seven NVPartSize calls,
// NVReadAll, NVWriteAll and a final NVRead, the first and last without a fault.
TEST_F(SimServer, EveryFaultKind) {
    twsim_config config;
    config.faults_json = R"({"faults": [
      {"method": "NVPartSize", "call": 1, "kind": "return", "value": "1"},
      {"method": "NVPartSize", "call": 2, "kind": "cim-error", "code": 4, "description": "bad context"},
      {"method": "NVPartSize", "call": 3, "kind": "missing-out", "param": "PartSize"},
      {"method": "NVPartSize", "call": 4, "kind": "not-xml"},
      {"method": "NVPartSize", "call": 5, "kind": "html", "status": 502},
      {"method": "NVPartSize", "call": 6, "kind": "close"},
      {"method": "NVPartSize", "call": 7, "kind": "delay", "ms": 300},
      {"method": "NVReadAll", "call": 1, "kind": "corrupt-data", "mode": "bad-symbol"},
      {"method": "NVWriteAll", "call": 1, "kind": "close", "execute": true}]})";
    start(std::move(config));
    const std::string h = open("eth4", 1);
    const std::vector<param> size_params{{"NVContext", "uint32", h}};

    reply r = call("NVPartSize", size_params);
    EXPECT_EQ(r.return_value, "1");
    // A "return" fault gives the configured value and no out parameters.
    EXPECT_TRUE(r.out.empty());
    r = call("NVPartSize", size_params);
    EXPECT_EQ(r.error_code, "4");
    EXPECT_NE(r.body.find("bad context"), std::string::npos);
    r = call("NVPartSize", size_params);
    EXPECT_EQ(r.return_value, "0");
    // "missing-out" still returns 0 but drops the named out parameter.
    EXPECT_FALSE(r.out.count("PartSize"));
    r = call("NVPartSize", size_params);
    EXPECT_EQ(r.status, 200);
    // "not-xml" answers 200 with a body that has no '<'.
    EXPECT_EQ(r.body.find('<'), std::string::npos);
    r = call("NVPartSize", size_params);
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body.find("<html>"), std::string::npos);
    // Posted directly rather than through call(), because read_reply would turn a missing response
    // into status 0 and lose the distinction. Either no response or an empty or failed one passes.
    auto closed = client_->Post("/", cim_headers("NVPartSize"),
                                extrinsic_body("NVPartSize", size_params), "application/xml");
    EXPECT_FALSE(closed && closed->status == 200 && !closed->body.empty());
    const auto before = std::chrono::steady_clock::now();
    r = call("NVPartSize", size_params);
    // The delayed call waits at least the configured 300 ms and then answers normally.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
    EXPECT_EQ(r.out.at("PartSize"), "65536");

    // Only NVContext is needed, so the size parameters are reused. "bad-symbol" keeps return value
    // 0 but makes Data fail to decode.
    r = call("NVReadAll", size_params);
    EXPECT_EQ(r.return_value, "0");
    EXPECT_FALSE(twsim::decode_data_text(r.out.at("Data")));

    // A lost reply after the write went through: the data is stored all the same.
    const std::vector<uint8_t> data{9, 8, 7};
    // With "execute": true the write is carried out before the connection is closed.
    closed = client_->Post(
        "/", cim_headers("NVWriteAll"),
        extrinsic_body("NVWriteAll", {{"NVContext", "uint32", h},
                                      {"Data", "string", twsim::encode_data_text(data)}}),
        "application/xml");
    EXPECT_FALSE(closed && closed->status == 200 && !closed->body.empty());
    // Reading the first three bytes back proves the write was stored even though its reply was
    // lost.
    r = call("NVRead",
             {{"NVContext", "uint32", h}, {"Length", "uint64", "3"}, {"Offset", "sint64", "0"}});
    EXPECT_EQ(twsim::decode_data_text(r.out.at("Data")), data);

    const auto calls = sim_->calls();
    std::vector<std::string> faults;
    for (const auto& c : calls)
        faults.push_back(c.fault);
    EXPECT_EQ(faults,
              (std::vector<std::string>{"", "return", "cim-error", "missing-out", "not-xml", "html",
                                        "close", "delay", "corrupt-data", "close", ""}));
    // calls[1] is the first NVPartSize call, whose "return" fault replaced the method without
    // running it.
    EXPECT_FALSE(calls[1].executed);
    // calls[9] is the NVWriteAll whose connection was closed after the write ran.
    EXPECT_TRUE(calls[9].executed);
}

TEST_F(SimServer, ServesHttpsWithItsOwnCertificate) {
    twsim_config config;
    config.https = true;
    start(std::move(config));
    // rfind with start position 0 only matches at the beginning, so this is a prefix check.
    ASSERT_EQ(sim_->url().rfind("https://", 0), 0u);
    const reply r = call("GetTWUDevices");
    EXPECT_EQ(r.return_value, "0");
    const auto list = twsim::decode_data_text(r.out.at("Devices"));
    ASSERT_TRUE(list);
    EXPECT_EQ(std::string(list->begin(), list->begin() + 2), "7\n");
    // A clean stop exits with status 0.
    EXPECT_EQ(sim_->stop(), 0);
}

// A delay fault must not hold the process after SIGTERM: tests and labs stop twsim while a
// client waits on a long delay, and the stop used to last as long as the delay.
TEST_F(SimServer, StopsAtOnceWhileADelayFaultSleeps) {
    start({.preset = "cedar",
           .faults_json =
               R"({"faults": [{"method": "GetTWUDevices", "kind": "delay", "ms": 600000}]})"});
    // Raised so the waiting request is still open while the stop is measured, instead of ending on
    // the client's own 10 s timeout.
    client_->set_read_timeout(60);
    std::thread waiting([this] { call("GetTWUDevices"); });
    // Long enough for the request to reach the delay; the stop is what is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(sim_->stop(), 0);
    const auto took = std::chrono::steady_clock::now() - begin;
    // Joined only after the measurement. The thread returns once its request ends, whether the
    // server closes it or the timeout expires.
    waiting.join();
    // The delay is 600000 ms, so a stop under 5 s shows it did not wait for the sleep.
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(SimStartup, FailuresAreReportedWithAStatus) {
    // The process id keeps the directory apart from concurrent runs of the same test.
    const auto dir =
        std::filesystem::path(::testing::TempDir()) / ("sim_startup_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "bad-host.json")
        << R"({"adapters": [{"family": "CEDAR", "serial": "S", "ports": [
      {"netif": "eth0", "mac": "zz", "pci_addr": "0000:01:00.0"}]}]})";
    std::ofstream(dir / "bad-faults.json")
        << R"({"faults": [{"method": "NVOpen", "kind": "nope"}]})";
    // State directories whose description was cut short or emptied.
    std::filesystem::create_directories(dir / "cut-state");
    std::ofstream(dir / "cut-state" / "twsim-state.json") << R"({"format": 1, "ho)";
    std::filesystem::create_directories(dir / "empty-state");
    std::ofstream(dir / "empty-state" / "twsim-state.json");
    struct start_case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Every configuration error exits with status 2 and puts the listed text on its error output.
    const start_case cases[] = {
        {{"--host", (dir / "bad-host.json").string()},
         2,
         "adapters[0].ports[0].mac: not a MAC address"},
        {{"--host", (dir / "missing.json").string()}, 2, "cannot read host description"},
        {{"--preset", "nope"}, 2, "unknown preset nope"},
        {{"--faults", (dir / "bad-faults.json").string()}, 2, "faults[0]: unknown kind nope"},
        {{"--colour"}, 2, "unknown argument --colour"},
        {{"--state", (dir / "cut-state").string()}, 2, "twsim-state.json is not JSON"},
        {{"--state", (dir / "empty-state").string()}, 2, "twsim-state.json is empty"},
    };
    for (const auto& c : cases) {
        // run_twsim returns the exit status and the error output of one twsim run.
        const auto [status, err] = twtest::run_twsim(c.args);
        EXPECT_EQ(status, c.status) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // A refused state is left as it was found.
    std::ifstream cut(dir / "cut-state" / "twsim-state.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cut), {}), R"({"format": 1, "ho)");
    std::filesystem::remove_all(dir);

    // A running instance holds a port, so a second instance listening on the same address has to
    // fail.
    twsim_process first;
    const std::string url = first.url();
    // Takes the text between the last ':' and the final character. For a url ending in ":8123/",
    // this gives "8123".
    const std::string port = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
    const auto [status, err] = twtest::run_twsim({"--http", "--listen", "127.0.0.1:" + port});
    // A listen failure exits with 1, which is distinct from the configuration errors' 2.
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
}

} // namespace
