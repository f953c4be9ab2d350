// Host descriptions as a user may write them for twsim: reading ends in a host or in a
// message naming a field, never in a crash. A host that is read describes itself in a text
// that reads back as the same host, and a small one gets its fresh partitions and device list.
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "contents.h"
#include "host.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

constexpr uint64_t kMostBytesToBuild = 1u << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto h = twsim::host_from_text(text, error);
    if (!h) {
        check(!error.empty());
        return 0;
    }
    const nlohmann::json described = twsim::host_to_json(*h);
    std::string again_error;
    const auto again = twsim::host_from_text(described.dump(), again_error);
    check(again.has_value() && twsim::host_to_json(*again) == described);
    twsim::device_list_text(*h);

    uint64_t bytes = 0;
    for (const twsim::partition& p : h->partitions)
        bytes += p.size;
    if (bytes <= kMostBytesToBuild)
        for (const twsim::partition& p : h->partitions)
            check(twsim::fresh_partition(*h, p).size() == p.size);
    return 0;
}
