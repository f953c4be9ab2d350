// The TW_NVAPI provider: the one instance of the class in namespace "tarnwick/cimv2", its
// intrinsic operations and its extrinsic methods over the simulated host's partitions.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cimxml.h"
#include "host.h"
#include "store.h"

namespace twsim {

inline constexpr const char* kNamespace = "tarnwick/cimv2";
inline constexpr const char* kClassName = "TW_NVAPI";
inline constexpr const char* kInstanceKey = "Name";
inline constexpr const char* kInstanceName = "twsim";

// Return values of the extrinsic methods.
inline constexpr const char* kRvOk = "0";
inline constexpr const char* kRvFailed = "1";      // the partition could not be saved
inline constexpr const char* kRvBadHandle = "2";   // NVContext is not open
inline constexpr const char* kRvBadArgument = "3"; // range, size or data text unusable
inline constexpr const char* kRvTooManyOpen = "5"; // every handle is in use
inline constexpr const char* kRvNotFound = "6";    // no such device or partition

inline constexpr size_t kMaxOpenHandles = 4096;

// What one request produced, before it becomes a document.
struct call_outcome {
    enum class kind { method, error, instances, class_decl };
    kind k = kind::method;
    int error_code = 0;
    std::string error_description;
    std::string return_value;
    std::vector<out_param> out;
    std::vector<cim_instance> instances;
    bool names_only = false;
    cim_class_decl decl;

    static call_outcome error(int code, std::string description);
    static call_outcome returned(std::string value, std::vector<out_param> out = {});
};

// The reply document for a request and its outcome.
std::string reply_xml(const cim_request& req, const call_outcome& outcome);

// The method's name as the provider spells it, for a name matched without regard to case;
// nothing for a name the provider does not know.
std::optional<std::string> canonical_method_name(const cim_request& req);

class provider {
  public:
    provider(host h, partition_store store);

    // Runs one request; safe to call from several threads.
    call_outcome call(const cim_request& req);

    size_t open_handles();

  private:
    friend struct provider_methods;
    struct handle {
        size_t partition;
        size_t port;
    };

    std::mutex mutex_;
    host host_;
    partition_store store_;
    std::map<uint32_t, handle> handles_;
    uint32_t next_handle_ = 1;
};

// The TW_NVAPI class as GetClass describes it.
const cim_class_decl& tw_nvapi_class();

} // namespace twsim
