// Faults files as a test author may write them for twsim: reading ends in a plan or in a
// message, never in a crash. A plan that is read fires for calls of every method, and the
// data damage it asks for can be applied to any data text.
#include <cstdlib>
#include <string>
#include <string_view>

#include "data_text.h"
#include "faults.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto plan = twsim::fault_plan::from_text(text, error);
    if (!plan) {
        check(!error.empty());
        return 0;
    }
    static const char* const methods[] = {"NVOpen", "NVRead", "NVReadAll", "NVWriteAll",
                                          "EnumerateInstances"};
    const std::vector<twsim::cim_param> params = {{"Device", "string", "eth4"},
                                                  {"Type", "uint32", "1"}};
    const std::string sample = twsim::encode_data_text(std::vector<uint8_t>{1, 2, 3, 4, 5});
    for (int round = 0; round < 3; ++round)
        for (const char* method : methods)
            for (const twsim::fault_rule& rule : plan->fire(method, params))
                if (rule.kind == twsim::fault_kind::corrupt_data) {
                    twsim::corrupt_data_text(sample, rule.damage);
                    twsim::corrupt_data_text("", rule.damage);
                }
    return 0;
}
