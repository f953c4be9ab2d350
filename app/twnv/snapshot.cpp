#include "snapshot.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "base/printable.h"
#include "base/utils.h"
#include "cimxml/cim_client.h"
#include "nvstore/bootrom_io.h"
#include "nvstore/dynamic_cfg.h"
#include "nvstore/mcfw_subtypes.h"
#include "nvstore/nv_memory.h"
#include "tlv/hex_text.h"
#include "tlv/tlv_partition.h"

namespace {

struct kind_row {
    part_kind kind;
    const char* name;
    nv_part_type type;
};

constexpr kind_row kind_table[] = {
    {part_kind::bootrom_cfg, "bootrom-cfg", NV_PART_BOOTROM_CFG},
    {part_kind::dynamic_cfg, "dynamic-cfg", NV_PART_DYNAMIC_CFG},
    {part_kind::bootrom_cfg_defaults, "bootrom-cfg-defaults", NV_PART_BOOTROM_CFG_DEFAULTS},
    {part_kind::dynamic_cfg_defaults, "dynamic-cfg-defaults", NV_PART_DYNAMIC_CFG_DEFAULTS},
};

const kind_row& row_of(part_kind kind) {
    for (const kind_row& row : kind_table)
        if (row.kind == kind)
            return row;
    return kind_table[0];
}

bool kind_is_per_port(part_kind kind, uint32_t pci_device_id) {
    return (kind == part_kind::bootrom_cfg || kind == part_kind::bootrom_cfg_defaults) &&
           bootrom_partition_per_port(pci_device_id);
}

// The run's handle of the partition (nvstore/nv_memory.h), with how it is read
// whole: a per-port one only through its own port (another port would open a
// different partition), an adapter-wide one through any port of the adapter
// that reaches it. Absent when the adapter has no such partition.
nv_result<nv_context*> open_partition(nv_store& store, twu_device* dev, part_kind kind,
                                      nv_whole_read& how) {
    const nv_part_type type = nv_type_of(kind);
    if (kind == part_kind::bootrom_cfg || kind == part_kind::bootrom_cfg_defaults) {
        if (!bootrom_whole_read(dev, &how))
            return {nv_outcome::failed, nullptr};
        return bootrom_open_result(store, dev, type);
    }
    how = nv_whole_read{};
    twu_device* opened = nullptr;
    return nv_memory_open_ports(store, dev, type, 0, &opened, false);
}

struct read_result {
    const std::vector<uint8_t>* bytes = nullptr; // the run's copy
    bool absent = false; // no port opens it: the adapter has no such partition
};

read_result read_whole(nv_store& store, twu_device* dev, part_kind kind) {
    read_result result;
    nv_whole_read how;
    const nv_result<nv_context*> handle = open_partition(store, dev, kind, how);
    if (!handle.ok()) {
        result.absent = handle.outcome == nv_outcome::absent;
        return result;
    }
    result.bytes = nv_memory_content(store, handle.value, how).value;
    return result;
}

// Whether the port's own boot-ROM partition opens and holds data; nullopt
// when asking failed.
std::optional<bool> probe_own_bootrom(nv_store& store, twu_device* dev) {
    const nv_probe_answer probe = bootrom_probe(store, dev, false);
    if (probe.outcome == nv_io_outcome::absent)
        return false;
    if (probe.outcome != nv_io_outcome::ok || !probe.own_partition)
        return std::nullopt;
    return probe.bootrom;
}

port_record port_of(const twu_device* dev) {
    port_record port;
    port.netif = dev->netif_name;
    port.mac = dev->mac_addr;
    port.pci_addr = dev->pci_addr;
    port.port_index = dev->port_index;
    port.master = dev->master_port == dev;
    port.virtual_function = twu_maybe_vf(dev);
    return port;
}

// A quiet check of the TLV partition framing; the library's own check prints
// what it finds wrong, which must not end up inside a JSON document.
bool tlv_partition_framed(std::span<const uint8_t> image) {
    if (image.size() < 40 || image.size() % 4 != 0)
        return false;
    if (tlv_word_read(image.data()) != TLV_TAG_PARTITION_HEADER)
        return false;
    const uint32_t total = tlv_word_read(image.data() + 16);
    if (total < 40 || total % 4 != 0 || total > image.size())
        return false;
    if (tlv_word_read(image.data() + total - 20) != TLV_TAG_PARTITION_TRAILER)
        return false;
    uint32_t sum = 0;
    for (size_t at = 0; at < total; at += 4)
        sum += tlv_word_read(image.data() + at);
    return sum == 0;
}

} // namespace

const char* part_kind_name(part_kind kind) {
    return row_of(kind).name;
}

std::optional<part_kind> part_kind_from_name(std::string_view name) {
    for (const kind_row& row : kind_table)
        if (name == row.name)
            return row.kind;
    return std::nullopt;
}

nv_part_type nv_type_of(part_kind kind) {
    return row_of(kind).type;
}

bool is_factory_default(part_kind kind) {
    return kind == part_kind::bootrom_cfg_defaults || kind == part_kind::dynamic_cfg_defaults;
}

bool partition_validates(const partition_image& part, uint32_t pci_device_id) {
    if (part.kind == part_kind::dynamic_cfg || part.kind == part_kind::dynamic_cfg_defaults) {
        if (!tlv_partition_framed(part.bytes))
            return false;
        std::vector<uint8_t> copy = part.bytes;
        nvram_partition_t view{};
        return tlv_init_partition_from_buffer(&view, copy.data(), copy.size()) == TLV_OK;
    }
    if (part.bytes.empty())
        return true;
    tw_expcfg_param layout;
    if (get_expcfg_params_of(pci_device_id, &layout) != 0)
        return false;
    for (unsigned slot = 0; slot < layout.num_pfs; slot++) {
        const auto block = bootrom_slot(part.bytes, pci_device_id, slot);
        if (block.size() != layout.cfg_length || !bootrom_block_valid(block))
            return false;
    }
    return true;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        return {};
    return hex_text({digest, len});
}

std::string recorded_firmware_version(std::span<const uint8_t> dyncfg) {
    if (!tlv_partition_framed(dyncfg))
        return "0.0.0.0";
    std::vector<uint32_t> words((dyncfg.size() + 3) / 4);
    std::memcpy(words.data(), dyncfg.data(), dyncfg.size());
    nvram_partition_t view{};
    const uint32_t tag = TLV_TAG_FIRMWARE_VERSION(
        static_cast<uint32_t>(nvram_part_type_from_image_type(IMAGE_TYPE_MCFW)));
    if (tlv_init_partition_from_buffer(&view, words.data(), dyncfg.size()) != TLV_OK ||
        tlv_find(&view.tlv_cursor, tag) != TLV_OK || tlv_length(&view.tlv_cursor) < 8)
        return "0.0.0.0";
    const auto* v = static_cast<const uint8_t*>(tlv_value(&view.tlv_cursor));
    auto le16 = [v](int at) { return static_cast<unsigned>(v[at] | (v[at + 1] << 8)); };
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", le16(0), le16(2), le16(4), le16(6));
    return text;
}

twu_device* find_device(const device_list& list, std::string_view netif) {
    for (int i = 0; i < list.count; i++)
        if (netif == list.devs[i].netif_name)
            return &list.devs[i];
    return nullptr;
}

std::string select_ports(const device_list& list, const port_selection& sel,
                         std::vector<twu_device*>& selected) {
    selected.clear();
    if (sel.names.empty()) {
        for (int i = 0; i < list.count; i++)
            selected.push_back(&list.devs[i]);
        return {};
    }
    for (const std::string& name : sel.names) {
        twu_device* dev = find_device(list, name);
        if (dev == nullptr) {
            char normal[18];
            if (normalise_mac_addr(name.c_str(), normal) != nullptr)
                for (int i = 0; i < list.count && dev == nullptr; i++)
                    if (std::strcmp(list.devs[i].mac_addr, normal) == 0)
                        dev = &list.devs[i];
        }
        if (dev == nullptr)
            return "no port named " + name;
        if (std::find(selected.begin(), selected.end(), dev) == selected.end())
            selected.push_back(dev);
    }
    return {};
}

std::string describe_partition(const adapter_record& adapter, const partition_image& part) {
    std::string text = part_kind_name(part.kind);
    if (!part.port.empty())
        return text + " of " + part.port;
    return text + " of adapter " + (adapter.serial.empty() ? "(no serial)" : adapter.serial);
}

std::string terminal_safe(std::string_view text) {
    return cim_printable(text);
}

std::string hex_id(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

write_outcome write_partition(const twnv_links& links, twu_device* dev, part_kind kind,
                              std::span<const uint8_t> bytes,
                              std::span<const uint8_t> read_before) {
    nv_store& store = links.store_of(dev);
    nv_whole_read how;
    const nv_result<nv_context*> handle = open_partition(store, dev, kind, how);
    if (!handle.ok())
        return write_outcome::failed;
    // Another writer may have changed it since this run read it; writing over
    // that would lose their change silently.
    const nv_result<const std::vector<uint8_t>*> now = nv_memory_content(store, handle.value, how);
    if (!now.ok())
        return write_outcome::failed;
    if (!std::equal(now.value->begin(), now.value->end(), read_before.begin(), read_before.end()))
        return write_outcome::changed;
    const bool bootrom = kind == part_kind::bootrom_cfg || kind == part_kind::bootrom_cfg_defaults;
    switch (nv_memory_write(store, handle.value, bytes, how,
                            bootrom ? "boot-ROM configuration" : "dynamic configuration")) {
    case nv_write_result::written:
        return write_outcome::written;
    case nv_write_result::changed:
        return write_outcome::changed;
    case nv_write_result::mismatch:
        return write_outcome::mismatch;
    case nv_write_result::unverified:
        return write_outcome::unverified;
    case nv_write_result::refused:
    case nv_write_result::failed:
    case nv_write_result::absent:
        break;
    }
    return write_outcome::failed;
}

namespace {

// Reads one adapter over `store`. What was read before a failure stays in
// `adapter`: the progress told for it does not depend on how many adapters
// were read at once.
std::string capture_adapter(nv_store& store, twu_device* master,
                            const std::vector<twu_device*>& ports, const capture_plan& plan,
                            adapter_record& adapter) {
    adapter.serial = master->serial_number;
    adapter.pci_device_id = master->pci_device_id;
    adapter.pci_subsystem_id = master->pci_subsystem_id;
    for (twu_device* dev : ports) {
        port_record port = port_of(dev);
        const auto has_bootrom = probe_own_bootrom(store, dev);
        if (!has_bootrom)
            return "cannot probe the boot-ROM partition of " + port.netif;
        port.bootrom = *has_bootrom;
        adapter.ports.push_back(port);
    }

    // The board tables follow the subtype, so twnv asks as twboot does and
    // stops where twboot stops.
    uint32_t subtype = 0;
    if (const int rc = ask_mcfw_subtype(store, master, &subtype); rc == 0)
        adapter.mcfw_subtype = subtype;
    else if (rc != -ENOENT)
        return "cannot ask " + std::string(master->netif_name) +
               " for its controller firmware subtype";

    auto take = [&](twu_device* via, part_kind kind, const std::string& port) -> std::string {
        const read_result got = read_whole(store, via, kind);
        partition_image part;
        part.kind = kind;
        part.port = port;
        if (got.bytes == nullptr) {
            // Only virtual functions may lack a dynamic configuration; on an
            // adapter it is always there, and a backup without it is no backup.
            const bool all_virtual =
                std::all_of(adapter.ports.begin(), adapter.ports.end(),
                            [](const port_record& p) { return p.virtual_function; });
            if (got.absent && (kind != part_kind::dynamic_cfg || all_virtual))
                return {};
            return "cannot read " + describe_partition(adapter, part);
        }
        if (got.bytes->empty())
            return {};
        part.bytes = *got.bytes;
        adapter.partitions.push_back(std::move(part));
        return {};
    };

    std::vector<part_kind> kinds = {part_kind::dynamic_cfg};
    if (plan.bootrom)
        kinds.push_back(part_kind::bootrom_cfg);
    if (plan.factory_defaults && has_factory_defaults(master)) {
        kinds.push_back(part_kind::dynamic_cfg_defaults);
        kinds.push_back(part_kind::bootrom_cfg_defaults);
    }
    for (part_kind kind : kinds) {
        if (kind_is_per_port(kind, adapter.pci_device_id)) {
            for (size_t i = 0; i < ports.size(); i++)
                if (adapter.ports[i].bootrom)
                    if (std::string e = take(ports[i], kind, adapter.ports[i].netif); !e.empty())
                        return e;
            continue;
        }
        if (std::string e = take(ports.front(), kind, {}); !e.empty())
            return e;
    }
    adapter.firmware_version = "0.0.0.0";
    for (const partition_image& part : adapter.partitions)
        if (part.kind == part_kind::dynamic_cfg)
            adapter.firmware_version = recorded_firmware_version(part.bytes);
    return {};
}

struct adapter_capture {
    twu_device* master;
    std::vector<twu_device*> ports;
    adapter_record record;
    std::string error;
};

// Reads the adapters served by store `k` in their order, then gives the
// server its connection back: a server that serves fewer connections at once
// than twnv opens serves the next one at once, not after its idle timeout.
// A command that writes nothing closes its handles first. After a failure
// the connection is left as it is: the command ends, and closing the handles
// of a server that stopped answering would only wait for it again.
void capture_over(const twnv_links& links, size_t k, std::vector<adapter_capture>& captures,
                  const capture_plan& plan) {
    nv_store& store = *links.stores[k];
    bool failed = false;
    for (adapter_capture& c : captures)
        if (links.store_index(c.master) == k) {
            c.error = capture_adapter(store, c.master, c.ports, plan, c.record);
            failed = failed || !c.error.empty();
            nv_memory_forget_contents(store, c.master);
            if (links.progress != nullptr)
                links.progress->done(c.master->netif_name);
        }
    if (failed)
        return;
    if (!plan.writes_follow)
        nv_memory_release(store);
    cim_session_disconnect(store.session);
}

} // namespace

std::string capture_live(const twnv_links& links, const std::vector<twu_device*>& selected,
                         const capture_plan& plan, snapshot& out) {
    // Adapters in the order their first selected port appears.
    std::vector<adapter_capture> captures;
    for (twu_device* dev : selected) {
        twu_device* master = dev->master_port != nullptr ? dev->master_port : dev;
        auto it = std::find_if(captures.begin(), captures.end(),
                               [master](const adapter_capture& c) { return c.master == master; });
        if (it == captures.end())
            captures.push_back({master, {dev}, {}, {}});
        else
            it->ports.push_back(dev);
    }

    // Each connection reads its own adapters, each adapter's calls in their
    // order; the report is put together in the adapters' order afterwards.
    if (links.progress != nullptr)
        links.progress->begin("reading adapters", captures.size());
    std::vector<std::thread> readers;
    for (size_t k = 1; k < links.stores.size(); k++)
        readers.emplace_back(capture_over, std::cref(links), k, std::ref(captures),
                             std::cref(plan));
    capture_over(links, 0, captures, plan);
    for (std::thread& reader : readers)
        reader.join();
    if (links.progress != nullptr)
        links.progress->finish();

    for (adapter_capture& c : captures) {
        if (!c.error.empty())
            return c.error;
        out.adapters.push_back(std::move(c.record));
    }
    return {};
}

const char* family_name(uint32_t pci_device_id) {
    switch (twu_device_type(pci_device_id)) {
    case TWU_DEVICE_TYPE_CEDAR:
        return "CEDAR";
    case TWU_DEVICE_TYPE_DAMSON:
        return "DAMSON";
    case TWU_DEVICE_TYPE_DAMSON2:
        return "DAMSON2";
    default:
        return "unknown";
    }
}
