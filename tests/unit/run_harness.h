// End-to-end runs of twboot against a twsim started by the test, and ways to
// read back what landed in twsim's partitions: block checksums, settings
// decoded from the stored bytes, partition validity and generation, and the
// order of the writes in the request log.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/twsim_runner.h"
#include "tlv/tlv_partition.h"
#include "twgpxe/pci_ids.h"
#include "twgpxe/twgpxe.h"
#include "twgpxe/twgpxe_utils.h"
#include "unit/cli_run.h"

namespace runtest {

using cli::result;
using twtest::twsim_call;
using twtest::twsim_process;

inline constexpr size_t block_size = 4096;
inline constexpr size_t slot_size = 2048;
inline constexpr size_t adapter_bootrom_size = 65536;

// One adapter of twsim's default host, as its preset of the same name holds it.
struct family {
    const char* preset;     // also the file-name prefix of its golden reports
    const char* adapter_id; // directory of its partitions in the state directory
    uint16_t device_id;
    const char* first_port; // port index 0
    const char* second_port;
    bool per_port_partitions; // CEDAR: one boot-ROM partition per port
};

inline const family cedar{"cedar", "cedar0", 0x0903, "eth0", "eth1", true};
inline const family damson{"damson", "damson0", 0x0A03, "eth2", "eth3", false};
inline const family damson2{"damson2", "damson2-0", 0x0B03, "eth4", "eth5", false};
inline const family all_families[] = {cedar, damson, damson2};

// A faults file for twsim holding the given rules.
inline std::string faults(const std::string& rules) {
    return R"({"faults": [)" + rules + "]}";
}

inline std::vector<std::string> connection(const twsim_process& sim) {
    return {"--cimurl", sim.url(), "--cimuser", sim.user(), "--cimpassword", sim.password()};
}

// Runs twboot on `sim` with the connection options and then `args`.
inline result twboot(const twsim_process& sim, const std::vector<std::string>& args,
                     const std::string& input = "") {
    std::vector<std::string> all = connection(sim);
    all.insert(all.end(), args.begin(), args.end());
    return cli::run(all, input);
}

inline std::string describe(const result& r) {
    return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A golden file of tests/data/run. With TW_UPDATE_GOLDEN set in the
// environment the file is rewritten from `actual` instead (review the diff).
inline void expect_golden(const std::string& name, const std::string& actual) {
    const std::filesystem::path path =
        std::filesystem::path(TW_SOURCE_DIR) / "tests" / "data" / "run" / name;
    if (std::getenv("TW_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << path;
    const std::string expected((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    EXPECT_EQ(actual, expected) << "differs from " << path;
}

// --- Stored partitions -------------------------------------------------------------

// The 4096-byte block of a port as the engine sees it: the port's own
// partition on CEDAR, its 2048-byte slot (zero-padded) elsewhere.
inline std::vector<uint8_t> stored_block(const twsim_process& sim, const family& f,
                                         unsigned port_index) {
    if (f.per_port_partitions)
        return sim.partition(f.adapter_id, "bootrom-cfg-port" + std::to_string(port_index));
    const std::vector<uint8_t> whole = sim.partition(f.adapter_id, "bootrom-cfg");
    std::vector<uint8_t> block(block_size, 0);
    if (whole.size() >= (port_index + 1) * slot_size)
        std::copy_n(whole.begin() + port_index * slot_size, slot_size, block.begin());
    return block;
}

// Replaces a partition's bytes while twsim is stopped, then starts it again.
inline void plant_partition(twsim_process& sim, const family& f, const std::string& name,
                            const std::vector<uint8_t>& bytes) {
    sim.stop();
    std::ofstream(sim.state_dir() / f.adapter_id / (name + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    sim.restart();
}

inline std::vector<uint8_t> stored_dyncfg(const twsim_process& sim, const family& f) {
    return sim.partition(f.adapter_id, "dynamic-cfg");
}

// The byte sum of a block is 0 modulo 256 when its checksum byte is right.
inline bool checksum_ok(const std::vector<uint8_t>& block) {
    return std::accumulate(block.begin(), block.end(), 0u) % 256 == 0;
}

// Whether the dynamic configuration holds a valid partition.
inline bool dyncfg_valid(std::vector<uint8_t> image) {
    nvram_partition_t view{};
    return !image.empty() &&
           tlv_init_partition_from_buffer(&view, image.data(), image.size()) == TLV_OK;
}

// The partition without the words that every edit renews (generation and
// checksum): what its records say.
inline std::vector<uint8_t> records_of(std::vector<uint8_t> image) {
    auto word_at = [&](size_t offset) {
        return static_cast<uint32_t>(image[offset] | image[offset + 1] << 8 |
                                     image[offset + 2] << 16 | image[offset + 3] << 24);
    };
    auto clear_word = [&](size_t offset) { std::fill_n(image.begin() + offset, 4, 0); };
    if (image.size() < 20)
        return image;
    const uint32_t total = word_at(16);
    clear_word(12);
    if (total >= 40 && total <= image.size()) {
        clear_word(total - 20 + 8);
        clear_word(total - 20 + 12);
    }
    return image;
}

inline uint32_t dyncfg_generation(const std::vector<uint8_t>& image) {
    return tlv_get_partition_generation(image.data(), image.size());
}

// The value of one setting as the stored bytes hold it, in the words the
// user types (enumerated settings) or as a number; "error N" when it cannot
// be read.
inline std::string stored_setting(const family& f, unsigned port_index,
                                  const std::vector<uint8_t>& block,
                                  const std::vector<uint8_t>& dyncfg, const char* name) {
    std::vector<uint8_t> image = block;
    image.resize(block_size, 0);
    twgpxe_context* ctxt =
        twgpxe_init_sam(tw_device_identity(f.device_id), port_index, image.data(),
                        static_cast<int>(image.size()), dyncfg.empty() ? nullptr : dyncfg.data(),
                        static_cast<int>(dyncfg.size()), twgpxe_lt_silent);
    if (ctxt == nullptr)
        return "no context";
    std::string text;
    twgpxe_option_ref* ref = twgpxe_find_option_by_name(ctxt, name);
    if (ref == nullptr) {
        text = "no option";
    } else if (const int rc = twgpxe_read_option(ctxt, ref); rc != 0) {
        text = "error " + std::to_string(rc);
    } else {
        const twgpxe_option_data* row = ref->option;
        uint64_t value = 0;
        switch (row->type) {
        case twgpxe_type_bool:
        case twgpxe_type_int8:
        case twgpxe_type_enum:
            value = ref->data.byte;
            break;
        case twgpxe_type_uint16:
        case twgpxe_type_enum16:
            value = ref->data.u16;
            break;
        case twgpxe_type_tristate:
            value = static_cast<uint64_t>(static_cast<int64_t>(ref->data.i16));
            break;
        case twgpxe_type_uint64:
            value = ref->data.u64;
            break;
        case twgpxe_type_string:
            text = ref->data.string != nullptr ? ref->data.string : "";
            break;
        default:
            value = ref->data.u32;
            break;
        }
        if (row->type != twgpxe_type_string) {
            text = std::to_string(value);
            for (const twgpxe_enum_data* e = row->enum_data; e != nullptr && e->symbol != nullptr;
                 e++)
                if (e->value == value) {
                    text = e->symbol;
                    break;
                }
        }
    }
    twgpxe_fini_sam(ctxt);
    return text;
}

// Whether the engine accepts the block as a configuration block.
inline bool block_valid(const family& f, unsigned port_index, const std::vector<uint8_t>& block) {
    std::vector<uint8_t> image = block;
    image.resize(block_size, 0);
    twgpxe_context* ctxt =
        twgpxe_init_sam(tw_device_identity(f.device_id), port_index, image.data(),
                        static_cast<int>(image.size()), nullptr, 0, twgpxe_lt_silent);
    const bool valid = ctxt != nullptr && twgpxe_validate_config_block(ctxt, 1) != 0;
    if (ctxt != nullptr)
        twgpxe_fini_sam(ctxt);
    return valid;
}

// --- Request log -------------------------------------------------------------------------

// Each partition write of the log as "DEVICE/TYPE" of the NVOpen that made
// its handle, in order.
inline std::vector<std::string> partition_writes(const std::vector<twsim_call>& calls) {
    std::map<std::string, std::string> opened; // handle -> DEVICE/TYPE
    std::vector<std::string> writes;
    for (const twsim_call& c : calls) {
        if (c.method == "NVOpen" && c.out.count("NVContext") != 0)
            opened[c.out.at("NVContext")] =
                c.param("Device").value_or("?") + "/" + c.param("Type").value_or("?");
        if (c.method == "NVWriteAll") {
            const std::string handle = c.param("NVContext").value_or("?");
            writes.push_back(opened.count(handle) != 0 ? opened[handle]
                                                       : "unknown handle " + handle);
        }
    }
    return writes;
}

// Writes that reached a partition (the provider ran them and they succeeded).
inline size_t successful_writes(const std::vector<twsim_call>& calls) {
    size_t n = 0;
    for (const twsim_call& c : calls)
        n += c.method == "NVWriteAll" && c.executed && c.result == "0";
    return n;
}

} // namespace runtest
