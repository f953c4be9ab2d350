/*
 * Runs twsim for tests and reads back its request log. sim_host makes a temporary state directory
 * and, when seeds are given, runs twsim once to lay it out and then overwrites partition files
 * with them. It then starts twsim with host_json() and any fault rules and connects the CIM
 * transport through C(). Its destructor disconnects, stops the process and deletes the directory.
 * mark() records the log length, so calls(), call_names() and count() see only later,
 * non-intrinsic calls. device_list enumerates ports through S() and frees them on destruction.
 */
#include "nv_sim_support.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "current_objects.h"
#include "nvapi/cim_nv.h"

namespace nvtest {

namespace {

std::filesystem::path new_state_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nvplumb-state-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so the buffer must be writable and afterwards
    // holds the created directory's path.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a state directory");
    return pattern;
}

void write_seed(const std::filesystem::path& state_dir, const seed& s) {
    // The adapter subdirectory must already exist, laid out by the first twsim run; otherwise the
    // open fails and the check below throws. trunc keeps old bytes from trailing a shorter seed.
    std::ofstream out(state_dir / s.adapter / (s.name + ".bin"),
                      std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(s.content.data()),
              static_cast<std::streamsize>(s.content.size()));
    if (!out)
        throw std::runtime_error("cannot seed " + s.adapter + "/" + s.name);
}

} // namespace

const std::string& host_json() {
    static const std::string text = R"({"name": "nvplumb", "adapters": [
 {"id": "cedar0", "family": "CEDAR", "serial": "SCD01R000201",
  "ports": [{"netif": "eth0", "mac": "02-1D-5A-09-01-10", "pci_addr": "0000:03:00.0"},
            {"netif": "eth1", "mac": "02-1D-5A-09-01-11", "pci_addr": "0000:03:00.1"}]},
 {"id": "damsonA", "family": "DAMSON", "serial": "SDM02R000401", "nv_ports": [0],
  "ports": [{"netif": "eth2", "mac": "02-1D-5A-0A-01-20", "pci_addr": "0000:04:00.0"},
            {"netif": "eth3", "mac": "02-1D-5A-0A-01-21", "pci_addr": "0000:04:00.1"},
            {"netif": "eth4", "mac": "02-1D-5A-0A-01-22", "pci_addr": "0000:04:00.2"}]},
 {"id": "damsonB", "family": "DAMSON", "serial": "SDM02R000402", "nv_ports": [1],
  "ports": [{"netif": "eth5", "mac": "02-1D-5A-0A-02-20", "pci_addr": "0000:06:00.0"},
            {"netif": "eth6", "mac": "02-1D-5A-0A-02-21", "pci_addr": "0000:06:00.1"},
            {"netif": "eth7", "mac": "02-1D-5A-0A-02-22", "pci_addr": "0000:06:00.2"}]},
 {"id": "damsonC", "family": "DAMSON", "serial": "SDM02R000403", "nv_ports": [],
  "ports": [{"netif": "eth8", "mac": "02-1D-5A-0A-03-20", "pci_addr": "0000:07:00.0"},
            {"netif": "eth9", "mac": "02-1D-5A-0A-03-21", "pci_addr": "0000:07:00.1"},
            {"netif": "eth10", "mac": "02-1D-5A-0A-03-22", "pci_addr": "0000:07:00.2"}]},
 {"id": "single", "family": "DAMSON", "serial": "SDM02R000404",
  "ports": [{"netif": "eth11", "mac": "02-1D-5A-0A-04-20", "pci_addr": "0000:08:00.0"}]},
 {"id": "damson2", "family": "DAMSON2", "serial": "100000000000000000058299",
  "ports": [{"netif": "eth12", "mac": "02-1D-5A-0B-01-30", "pci_addr": "0000:05:00.0"},
            {"netif": "eth13", "mac": "02-1D-5A-0B-01-31", "pci_addr": "0000:05:00.1"},
            {"netif": "eth14", "mac": "02-1D-5A-0B-01-38", "pci_addr": "0000:05:08.0",
             "virtual_function": true}]}
]})";
    return text;
}

std::string faults(const std::vector<std::string>& rules) {
    std::string text = R"({"faults": [)";
    // Rules are pasted verbatim: {"A", "B"} gives {"faults": [A, B]}, and no rules give {"faults":
    // []}.
    for (size_t i = 0; i < rules.size(); i++)
        text += (i ? ", " : "") + rules[i];
    return text + "]}";
}

std::string return_fault(const std::string& method, const std::string& value) {
    // return_fault("NVClose", "1") gives {"method": "NVClose", "kind": "return", "value": "1"},
    // with the value quoted as a string.
    return R"({"method": ")" + method + R"(", "kind": "return", "value": ")" + value + R"("})";
}

sim_host::sim_host(const std::string& faults_json, const std::vector<seed>& seeds)
    : state_dir_(new_state_dir()) {
    twtest::twsim_config config;
    config.host_json = host_json();
    config.state_dir = state_dir_;
    if (!seeds.empty()) {
        // A first run lays out the state directory; the seeds then replace files in it.
        twtest::twsim_process(config).stop();
        for (const seed& s : seeds)
            write_seed(state_dir_, s);
    }
    // An empty text leaves config.faults_json unset, so twsim runs without fault rules.
    if (!faults_json.empty())
        config.faults_json = faults_json;
    process_ = std::make_unique<twtest::twsim_process>(config);
    if (twutils_cim_api_init(C(), "tarnwick/cimv2", process_->url().c_str(),
                             process_->user().c_str(), process_->password().c_str()) != 0)
        throw std::runtime_error("cannot connect to twsim");
}

sim_host::~sim_host() {
    // The transport is closed before the process stops. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    twutils_cim_api_fini(C());
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(state_dir_, ignored);
}

void sim_host::mark() {
    mark_ = process_->calls().size();
}

std::vector<twtest::twsim_call> sim_host::calls() const {
    std::vector<twtest::twsim_call> since;
    const std::vector<twtest::twsim_call> all = process_->calls();
    // Entries before mark_ are skipped. Intrinsic entries, the provider lookup a new connection
    // makes, are dropped.
    for (size_t i = mark_; i < all.size(); i++)
        if (!all[i].intrinsic)
            since.push_back(all[i]);
    return since;
}

std::vector<std::string> sim_host::call_names() const {
    std::vector<std::string> names;
    for (const twtest::twsim_call& call : calls()) {
        std::string name = call.method;
        // The Device parameter is appended when present, e.g. "NVOpen eth7"; other calls keep only
        // the method name.
        if (auto device = call.param("Device"))
            name += " " + *device;
        names.push_back(name);
    }
    return names;
}

size_t sim_host::count(const std::string& method) const {
    size_t n = 0;
    for (const twtest::twsim_call& call : calls())
        n += call.method == method;
    return n;
}

device_list::device_list() {
    count_ = cim_get_twu_devices(S(), &devs_);
    // A zero or negative count throws, so a constructed list always has ports.
    if (count_ <= 0)
        throw std::runtime_error("twsim listed no ports");
}

device_list::~device_list() {
    cim_free_twu_devices(devs_);
}

twu_device* device_list::operator[](const char* netif) const {
    // The returned pointer is into devs_ and stays valid only while this list lives.
    for (int i = 0; i < count_; i++)
        if (std::strcmp(devs_[i].netif_name, netif) == 0)
            return &devs_[i];
    // ADD_FAILURE records the missing name in the test output; the throw then stops the calling
    // test.
    ADD_FAILURE() << "no port " << netif;
    throw std::runtime_error("no such port");
}

} // namespace nvtest
