// The name=value words of a command line, through the engine's tokenizer, option lookup,
// value validators and update pipeline, on the images a fresh port of twsim's default host
// holds. The first byte chooses the port; the rest is the words, one per line. Whatever the
// words, the run ends in a status; the dynamic configuration stays a valid partition; an
// update reported done leaves a block the option ROM accepts; and the report can be made.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "contents.h"
#include "host.h"
#include "tlv/tlv_partition.h"
#include "twgpxe/pci_ids.h"
#include "twgpxe/twgpxe.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

// One physical port of the default host with the fresh dynamic configuration of its adapter.
struct port_images {
    uint32_t identity;
    unsigned port_index;
    unsigned subtype;
    std::vector<uint8_t> dyncfg;
};

std::vector<port_images> make_ports() {
    std::string error;
    const auto h = twsim::host_from_text(*twsim::preset_text("default"), error);
    check(h.has_value());
    std::vector<port_images> ports;
    for (const twsim::port& p : h->ports) {
        if (p.virtual_function)
            continue;
        const twsim::adapter& a = h->adapters[p.adapter];
        for (const twsim::partition& part : h->partitions)
            if (part.adapter == p.adapter && part.type == twsim::NV_TYPE_DYNAMIC_CFG) {
                // The records take a few hundred bytes; a 4 KiB buffer leaves them room to grow
                // and keeps each run cheap.
                std::vector<uint8_t> dyncfg = twsim::fresh_partition(*h, part);
                dyncfg.resize(std::min<size_t>(dyncfg.size(), 4096));
                ports.push_back({tw_device_identity(p.device_id), p.port_index, a.mcfw_subtype,
                                 std::move(dyncfg)});
            }
    }
    check(!ports.empty());
    return ports;
}

const std::vector<port_images>& ports() {
    static const std::vector<port_images> all = make_ports();
    return all;
}

void print_nothing(twgpxe_log_type, const char*) {}
int accept_every_change(int, twgpxe_option_ref*) {
    return 1;
}

std::vector<std::string> split_words(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            words.emplace_back();
        else if (data[i] != '\0')
            words.back().push_back(static_cast<char>(data[i]));
    }
    return words;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Partition validation reports refused buffers on standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    ports();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const port_images& port = ports()[data[0] % ports().size()];
    const bool clear = data[0] & 0x80;
    const std::vector<std::string> words = split_words(data + 1, size - 1);
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());

    std::vector<uint8_t> block(TWGPXE_EXPCFG_SIZE);
    twgpxe_init_buffer(block.data(), static_cast<int>(block.size()));
    std::vector<uint8_t> dyncfg = port.dyncfg;
    twgpxe_context* ctx = twgpxe_init_with_subtype(
        port.identity, port.port_index, port.subtype, block.data(), static_cast<int>(block.size()),
        dyncfg.data(), static_cast<int>(dyncfg.size()), argv.data(), static_cast<int>(argv.size()),
        print_nothing, twgpxe_lt_always, accept_every_change);
    if (ctx == nullptr)
        return 0;
    const int rc = clear ? twgpxe_clear(ctx) : twgpxe_update(ctx);
    check(rc >= 0);
    nvram_partition_t view;
    check(tlv_init_partition_from_buffer(&view, dyncfg.data(), dyncfg.size()) == TLV_OK);
    if (rc == 0) {
        check(twgpxe_validate_config_block(ctx, 1) != 0);
        twgpxe_report(ctx);
    }
    twgpxe_fini(ctx);
    return 0;
}
