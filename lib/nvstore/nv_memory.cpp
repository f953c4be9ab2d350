#include "nvstore/nv_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/printable.h"
#include "cimxml/cim_client.h"
#include "cimxml/curl_aux.h"

namespace {

// A handle is closed on the server only by nv_memory_release(); one that is
// dropped otherwise (its connection has ended, or the process is ending) is
// only freed.
struct nv_context_forgetter {
    void operator()(nv_context* handle) const { nv_forget(handle); }
};
using nv_handle_ptr = std::unique_ptr<nv_context, nv_context_forgetter>;

// One partition as reached through one port.
struct partition_entry {
    const twu_device* through = nullptr; // the port the handle was opened through
    const twu_device* adapter = nullptr; // its adapter's master port (itself when ungrouped)
    nv_part_type type = NV_PART_MCFW;
    unsigned int subtype = 0;
    nv_handle_ptr handle; // null: the provider said there is no such partition
    std::optional<std::vector<uint8_t>> content;
    nv_whole_read how; // how `content` was first read
};

struct exists_entry {
    const twu_device* adapter;
    nv_part_type type;
    unsigned int subtype;
    bool exists;
    twu_device* holder;
};

struct probe_entry {
    const twu_device* port;
    bool with_alt;
    nv_probe_answer answer;
};

} // namespace

// What the store has learned over its connection.
struct nv_store_memory {
    std::vector<std::unique_ptr<partition_entry>> partitions;
    std::vector<exists_entry> exists;
    std::vector<probe_entry> probes;
    std::vector<const twu_device*> failed_adapters; // a write to them failed its verification
};

nv_store::nv_store(cim_session& s) : session(s), memory(std::make_unique<nv_store_memory>()) {}

// Handles still held are only freed: nv_memory_release closes them on the
// server while the connection lasts.
nv_store::~nv_store() = default;

namespace {

const twu_device* adapter_of(const twu_device* dev) {
    return dev->master_port != nullptr ? dev->master_port : dev;
}

partition_entry* entry_through(nv_store& store, const twu_device* port, nv_part_type type,
                               unsigned int subtype) {
    for (auto& entry : store.memory->partitions)
        if (entry->through == port && entry->type == type && entry->subtype == subtype)
            return entry.get();
    return nullptr;
}

partition_entry* entry_of(nv_store& store, const nv_context* handle) {
    if (handle == nullptr)
        return nullptr;
    for (auto& entry : store.memory->partitions)
        if (entry->handle.get() == handle)
            return entry.get();
    return nullptr;
}

// The ports to try for an adapter-wide partition: `dev` first (unless
// ignored), then the adapter's other ports in list order.
std::vector<twu_device*> route_candidates(twu_device* dev, bool ignore_dev) {
    std::vector<twu_device*> ports;
    if (!ignore_dev)
        ports.push_back(dev);
    if (dev->master_port == nullptr)
        return ports;
    for (twu_sll* node = dev->master_port->ports.head; node != nullptr; node = node->next)
        if (node != &dev->ports)
            ports.push_back(twu_device_of_node(node));
    return ports;
}

// Reads the whole partition. `known_size`, when not 0, is the size the run
// already learned, so the size is not asked again.
nv_outcome read_whole(cim_session& session, nv_context* handle, nv_whole_read how,
                      std::vector<uint8_t>& out, size_t known_size = 0) {
    if (how.by_length) {
        out.assign(how.length, 0);
        const nv_result<size_t> got = nv_read_result(session, handle, out.data(), out.size(), 0);
        if (!got.ok())
            return got.outcome;
        // Nothing at all is an empty partition (a board without a boot ROM);
        // part of one is a failed read, since it is written back whole.
        if (got.value != 0 && got.value != out.size())
            return nv_outcome::failed;
        out.resize(got.value);
        return nv_outcome::ok;
    }
    size_t size = known_size;
    if (size == 0) {
        const nv_result<size_t> asked = nv_part_size_result(session, handle);
        if (!asked.ok())
            return asked.outcome;
        size = asked.value;
    }
    out.assign(size, 0);
    return nv_read_all_result(session, handle, out.data(), out.size());
}

void progress_nothing(const char*, int) {}

// Other handles of the same adapter-wide partition must not keep bytes that a
// write through this one has replaced.
void forget_other_copies(nv_store& store, const partition_entry& written) {
    for (auto& entry : store.memory->partitions)
        if (entry.get() != &written && entry->adapter == written.adapter &&
            entry->type == written.type && entry->subtype == written.subtype)
            entry->content.reset();
}

} // namespace

nv_io_outcome nv_io_outcome_of(nv_outcome outcome) {
    switch (outcome) {
    case nv_outcome::ok:
        return nv_io_outcome::ok;
    case nv_outcome::absent:
        return nv_io_outcome::absent;
    case nv_outcome::failed:
    case nv_outcome::unanswered:
        break;
    }
    return nv_io_outcome::failed;
}

nv_io_outcome nv_io_outcome_of(nv_write_result result) {
    switch (result) {
    case nv_write_result::written:
        return nv_io_outcome::ok;
    case nv_write_result::absent:
        return nv_io_outcome::absent;
    case nv_write_result::changed:
    case nv_write_result::mismatch:
    case nv_write_result::refused:
    case nv_write_result::failed:
    case nv_write_result::unverified:
        break;
    }
    return nv_io_outcome::failed;
}

nv_result<nv_context*> nv_memory_open(nv_store& store, twu_device* dev, nv_part_type type,
                                      unsigned int subtype) {
    if (partition_entry* known = entry_through(store, dev, type, subtype)) {
        if (known->handle == nullptr)
            return {nv_outcome::absent, nullptr};
        return {nv_outcome::ok, known->handle.get()};
    }
    const nv_result<nv_context*> opened = nv_open_result(store.session, dev, type, subtype);
    // Only an answer that the partition does not exist is kept as a failure; a
    // failed exchange may succeed when asked again.
    if (!opened.ok() && opened.outcome != nv_outcome::absent)
        return opened;
    auto entry = std::make_unique<partition_entry>();
    entry->through = dev;
    entry->adapter = adapter_of(dev);
    entry->type = type;
    entry->subtype = subtype;
    entry->handle.reset(opened.value);
    store.memory->partitions.push_back(std::move(entry));
    return opened;
}

nv_result<nv_context*> nv_memory_open_ports(nv_store& store, twu_device* dev, nv_part_type type,
                                            unsigned int subtype, twu_device** opened,
                                            bool ignore_dev) {
    const std::vector<twu_device*> candidates = route_candidates(dev, ignore_dev);
    // The partition is the adapter's: a handle already open through one of
    // the ports that may be asked serves every port of the adapter.
    for (twu_device* port : candidates) {
        const partition_entry* known = entry_through(store, port, type, subtype);
        if (known != nullptr && known->handle != nullptr) {
            *opened = port;
            return {nv_outcome::ok, known->handle.get()};
        }
    }
    nv_result<nv_context*> last{nv_outcome::failed, nullptr};
    for (twu_device* port : candidates) {
        last = nv_memory_open(store, port, type, subtype);
        if (last.ok()) {
            *opened = port;
            return last;
        }
    }
    return last;
}

nv_result<bool> nv_memory_exists(nv_store& store, twu_device* dev, nv_part_type type,
                                 unsigned int subtype, twu_device** holder) {
    const twu_device* adapter = adapter_of(dev);
    for (const exists_entry& known : store.memory->exists) {
        if (known.adapter == adapter && known.type == type && known.subtype == subtype) {
            if (known.exists && holder != nullptr && known.holder != nullptr)
                *holder = known.holder;
            return {nv_outcome::ok, known.exists};
        }
    }
    twu_device* found = nullptr;
    const nv_result<bool> asked =
        nv_exists_result(store.session, dev, type, subtype, holder != nullptr ? &found : nullptr);
    if (asked.ok())
        store.memory->exists.push_back({adapter, type, subtype, asked.value, found});
    if (asked.value && holder != nullptr && found != nullptr)
        *holder = found;
    return asked;
}

nv_result<const std::vector<uint8_t>*> nv_memory_content(nv_store& store, nv_context* handle,
                                                         nv_whole_read how) {
    partition_entry* entry = entry_of(store, handle);
    if (entry == nullptr)
        return {nv_outcome::failed, nullptr};
    if (!entry->content) {
        std::vector<uint8_t> bytes;
        const nv_outcome read = read_whole(store.session, handle, how, bytes);
        if (read != nv_outcome::ok)
            return {read, nullptr};
        entry->content = std::move(bytes);
        entry->how = how;
    }
    return {nv_outcome::ok, &*entry->content};
}

nv_outcome nv_memory_read_again(nv_store& store, nv_context* handle, std::vector<uint8_t>& out) {
    const partition_entry* entry = entry_of(store, handle);
    if (entry == nullptr || !entry->content)
        return nv_outcome::failed;
    return read_whole(store.session, handle, entry->how, out, entry->content->size());
}

namespace {

// A transfer that failed, as a write's result.
nv_write_result transfer_failed(nv_outcome outcome) {
    return outcome == nv_outcome::absent ? nv_write_result::absent : nv_write_result::failed;
}

nv_write_result write_and_verify(nv_store& store, nv_context* handle, std::span<const uint8_t> data,
                                 nv_whole_read how, const char* partition_name) {
    partition_entry* entry = entry_of(store, handle);
    if (entry == nullptr || data.empty() || data.size() > UINT32_MAX)
        return nv_write_result::failed;
    const std::string port = cim_printable(entry->through->netif_name, cim_text_shape::one_line);
    // The partition already holds these bytes, as read or written and verified
    // in this run: writing them again would only wear the flash.
    if (entry->content &&
        std::equal(entry->content->begin(), entry->content->end(), data.begin(), data.end()))
        return nv_write_result::written;
    if (entry->content) {
        how = entry->how;
        std::vector<uint8_t> now;
        const nv_outcome reread =
            read_whole(store.session, handle, how, now, entry->content->size());
        if (reread != nv_outcome::ok)
            return transfer_failed(reread);
        if (now != *entry->content) {
            cim_say(store.session.settings.messages,
                    "The %s reached through %s changed since it was read (another program wrote "
                    "it, or a read was damaged); nothing was written. Please run the command "
                    "again.",
                    partition_name, port.c_str());
            entry->content.reset();
            return nv_write_result::changed;
        }
    }
    // From here the partition may hold the old bytes, the new ones or, after a
    // failed transfer, neither: the run no longer knows what it holds.
    entry->content.reset();
    forget_other_copies(store, *entry);
    const nv_outcome sent =
        nv_write_all_result(store.session, handle, data.data(), static_cast<uint32_t>(data.size()),
                            true, progress_nothing);
    // A write whose answer was lost may have landed as well as not.
    if (sent == nv_outcome::unanswered)
        return nv_write_result::unverified;
    if (sent != nv_outcome::ok)
        return transfer_failed(sent);
    if (how.by_length)
        how.length = data.size();
    std::vector<uint8_t> stored;
    const nv_outcome read_back = read_whole(store.session, handle, how, stored, data.size());
    if (read_back != nv_outcome::ok)
        return nv_write_result::unverified;
    if (!std::equal(stored.begin(), stored.end(), data.begin(), data.end())) {
        cim_say(store.session.settings.messages,
                "The %s reached through %s does not hold what was written to it; the write "
                "failed.",
                partition_name, port.c_str());
        return nv_write_result::mismatch;
    }
    entry->content = std::move(stored);
    entry->how = how;
    return nv_write_result::written;
}

bool adapter_write_failed(nv_store& store, const twu_device* adapter) {
    const std::vector<const twu_device*>& failed = store.memory->failed_adapters;
    return std::find(failed.begin(), failed.end(), adapter) != failed.end();
}

} // namespace

nv_write_result nv_memory_write(nv_store& store, nv_context* handle, std::span<const uint8_t> data,
                                nv_whole_read how, const char* partition_name) {
    const partition_entry* entry = entry_of(store, handle);
    // After a write whose verification failed (another writer got in, or the
    // partition does not hold what was sent) the run no longer knows what the
    // adapter holds, and its later partitions were made to go with what that
    // write should have stored (the block, then the dynamic configuration, then
    // the other ports' blocks): none of them may follow it.
    if (entry != nullptr && adapter_write_failed(store, entry->adapter)) {
        cim_say(store.session.settings.messages,
                "The %s reached through %s was not written: a write to its adapter failed "
                "earlier in this run.",
                partition_name,
                cim_printable(entry->through->netif_name, cim_text_shape::one_line).c_str());
        return nv_write_result::refused;
    }
    const nv_write_result rc = write_and_verify(store, handle, data, how, partition_name);
    if ((rc == nv_write_result::changed || rc == nv_write_result::mismatch) && entry != nullptr)
        store.memory->failed_adapters.push_back(entry->adapter);
    return rc;
}

const nv_probe_answer* nv_memory_probe(nv_store& store, const twu_device* port, bool with_alt) {
    for (const probe_entry& known : store.memory->probes)
        if (known.port == port && known.with_alt == with_alt)
            return &known.answer;
    return nullptr;
}

void nv_memory_remember_probe(nv_store& store, const twu_device* port, bool with_alt,
                              nv_probe_answer answer) {
    store.memory->probes.push_back({port, with_alt, answer});
}

void nv_memory_forget_contents(nv_store& store, const twu_device* adapter) {
    for (auto& entry : store.memory->partitions)
        if (entry->adapter == adapter_of(adapter))
            entry->content.reset();
}

void nv_memory_release(nv_store& store) {
    nv_store_memory& mem = *store.memory;
    // Each close is its own call: one that fails must not keep the others open.
    for (auto& entry : mem.partitions)
        nv_close(store.session, entry->handle.release());
    mem.partitions.clear();
    mem.exists.clear();
    mem.probes.clear();
    mem.failed_adapters.clear();
}

size_t nv_memory_open_handles(const nv_store& store) {
    size_t open = 0;
    for (const auto& entry : store.memory->partitions)
        open += entry->handle != nullptr;
    return open;
}
