// Request bodies as a hostile client may send them to twsim: the parser must end in a
// request or a named problem, never in a crash; a parsed request runs on the provider of a
// fresh default host (with one handle already open, so that partition calls reach their
// data) and its reply is a document.
#include <cstdlib>
#include <string>
#include <string_view>

#include "cimxml.h"
#include "host.h"
#include "provider.h"
#include "store.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

twsim::host default_host() {
    std::string error;
    auto h = twsim::host_from_text(*twsim::preset_text("default"), error);
    check(h.has_value());
    return std::move(*h);
}

// Handle 1: eth4's dynamic configuration; handle 2: eth0's boot-ROM block.
void open_handles(twsim::provider& prov) {
    for (const auto& [device, type] : {std::pair{"eth4", "1"}, std::pair{"eth0", "4"}}) {
        twsim::cim_request open;
        open.method = "NVOpen";
        open.namespace_parts = {"tarnwick", "cimv2"};
        open.class_name = twsim::kClassName;
        open.params = {
            {"Device", "string", device}, {"Type", "uint32", type}, {"Subtype", "uint32", "0"}};
        check(prov.call(open).return_value == twsim::kRvOk);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const twsim::host host = default_host();
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const twsim::parsed_request parsed = twsim::parse_cim_request(body);
    if (parsed.problem != twsim::request_problem::none) {
        check(!parsed.detail.empty());
        return 0;
    }
    twsim::canonical_method_name(parsed.request);
    twsim::provider prov(host, twsim::partition_store(host));
    open_handles(prov);
    const twsim::call_outcome outcome = prov.call(parsed.request);
    const std::string reply = twsim::reply_xml(parsed.request, outcome);
    check(reply.rfind("<?xml", 0) == 0);
    return 0;
}
