// Writes the seed corpora of the fuzz targets and the dictionary of the engine's words:
//   make_seeds DIR      (DIR is tests/fuzz; writes DIR/corpus/<target>/ and DIR/dict/)
// Everything comes from what the program meets in use: twsim's replies and request shapes,
// the partitions of its presets fresh and after the engine configured them, the golden CIM
// documents of tests/data, and the engine's own option catalogue. Seeds are small (libFuzzer
// runs here with -max_len=8192), so large partitions are cut to the bytes their framing uses.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cimxml.h"
#include "contents.h"
#include "data_text.h"
#include "gpxecfg/gpxecfg.h"
#include "host.h"
#include "provider.h"
#include "store.h"
#include "tlv/tlv_partition.h"
#include "twgpxe/options.h"
#include "twgpxe/pci_ids.h"
#include "twgpxe/twgpxe.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// Directory given on the command line, which every writer below builds its paths from; it stays
// empty until main sets it, so no seed may be written before that.
fs::path root;

// Reports on standard error and ends the run with status 1. Standard output goes to /dev/null once
// main starts, so stderr is the only channel left for messages.
[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "make_seeds: %s\n", why.c_str());
    std::exit(1);
}

// Creates the target's corpus directory on every call (an existing one is kept) and truncates any
// seed of the same name, so a rerun overwrites the old corpus. The single stream check after write
// also catches a file that could not be opened, since writing to a failed stream leaves it failed.
void write_seed(const std::string& target, const std::string& name, const void* data, size_t size) {
    const fs::path dir = root / "corpus" / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        fail("cannot write " + (dir / name).string());
}
void write_seed(const std::string& target, const std::string& name, const std::string& text) {
    write_seed(target, name, text.data(), text.size());
}
void write_seed(const std::string& target, const std::string& name, const bytes& data) {
    write_seed(target, name, data.data(), data.size());
}

// Reads the whole file as bytes, without newline translation, so golden documents are copied
// exactly.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parses the named built-in preset into a host; a preset that fails to parse ends the run with the
// parser's message.
twsim::host preset(const std::string& name) {
    std::string error;
    auto h = twsim::host_from_text(*twsim::preset_text(name), error);
    if (!h)
        fail("preset " + name + ": " + error);
    return std::move(*h);
}

// --- Requests and replies -----------------------------------------------------------------

std::string request_xml(const twsim::cim_request& r) {
    // The opening is fixed text, including message ID 1001 and protocol 1.0, which match what
    // call() stores in the request that is also handed to the provider.
    std::string body =
        R"(<?xml version="1.0" encoding="utf-8" ?><CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="1001" )"
        R"(PROTOCOLVERSION="1.0"><SIMPLEREQ>)";
    const std::string ns =
        R"(<LOCALNAMESPACEPATH><NAMESPACE NAME="tarnwick"/><NAMESPACE NAME="cimv2"/></LOCALNAMESPACEPATH>)";
    // Intrinsic calls carry each parameter as an IPARAMVALUE holding a CLASSNAME whose NAME is the
    // value. An absent value becomes an empty name.
    if (r.intrinsic) {
        body += R"(<IMETHODCALL NAME=")" + r.method + R"(">)" + ns;
        for (const auto& p : r.params)
            body += R"(<IPARAMVALUE NAME=")" + p.name + R"("><CLASSNAME NAME=")" +
                    p.value.value_or("") + R"("/></IPARAMVALUE>)";
        return body + "</IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>";
    }
    // Extrinsic calls address the single TW_NVAPI instance keyed by Name=twsim. Parameters without
    // a type are written as string.
    body +=
        R"(<METHODCALL NAME=")" + r.method + R"("><LOCALINSTANCEPATH>)" + ns +
        R"(<INSTANCENAME CLASSNAME="TW_NVAPI"><KEYBINDING NAME="Name"><KEYVALUE VALUETYPE="string">twsim)"
        R"(</KEYVALUE></KEYBINDING></INSTANCENAME></LOCALINSTANCEPATH>)";
    for (const auto& p : r.params)
        body += R"(<PARAMVALUE NAME=")" + p.name + R"(" PARAMTYPE=")" + p.type.value_or("string") +
                R"("><VALUE>)" + p.value.value_or("") + "</VALUE></PARAMVALUE>";
    return body + "</METHODCALL></SIMPLEREQ></MESSAGE></CIM>";
}

// Builds the request object that matches request_xml's text. Only extrinsic calls get the Name
// key, mirroring the instance path written above.
twsim::cim_request call(const std::string& method, std::vector<twsim::cim_param> params,
                        bool intrinsic = false) {
    twsim::cim_request r;
    r.message_id = "1001";
    r.protocol_version = "1.0";
    r.intrinsic = intrinsic;
    r.method = method;
    r.namespace_parts = {"tarnwick", "cimv2"};
    r.class_name = twsim::kClassName;
    if (!intrinsic)
        r.keys = {{"Name", "twsim"}};
    r.params = std::move(params);
    return r;
}

std::string text_of(const bytes& b) {
    return twsim::encode_data_text(b);
}

// All calls run in vector order on one provider of the default preset, so state carries over from
// call to call. The NVContext numbers named by later calls refer to handles opened by the earlier
// NVOpen calls. The second NVClose repeats a close of the same context, and the last two entries
// give a method name and a parameter value the provider is expected to turn away.
void requests_and_replies() {
    const twsim::host h = preset("default");
    twsim::provider prov(h, twsim::partition_store(h));
    using P = twsim::cim_param;
    // An empty byte vector, encoded as data text, serves as the MCDI payload of commands that send
    // nothing.
    const bytes mcdi_none;
    const std::vector<std::pair<std::string, twsim::cim_request>> calls = {
        {"enumerate_instances",
         call("EnumerateInstances", {P{"ClassName", std::nullopt, "TW_NVAPI"}}, true)},
        {"enumerate_instance_names",
         call("EnumerateInstanceNames", {P{"ClassName", std::nullopt, "TW_NVAPI"}}, true)},
        {"get_class", call("GetClass", {P{"ClassName", std::nullopt, "TW_NVAPI"}}, true)},
        {"get_devices", call("GetTWUDevices", {})},
        {"nv_exists", call("NVExists", {{"Device", "string", "eth3"},
                                        {"Type", "uint32", "1"},
                                        {"Subtype", "uint32", "0"},
                                        {"TryOtherDevs", "boolean", "true"}})},
        {"nv_open_dynamic",
         call("NVOpen",
              {{"Device", "string", "eth4"}, {"Type", "uint32", "1"}, {"Subtype", "uint32", "0"}})},
        {"nv_open_bundle", call("NVOpen", {{"Device", "string", "eth4"},
                                           {"Type", "uint32", "16"},
                                           {"Subtype", "uint32", "0"}})},
        {"nv_open_missing",
         call("NVOpen",
              {{"Device", "string", "eth6"}, {"Type", "uint32", "4"}, {"Subtype", "uint32", "0"}})},
        {"nv_part_size", call("NVPartSize", {{"NVContext", "uint32", "1"}})},
        {"nv_read", call("NVRead", {{"NVContext", "uint32", "1"},
                                    {"Length", "uint64", "64"},
                                    {"Offset", "sint64", "0"}})},
        {"nv_read_all_bundle", call("NVReadAll", {{"NVContext", "uint32", "2"}})},
        {"nv_write_all", call("NVWriteAll", {{"NVContext", "uint32", "2"},
                                             {"Data", "string", text_of({1, 2, 3, 4, 5})},
                                             {"FullErase", "boolean", "false"}})},
        {"nv_close", call("NVClose", {{"NVContext", "uint32", "2"}})},
        {"nv_close_again", call("NVClose", {{"NVContext", "uint32", "2"}})},
        {"mcdi_read", call("MCDIRead", {{"Device", "string", "eth4"},
                                        {"PartitionType", "uint32", "1280"},
                                        {"Length", "uint32", "32"},
                                        {"Offset", "uint32", "0"}})},
        {"mcdi_v1_version", call("MCDIV1Command", {{"Device", "string", "eth2"},
                                                   {"Command", "uint32", "1"},
                                                   {"Len", "uint32", "0"},
                                                   {"Payload", "string", text_of(mcdi_none)}})},
        {"mcdi_v2_board", call("MCDIV2Command", {{"Device", "string", "eth4"},
                                                 {"Command", "uint32", "2"},
                                                 {"InLen", "uint32", "0"},
                                                 {"OutLen", "uint32", "64"},
                                                 {"Flags", "uint32", "0"},
                                                 {"Payload", "string", text_of(mcdi_none)}})},
        {"unknown_method", call("NVErase", {{"NVContext", "uint32", "1"}})},
        {"bad_parameter", call("NVRead", {{"NVContext", "uint32", "x"}})},
    };
    // Every request text becomes a request seed. The provider's reply is kept only when it fits
    // the 8192-byte limit the fuzzers run with, and so are the non-empty data-text outputs, which
    // seed the data-text decoder.
    for (const auto& [name, request] : calls) {
        write_seed("fuzz_sim_request", name + ".xml", request_xml(request));
        const twsim::call_outcome outcome = prov.call(request);
        const std::string reply = twsim::reply_xml(request, outcome);
        if (reply.size() <= 8192)
            write_seed("fuzz_cim_reply", "twsim_" + name + ".xml", reply);
        for (const twsim::out_param& out : outcome.out)
            if ((out.name == "Data" || out.name == "Devices" || out.name == "Payload") &&
                !out.value.empty() && out.value.size() <= 8192)
                write_seed("fuzz_cim_data", name + "_" + out.name + ".txt", out.value);
    }
    // Golden CIM documents live beside the fuzz directory, in root's parent under data/cim. The
    // golden_ prefix keeps them apart from the twsim_ replies in the same corpus.
    for (const auto& entry : fs::directory_iterator(root.parent_path() / "data" / "cim"))
        write_seed("fuzz_cim_reply", "golden_" + entry.path().filename().string(),
                   read_file(entry.path()));
    // Encodings of 0 to 3 bytes; naming by size is enough because each size occurs once.
    for (const bytes& b : {bytes{}, bytes{0}, bytes{0xFF, 0xFE}, bytes{'t', 'w', 'b'}})
        write_seed("fuzz_cim_data", "encoded_" + std::to_string(b.size()) + ".txt", text_of(b));
}

// --- Hosts, device lists, faults ---------------------------------------------------------

void hosts_and_faults() {
    // Each preset yields three seeds: its raw text, its device list, and its description re-dumped
    // as JSON. The last is the form fuzz_sim_host checks round trips against.
    for (const std::string& name : twsim::preset_names()) {
        write_seed("fuzz_sim_host", "preset_" + name + ".json", *twsim::preset_text(name));
        write_seed("fuzz_cim_devices", "preset_" + name + ".txt",
                   twsim::device_list_text(preset(name)));
        write_seed("fuzz_sim_host", "described_" + name + ".json",
                   twsim::host_to_json(preset(name)).dump());
    }
    // Hand-written fault plans, keyed by the seed's file name; one is an empty list.
    const std::map<std::string, std::string> faults = {
        {"every_kind", R"({"faults": [
  {"method": "NVOpen", "call": 2, "when": {"Type": "4"}, "kind": "return", "value": "1"},
  {"method": "NVPartSize", "call": [1, 3], "kind": "cim-error", "code": 4, "description": "bad context"},
  {"method": "NVRead", "kind": "missing-out", "param": "Data"},
  {"method": "NVReadAll", "call": [1, 3], "kind": "corrupt-data", "mode": "bad-symbol"},
  {"method": "nvreadall", "call": 2, "kind": "corrupt-data", "param": "Data", "mode": "flip"},
  {"method": "NVWriteAll", "call": 1, "kind": "close", "execute": true},
  {"method": "GetTWUDevices", "kind": "not-xml", "body": "<CIM"},
  {"method": "EnumerateInstances", "kind": "html", "status": 401},
  {"method": "*", "call": "every", "kind": "delay", "ms": 0}]})"},
        {"corruptions", R"({"faults": [
  {"method": "NVRead", "call": 1, "kind": "corrupt-data", "mode": "bad-length"},
  {"method": "NVRead", "call": 2, "kind": "corrupt-data", "mode": "extra"},
  {"method": "NVRead", "call": 3, "kind": "corrupt-data", "mode": "truncate"}]})"},
        {"empty", R"({"faults": []})"},
    };
    // The map iterates in key order, one seed file per plan.
    for (const auto& [name, text] : faults)
        write_seed("fuzz_sim_faults", name + ".json", text);
}

// --- Partitions and blocks ----------------------------------------------------------------

// A partition cut to the bytes its header says it uses (a valid partition stays valid).
bytes used_part(const bytes& partition) {
    // Inputs shorter than 20 bytes have no full length field and are returned whole.
    if (partition.size() < 20)
        return partition;
    // Little-endian 32-bit length at offset 16. The top byte is widened to uint32_t before the
    // 24-bit shift so it cannot reach the sign bit of an int.
    const uint32_t total =
        partition[16] | partition[17] << 8 | partition[18] << 16 | uint32_t(partition[19]) << 24;
    // Keeps min(size, length): a 4096-byte partition whose bytes 16 to 19 are 80 00 00 00 is cut
    // to 128 bytes. A length beyond the buffer keeps the whole buffer.
    return bytes(partition.begin(), partition.begin() + std::min<size_t>(partition.size(), total));
}

// Log callback that drops everything, so engine runs print nothing.
void print_nothing(twgpxe_log_type, const char*) {}
// Change-confirmation callback that returns 1 whatever it is asked.
int accept_every_change(int, twgpxe_option_ref*) {
    return 1;
}

// Runs the engine on the images with each word in turn, keeping the words it takes.
void configure(uint32_t identity, unsigned port_index, unsigned subtype, bytes& block,
               bytes& dyncfg, const std::vector<std::string>& words) {
    // Each word is tried on copies of both images. The copies replace the originals only when the
    // context was created and twgpxe_update returned 0, so a refused word leaves the images as the
    // previous word left them, and accepted words accumulate in list order.
    for (const std::string& word : words) {
        bytes try_block = block, try_dyncfg = dyncfg;
        const char* argv[] = {word.c_str()};
        twgpxe_context* ctx = twgpxe_init_with_subtype(
            identity, port_index, subtype, try_block.data(), static_cast<int>(try_block.size()),
            try_dyncfg.data(), static_cast<int>(try_dyncfg.size()), argv, 1, print_nothing,
            twgpxe_lt_silent, accept_every_change);
        // A context that could not be created has nothing to finish, so the word is simply
        // skipped.
        if (ctx == nullptr)
            continue;
        if (twgpxe_update(ctx) == 0)
            block = try_block, dyncfg = try_dyncfg;
        twgpxe_fini(ctx);
    }
}

void partitions_and_blocks() {
    // Settings applied one at a time to make the configured images.
    const std::vector<std::string> words = {"boot-image=uefi",
                                            "link-speed=10g",
                                            "boot-type=iscsi",
                                            "pf-count=2",
                                            "msix-limit=64",
                                            "switch-mode=partitioning",
                                            "pf-vlans=10,20",
                                            "vf-count=4",
                                            "firmware-variant=ultra-low-latency",
                                            "vi-count=1024",
                                            "event-merge-timeout=9000",
                                            "banner-delay=3"};
    const twsim::host h = preset("default");
    // Shared leading bytes. The records seed uses the first 15, the block seed the first 8, and
    // the TLV seed one byte chosen by port index.
    const uint8_t control[] = {0x41, 0x07, 0x82, 0x13, 0xC5, 0x21, 0x03, 0x99,
                               0x10, 0x40, 0x05, 0x3C, 0x66, 0x02, 0x87, 0x0B};
    // Virtual-function ports are skipped; each remaining port gets its own fresh and configured
    // seeds.
    for (const twsim::port& p : h.ports) {
        if (p.virtual_function)
            continue;
        const twsim::adapter& a = h.adapters[p.adapter];
        bytes dyncfg;
        // If an adapter lists several dynamic-config partitions, the last one wins. If it has
        // none, dyncfg stays empty.
        for (const twsim::partition& part : h.partitions)
            if (part.adapter == p.adapter && part.type == twsim::NV_TYPE_DYNAMIC_CFG)
                dyncfg = twsim::fresh_partition(h, part);
        // The block gets the full size that fuzz_gpxe_block caps its input at, set up by the
        // library before any configuration.
        bytes block(TWGPXE_EXPCFG_SIZE);
        twgpxe_init_buffer(block.data(), static_cast<int>(block.size()));
        const uint32_t identity = tw_device_identity(p.device_id);
        const std::string name = a.id + "_" + p.netif;
        // The fresh pass must come first: configure rewrites block and dyncfg in place, so the
        // second pass writes the configured images.
        for (const bool configured : {false, true}) {
            if (configured)
                configure(identity, p.port_index, a.mcfw_subtype, block, dyncfg, words);
            const std::string state = configured ? "_configured" : "_fresh";
            const bytes used = used_part(dyncfg);
            // Fifteen control bytes followed by the used part of the dynamic configuration. The
            // first three are then replaced by the port's device-table index, port index and
            // family code.
            bytes records_input(control, control + 3 + 12);
            // Position of the port's device ID in the supported table. An ID that is not listed
            // gives TW_N_SUPPORTED_DEVICE_IDS, since find_if then returns the end pointer.
            records_input[0] = static_cast<uint8_t>(
                std::find_if(
                    tw_supported_device_ids, tw_supported_device_ids + TW_N_SUPPORTED_DEVICE_IDS,
                    [&](const tw_device_id_info& i) { return i.device_id == p.device_id; }) -
                tw_supported_device_ids);
            records_input[1] = static_cast<uint8_t>(p.port_index);
            records_input[2] = a.fam == twsim::family::cedar    ? 2
                               : a.fam == twsim::family::damson ? 3
                                                                : 5;
            records_input.insert(records_input.end(), used.begin(), used.end());
            write_seed("fuzz_dyncfg_records", name + state + ".bin", records_input);
            // fuzz_tlv_partition takes its first byte apart from the buffer, so this single
            // leading byte is followed by exactly the partition it validates and edits.
            bytes tlv_input{control[p.port_index]};
            tlv_input.insert(tlv_input.end(), used.begin(), used.end());
            write_seed("fuzz_tlv_partition", name + state + ".bin", tlv_input);
            // Eight bytes, matching fuzz_gpxe_block's kControlBytes, so the block follows at the
            // offset that target expects.
            bytes block_input(control, control + 8);
            block_input.insert(block_input.end(), block.begin(), block.end());
            write_seed("fuzz_gpxe_block", name + state + ".bin", block_input);
        }
    }
    // Bundle-metadata partitions are only seeded fresh, with a fixed leading byte.
    for (const twsim::partition& part : h.partitions)
        if (part.type == twsim::NV_TYPE_BUNDLE_METADATA) {
            bytes tlv_input{0x11};
            const bytes used = used_part(twsim::fresh_partition(h, part));
            tlv_input.insert(tlv_input.end(), used.begin(), used.end());
            write_seed("fuzz_tlv_partition", h.adapters[part.adapter].id + "_bundle_metadata.bin",
                       tlv_input);
        }
}

// --- VPD blocks --------------------------------------------------------------------------

void vpd_blocks() {
    // Eight leading bytes, as fuzz_vpd's kControlBytes requires. That target reads the first as
    // the amount of spare room to append and the rest in pairs as key choices.
    const bytes control = {0x20, 0x10, 0x05, 0x01, 0x00, 0xC4, 0x41, 0x03};
    const std::map<std::string, bytes> blocks = {
        {"template", {0x90, 0x08, 0x00, 0x56, 0x44, 0x01, 0x00, 0x52, 0x56, 0x01, 0x24, 0x78}},
        {"empty_rv_first",
         {0x90, 0x0f, 0x00, 0x52, 0x56, 0x00, 0x90, 0x08, 0x00, 0x01, 0x44, 0x01, 0x00, 0x52, 0x56,
          0x02, 0x31, 0x24, 0x78}},
        {"serial_and_part",
         {0x90, 0x16, 0x00, 'S', 'N', 0x04, 'T',  'W', '0', '1',  'P',  'N',  0x04, 'X',
          '2',  '5',  '0',  'V', 'D', 0x01, 0x00, 'R', 'V', 0x02, 0x00, 0x00, 0x78}},
    };
    // Binding by value gives each entry its own copy, so patching one byte below leaves the const
    // map untouched.
    for (auto [name, block] : blocks) {
        // Sets byte 24 so that bytes 0 to 24 sum to zero modulo 256. If bytes 0 to 23 sum to
        // 0x3A5, then -sum as a byte is 0x5B, and 0xA5 + 0x5B = 0x100.
        if (name == "serial_and_part") {
            unsigned sum = 0;
            for (size_t i = 0; i < 24; ++i)
                sum += block[i];
            block[24] = static_cast<uint8_t>(-sum);
        }
        bytes input = control;
        input.insert(input.end(), block.begin(), block.end());
        write_seed("fuzz_vpd", name + ".bin", input);
    }
}

// --- Engine words and their dictionary ---------------------------------------------------

std::string quoted(const std::string& word) {
    // Wraps a word in double quotes and puts a backslash before any quote or backslash it
    // contains, as libFuzzer dictionaries require: a"b becomes "a\"b".
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The set sorts the dictionary and drops duplicates, so names and enum symbols shared between
// options are written once. It starts with separators and boundary numbers.
void engine_words() {
    std::set<std::string> dictionary = {"=", ",",  "[",  "]",     "x",
                                        "/", "0x", "-1", "65535", "4294967296"};
    unsigned seed = 0;
    // Walks the catalogue until its end marker. Each option yields one seed holding every enum
    // symbol, or, if it has none, its minimum and maximum as decimal text.
    for (const twgpxe_option_data* row = options; row->type != twgpxe_type_end; ++row) {
        const std::string name = row->name;
        dictionary.insert(name);
        std::vector<std::string> values;
        for (const twgpxe_enum_data* e = row->enum_data; e != nullptr && e->symbol != nullptr;
             ++e) {
            values.push_back(e->symbol);
            dictionary.insert(e->symbol);
        }
        if (values.empty())
            values = {std::to_string(row->min_value), std::to_string(row->max_value)};
        // The leading byte cycles through the values 0 to 6 across successive options, before the
        // name=value lines.
        std::string text(1, static_cast<char>(seed % 7));
        for (const std::string& v : values)
            text += name + "=" + v + "\n";
        write_seed("fuzz_engine_words", name + ".txt", text);
        ++seed;
    }
    write_seed("fuzz_engine_words", "several.txt",
               std::string(1, '\x04') +
                   "boot-image=uefi\npf-count=2\nswitch-mode=partitioning\npf-vlans=10,20\n");
    write_seed("fuzz_engine_words", "port_mode.txt",
               std::string(1, '\x05') + "port-mode=[4x10/25G]\n");
    // The dictionary is written after all word seeds; empty words are left out because an empty
    // quoted entry adds nothing.
    fs::create_directories(root / "dict");
    std::ofstream dict(root / "dict" / "fuzz_engine_words.dict", std::ios::trunc);
    dict << "# Option names and value words of the engine's catalogue (written by make_seeds).\n";
    for (const std::string& word : dictionary)
        if (!word.empty())
            dict << quoted(word) << "\n";
}

// --- Network-boot settings blocks --------------------------------------------------------

void settings_blocks() {
    // Four setting sets, the last one empty, so one seed holds the device as initialised with
    // nothing set.
    const std::vector<std::map<std::string, std::string>> sets = {
        {{"ip", "192.168.0.10"}, {"netmask", "255.255.255.0"}, {"gateway", "192.168.0.1"}},
        {{"dns", "10.0.0.53"},
         {"hostname", "node7"},
         {"filename", "pxelinux.0"},
         {"priority", "-3"}},
        {{"root-path", "iscsi:10.0.0.9::::iqn.2026-01.lab:disk"},
         {"username", "boot"},
         {"password", "s3cret"}},
        {},
    };
    unsigned n = 0;
    for (const auto& set : sets) {
        gpxe_device dev;
        gpxe_init_device(&dev);
        // Only settings whose name appears in the set are parsed; all others keep what
        // gpxe_init_device gave them.
        for (gpxe_value* v = dev.head; v != nullptr; v = v->next)
            if (auto it = set.find(v->setting->name); it != set.end())
                v->setting->type->from_string(v, it->second.c_str());
        // 512 bytes of room; the encoded length that comes back trims the seed. A result of zero
        // or less ends the run.
        bytes block(512);
        const int used = gpxe_write_device(&dev, block.data(), block.size());
        if (used <= 0)
            fail("a settings block does not encode");
        block.resize(static_cast<size_t>(used));
        write_seed("fuzz_gpxecfg", "settings_" + std::to_string(n++) + ".bin", block);
    }
}

} // namespace

// Takes exactly one argument, the tests/fuzz directory. Standard output is silenced before any
// generator runs, so reports from partition validation never mix with the run's messages.
int main(int argc, char** argv) {
    if (argc != 2)
        fail("usage: make_seeds TESTS_FUZZ_DIR");
    root = argv[1];
    // Partition validation reports on standard output; the seeds need none of it.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        fail("cannot silence standard output");
    // The generators write to separate corpus targets (only engine_words writes the dictionary),
    // so each one's output depends only on its own inputs.
    requests_and_replies();
    hosts_and_faults();
    partitions_and_blocks();
    vpd_blocks();
    engine_words();
    settings_blocks();
    return 0;
}
