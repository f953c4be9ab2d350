// A simulated adapter host for the NV routing, boot-ROM partition and
// dynamic-configuration tests: twsim started on a free port with chosen
// partition contents and faults, the transport connected to it, and the
// request log read back per test step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/twu_device_shared.h"
#include "support/twsim_runner.h"

namespace nvtest {

using bytes = std::vector<uint8_t>;

// Adapters (ids) and ports of host_json():
//   cedar0   CEDAR    eth0 eth1          each port has its own boot-ROM partition
//   damsonA  DAMSON   eth2 eth3 eth4     adapter-wide partitions open only through eth2
//   damsonB  DAMSON   eth5 eth6 eth7     ... only through eth6
//   damsonC  DAMSON   eth8 eth9 eth10    ... through no port
//   single   DAMSON   eth11
//   damson2  DAMSON2  eth12 eth13 eth14  eth14 is a virtual function
const std::string& host_json();

// One partition's content in the state directory ("<adapter>/<name>.bin").
struct seed {
    std::string adapter;
    std::string name;
    bytes content;
};

// {"faults": [rules...]} from the rules' JSON texts.
std::string faults(const std::vector<std::string>& rules);

// A fault rule making every call of `method` return `value`.
std::string return_fault(const std::string& method, const std::string& value);

// twsim with host_json() (and its seeds and faults), and the transport
// connected to it for the object's lifetime.
class sim_host {
  public:
    explicit sim_host(const std::string& faults_json = "", const std::vector<seed>& seeds = {});
    ~sim_host();
    sim_host(const sim_host&) = delete;
    sim_host& operator=(const sim_host&) = delete;

    twtest::twsim_process& process() { return *process_; }

    // Starts a new section of the request log; calls() returns what follows.
    void mark();
    // The provider's method calls since mark(); the lookup of the provider
    // instance that a new connection makes first is left out.
    std::vector<twtest::twsim_call> calls() const;
    // "NVOpen eth3", "NVRead", ... for the calls since mark(): the method, with
    // the Device parameter when the call names one.
    std::vector<std::string> call_names() const;
    size_t count(const std::string& method) const;

    bytes partition(const std::string& adapter, const std::string& name) const {
        return process_->partition(adapter, name);
    }

  private:
    std::filesystem::path state_dir_;
    std::unique_ptr<twtest::twsim_process> process_;
    size_t mark_ = 0;
};

// Ports enumerated from the connected host, released on destruction.
class device_list {
  public:
    device_list();
    ~device_list();
    device_list(const device_list&) = delete;
    device_list& operator=(const device_list&) = delete;

    int size() const { return count_; }
    // The port with this interface name; fails the test when there is none.
    twu_device* operator[](const char* netif) const;

  private:
    twu_device* devs_ = nullptr;
    int count_ = 0;
};

} // namespace nvtest
