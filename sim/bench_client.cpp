// twsim-bench: one keep-alive client that calls one provider method as fast as twsim answers,
// for scripts/bench-sim.sh. Every reply is checked for return value 0 (and, for whole-partition
// reads, for the expected data length), so a fast failure does not pass for speed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <malloc.h>

#include <httplib.h>

namespace {

// Builds a whole extrinsic METHODCALL for `method` on the TW_NVAPI instance keyed Name=twsim in
// namespace tarnwick/cimv2. `params` is spliced in raw, so it must already be PARAMVALUE markup
// such as param() returns.
std::string call_body(const std::string& method, const std::string& params) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="1001" )"
           R"(PROTOCOLVERSION="1.0"><SIMPLEREQ><METHODCALL NAME=")" +
           method +
           R"("><LOCALINSTANCEPATH><LOCALNAMESPACEPATH><NAMESPACE NAME="tarnwick"/><NAMESPACE NAME="cimv2"/>)"
           R"(</LOCALNAMESPACEPATH><INSTANCENAME CLASSNAME="TW_NVAPI"><KEYBINDING NAME="Name"><KEYVALUE>twsim)"
           R"(</KEYVALUE></KEYBINDING></INSTANCENAME></LOCALINSTANCEPATH>)" +
           params + "</METHODCALL></SIMPLEREQ></MESSAGE></CIM>";
}

// Wraps one value as a PARAMVALUE; name, type and value go in unescaped.
std::string param(const char* name, const char* type, const std::string& value) {
    return std::string(R"(<PARAMVALUE NAME=")") + name + R"(" PARAMTYPE=")" + type +
           R"("><VALUE>)" + value + "</VALUE></PARAMVALUE>";
}

// The text of the first <VALUE> after `marker`, or "" when absent.
std::string value_after(const std::string& body, const std::string& marker) {
    const size_t at = body.find(marker);
    if (at == std::string::npos)
        return {};
    // Searching from the marker takes the first VALUE after it, so for "<RETURNVALUE" it is the
    // return value's own VALUE. If `begin` is npos, finding from npos also gives npos, so the
    // empty result covers it. 7 is the length of "<VALUE>".
    const size_t begin = body.find("<VALUE>", at);
    const size_t end = body.find("</VALUE>", begin);
    return begin == std::string::npos || end == std::string::npos
               ? std::string()
               : body.substr(begin + 7, end - begin - 7);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(
            stderr, "usage: twsim-bench URL USER PASSWORD METHOD DEVICE TYPE SECONDS\n"
                    "  METHOD is NVPartSize or NVReadAll, on the partition DEVICE opens as TYPE\n");
        return 2;
    }
    // Replies of 87 KiB would otherwise be mapped and unmapped for every call.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    const std::string url = argv[1], method = argv[4], device = argv[5], type = argv[6];
    const double seconds = std::atof(argv[7]);
    // A trailing slash is dropped because every request posts to "/".
    httplib::Client client(url.back() == '/' ? url.substr(0, url.size() - 1) : url);
    client.enable_server_certificate_verification(false);
    client.set_basic_auth(argv[2], argv[3]);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    // Every call, setup included, goes through this one keep-alive client with CIM-over-HTTP
    // headers that name the method.
    const auto post = [&](const std::string& name, const std::string& body) {
        return client.Post(
            "/",
            {{"CIMOperation", "MethodCall"}, {"CIMMethod", name}, {"CIMObject", "root/tarnwick"}},
            body, "application/xml; charset=\"utf-8\"");
    };

    auto opened = post("NVOpen", call_body("NVOpen", param("Device", "string", device) +
                                                         param("Type", "uint32", type) +
                                                         param("Subtype", "uint32", "0")));
    // An empty handle stands both for a failed request and for a reply without an NVContext
    // output.
    const std::string handle = opened ? value_after(opened->body, R"(NAME="NVContext")") : "";
    if (handle.empty()) {
        std::fprintf(stderr, "twsim-bench: NVOpen of %s type %s failed\n", device.c_str(),
                     type.c_str());
        return 1;
    }
    auto size_reply =
        post("NVPartSize", call_body("NVPartSize", param("NVContext", "uint32", handle)));
    // Read once, before timing; 0 when the request fails.
    const long size =
        size_reply ? std::atol(value_after(size_reply->body, R"(NAME="PartSize")").c_str()) : 0;
    // The Data text length an NVReadAll reply must have for this size. For example, size 4 gives
    // (6 / 3) * 4 = 8, plus 2 because 4 % 3 == 1, so 10.
    const size_t expected_text = static_cast<size_t>((size + 2) / 3 * 4 + (size % 3 == 1   ? 2
                                                                           : size % 3 == 2 ? 1
                                                                                           : 0));

    // Built once so the timed loop does only the request and its checks.
    const std::string body = call_body(method, param("NVContext", "uint32", handle));
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    long calls = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = post(method, body);
        // A transport failure, a non-200 status, a return value other than "0" or, for NVReadAll,
        // a wrong data length ends the run with status 1. calls + 1 is the 1-based number of the
        // failing call.
        if (!r || r->status != 200 || value_after(r->body, "<RETURNVALUE") != "0" ||
            (method == "NVReadAll" &&
             value_after(r->body, R"(NAME="Data")").size() != expected_text)) {
            std::fprintf(stderr, "twsim-bench: call %ld of %s failed\n", calls + 1, method.c_str());
            return 1;
        }
        ++calls;
    }
    // Measured after the loop, so it includes the last call that crossed the deadline.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %ld calls in %.2f s, %.0f calls/s (partition of %ld bytes)\n", method.c_str(),
                calls, elapsed, calls / elapsed, size);
    return 0;
}
