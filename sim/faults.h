// Injected faults: rules read from a JSON file that make chosen calls fail in chosen ways, so
// that tests can drive a client through every failure path of the transport.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cimxml.h"

namespace twsim {

enum class fault_kind {
    return_value, // the method returns `value` without running
    cim_error,    // an ERROR reply with `code` and `description`
    missing_out,  // the reply lacks the out parameter `param`
    not_xml,      // the body is `body`, which is not XML
    html,         // an HTML page with HTTP status `status`
    close,        // the connection closes without a reply
    delay,        // the reply waits `delay_ms` milliseconds
    corrupt_data, // the out parameter `param` is damaged as `corruption` says
};

enum class corruption { flip, bad_symbol, bad_length, extra, truncate };

struct fault_rule {
    std::string method;          // "*" matches every method
    std::vector<uint64_t> calls; // 1-based numbers among matching calls; empty: every call
    std::vector<std::pair<std::string, std::string>> when; // parameter values that must match
    fault_kind kind = fault_kind::return_value;
    std::string value;
    int code = CIM_ERR_FAILED;
    std::string description = "injected fault";
    std::string param = "Data";
    corruption damage = corruption::flip;
    std::string body = "this is not an XML document";
    int status = 200;
    unsigned delay_ms = 0;
    bool execute = false; // whether the call still runs when its reply is replaced
};

const char* fault_kind_name(fault_kind kind);

class fault_plan {
  public:
    fault_plan() = default;
    explicit fault_plan(std::vector<fault_rule> rules);
    fault_plan(fault_plan&& other) noexcept;
    fault_plan& operator=(fault_plan&&) = delete;

    static std::optional<fault_plan> from_text(std::string_view text, std::string& error);

    // Counts the call against every rule it matches and returns the rules that fire for it, in
    // file order.
    std::vector<fault_rule> fire(const std::string& method, const std::vector<cim_param>& params);

  private:
    std::mutex mutex_;
    std::vector<fault_rule> rules_;
    std::vector<uint64_t> counts_;
};

// The data text damaged as asked.
std::string corrupt_data_text(const std::string& text, corruption how);

} // namespace twsim
