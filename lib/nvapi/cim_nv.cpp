#include "nvapi/cim_nv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <strings.h>
#include <vector>

#include "base/data_text.h"
#include "cimxml/cim_client.h"
#include "cimxml/curl_aux.h"
#include "nvapi/twu_device.h"

namespace {

// Every function here works on the session its caller passes, so one process
// may hold several connections. The reports below print their source lines:
// keep the count of lines above them.

// --- Numbers in reply texts ------------------------------------------------------

// Reads a decimal number the way the provider writes it: leading blanks and a
// sign allowed, text after the digits ignored. False when no digit starts it.
bool read_signed(const char* text, long long* value) {
    if (text == nullptr)
        return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE)
        return false;
    *value = v;
    return true;
}

bool read_unsigned(const char* text, unsigned long long* value) {
    if (text == nullptr)
        return false;
    const char* start = text + strspn(text, " \t");
    if (*start == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(start, &end, 10);
    if (end == start || errno == ERANGE)
        return false;
    *value = v;
    return true;
}

// --- The provider instance and one provider call ----------------------------------

// A text of the reply for a message line; null reads as empty.
std::string printable(const char* text) {
    return cim_printable(text != nullptr ? text : "");
}

bool find_provider_instance(cim_session& session) {
    if (session.provider)
        return true;
    const cim_messages& to = session.settings.messages;
    cim_response resp;
    int rc = enumerate_instances(session, "TW_NVAPI", 0, &resp);
    const int line = __LINE__;
    if (rc != 0) {
        cim_report(to, __FILE__, line, "Failed to enumerate TW_NVAPI instances");
        return false;
    }
    if (resp.error_returned) {
        cim_report(to, __FILE__, line, "Failed to enumerate TW_NVAPI instances");
        cim_report(to, __FILE__, line, "CIM ERROR: code='%s', description='%s'",
                   printable(resp.err_code).c_str(), printable(resp.err_descr).c_str());
        return false;
    }
    if (resp.inst_list == nullptr) {
        cim_say(to, "No TW_NVAPI instances were found");
        return false;
    }
    // The head of the list is the last instance of the reply.
    session.provider.reset(xmlCimInstanceDup(resp.inst_list));
    return session.provider != nullptr;
}

using cim_param = cim_param_value;

std::string decimal(long long value) {
    return std::to_string(value);
}
std::string udecimal(unsigned long long value) {
    return std::to_string(value);
}

// One extrinsic call on the provider instance: ok when the provider
// answered "0" (`resp` then holds the out parameters), absent when it
// answered "6" (no such thing: the caller's result says it all), failed on
// any other answer and unanswered when no reply came. `resp` is cleared by
// its owner.
nv_outcome provider_call(cim_session& session, const char* method,
                         std::initializer_list<cim_param> params, cim_response& resp) {
    if (!find_provider_instance(session))
        return nv_outcome::unanswered;
    const int rc = cim_method_call(session, method, {params.begin(), params.size()}, &resp);
    const bool answered = rc == 0;
    const int line = __LINE__;
    const cim_messages& to = session.settings.messages;
    if (answered && !resp.error_returned && resp.returned_value != nullptr) {
        if (strcmp(resp.returned_value, "0") == 0)
            return nv_outcome::ok;
        if (strcmp(resp.returned_value, "6") == 0)
            return nv_outcome::absent;
    }
    if (answered && resp.error_returned)
        cim_report(to, __FILE__, line, "CIM ERROR: code='%s', description='%s'",
                   printable(resp.err_code).c_str(), printable(resp.err_descr).c_str());
    else if (answered && resp.returned_value != nullptr)
        cim_report(to, __FILE__, line, "Extrinsic method returned '%s'",
                   printable(resp.returned_value).c_str());
    cim_report(to, __FILE__, line, "%s() failed", method);
    return answered ? nv_outcome::failed : nv_outcome::unanswered;
}

const char* out_param(const cim_response& resp, const char* name) {
    return get_named_value(resp.out_params_list, name);
}

cim_param device_param(const twu_device* dev) {
    return {"Device", "string",
            std::string(dev->netif_name, strnlen(dev->netif_name, sizeof dev->netif_name))};
}

cim_param context_param(const nv_context* ctx) {
    return {"NVContext", "uint32", udecimal(ctx->ctx)};
}

// The port of `dev`'s adapter named `name`, or null.
twu_device* adapter_port_named(twu_device* dev, const char* name) {
    if (dev->master_port == nullptr)
        return strcmp(dev->netif_name, name) == 0 ? dev : nullptr;
    for (twu_sll* node = dev->master_port->ports.head; node != nullptr; node = node->next) {
        twu_device* port = twu_device_of_node(node);
        if (strcmp(port->netif_name, name) == 0)
            return port;
    }
    return nullptr;
}

// Checks and decodes a Data text into `buf` (room for `limit` bytes). The
// messages name the method. Returns the decoded size, or -1.
long take_data(cim_session& session, const char* text, const char* method, void* buf,
               size_t limit) {
    if (text == nullptr) {
        cim_say(session.settings.messages, "%s() haven't returned any data", method);
        return -1;
    }
    long size = cim_data_decoded_size(text);
    if (size < 0) {
        cim_say(session.settings.messages, "Failed to compute size of data returned by %s()",
                method);
        return -1;
    }
    if (static_cast<size_t>(size) > limit) {
        cim_say(session.settings.messages, "Too much data returned by %s()", method);
        return -1;
    }
    if (size > 0 &&
        cim_data_decode(text, {static_cast<uint8_t*>(buf), static_cast<size_t>(size)}) < 0) {
        cim_say(session.settings.messages, "Failed to decode data returned by %s()", method);
        return -1;
    }
    return size;
}

// --- Device list --------------------------------------------------------------------

struct listed_device {
    twu_device dev;
    long long master = -1; // index named by "master_port:", -1 when none was valid
};

template <size_t N> void store_field(char (&to)[N], std::string_view value) {
    size_t len = value.size() < N - 1 ? value.size() : N - 1;
    memcpy(to, value.data(), len);
    to[len] = '\0';
}

bool starts_with(std::string_view line, std::string_view key, std::string_view* value) {
    if (line.substr(0, key.size()) != key)
        return false;
    *value = line.substr(key.size());
    return true;
}

long long line_number(std::string_view value) {
    std::string text(value);
    long long number = 0;
    return read_signed(text.c_str(), &number) ? number : 0;
}

void apply_device_line(listed_device& rec, std::string_view line, long long announced,
                       const cim_messages& to) {
    std::string_view value;
    twu_device& dev = rec.dev;
    if (starts_with(line, "netif_name:", &value))
        store_field(dev.netif_name, value);
    else if (starts_with(line, "mac_addr:", &value))
        store_field(dev.mac_addr, value);
    else if (starts_with(line, "serial_number:", &value))
        store_field(dev.serial_number, value);
    else if (starts_with(line, "pci_addr:", &value))
        store_field(dev.pci_addr, value);
    else if (starts_with(line, "pci_device_id:", &value))
        dev.pci_device_id = static_cast<uint32_t>(line_number(value));
    else if (starts_with(line, "pci_subsystem_id:", &value))
        dev.pci_subsystem_id = static_cast<uint32_t>(line_number(value));
    else if (starts_with(line, "port_index:", &value))
        dev.port_index = static_cast<unsigned int>(line_number(value));
    else if (starts_with(line, "phy_type:", &value))
        dev.phy_type = static_cast<int>(line_number(value));
    else if (starts_with(line, "master_port:", &value)) {
        long long k = line_number(value);
        if (k < 0 || k >= announced) {
            cim_say(to, "Wrong master_port");
            rec.master = -1;
        } else {
            rec.master = k;
        }
    }
}

std::vector<std::string_view> device_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty())
            lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Whether record `i` heads an adapter list: it names itself, names no valid
// master, or names a record that was dropped from the list.
bool heads_list(const std::vector<listed_device>& recs, size_t i) {
    long long k = recs[i].master;
    return k < 0 || static_cast<size_t>(k) == i || static_cast<size_t>(k) >= recs.size();
}

// The master of record `i`. A record whose named master was dropped, or
// names a master of its own, becomes the master of its own adapter, so every
// list is headed by a record that is its own master.
size_t resolve_master(const std::vector<listed_device>& recs, size_t i, const cim_messages& to) {
    long long k = recs[i].master;
    if (k < 0 || static_cast<size_t>(k) == i)
        return i;
    size_t m = static_cast<size_t>(k);
    if (m >= recs.size() || !heads_list(recs, m)) {
        cim_say(to, "Wrong master_port");
        return i;
    }
    return m;
}

// --- Management-controller pass-through -----------------------------------------------

// After a transport failure errno is what the caller had: only a complete
// reply sets it, to the remote ioctl's errno.
class errno_keeper {
  public:
    errno_keeper() : saved_(errno) {}
    ~errno_keeper() { errno = saved_; }
    void replace(int value) { saved_ = value; }
    errno_keeper(const errno_keeper&) = delete;
    errno_keeper& operator=(const errno_keeper&) = delete;

  private:
    int saved_;
};

std::string interface_name(const kbx_ioctl* req) {
    return std::string(req->if_name, strnlen(req->if_name, sizeof req->if_name));
}

// Reads one numeric out parameter of an MCDI reply; says what `method` has not
// returned when it is absent.
bool mcdi_number(const named_value* out, const char* method, const char* name, const char* what,
                 long long* value, const cim_messages& to) {
    const char* text = get_named_value(out, name);
    if (text == nullptr) {
        cim_say(to, "%s() haven't returned %s", method, what);
        return false;
    }
    if (!read_signed(text, value))
        *value = 0;
    return true;
}

// A numeric field of an MCDI reply and where its value goes in the record.
struct mcdi_field {
    const char* param;
    const char* what; // named when the field is missing
    std::function<void(long long)> store;
};

// Reads the fields in order, storing each before looking at the next, then
// the remote ioctl's result and errno, which every complete reply carries.
// False at the first field missing.
bool read_mcdi_reply(const named_value* out, const char* method,
                     std::initializer_list<mcdi_field> fields, long long* ioctl_rc,
                     long long* ioctl_errno, const cim_messages& to) {
    for (const mcdi_field& field : fields) {
        long long value = 0;
        if (!mcdi_number(out, method, field.param, field.what, &value, to))
            return false;
        field.store(value);
    }
    return mcdi_number(out, method, "Ioctl_rc", "ioctl() return code", ioctl_rc, to) &&
           mcdi_number(out, method, "Ioctl_errno", "ioctl() errno", ioctl_errno, to);
}

// Decodes the reply payload into `payload` (room for `room` bytes).
bool mcdi_payload(const named_value* out, const char* method, uint8_t* payload, size_t room,
                  const cim_messages& to) {
    const char* text = get_named_value(out, "Payload");
    if (text == nullptr) {
        cim_say(to, "%s() haven't returned any payload", method);
        return false;
    }
    long size = cim_data_decoded_size(text);
    if (size < 0) {
        cim_say(to, "Failed to compute size of payload returned by %s()", method);
        return false;
    }
    if (static_cast<size_t>(size) > room) {
        cim_say(to, "Too big size of payload returned by %s()", method);
        return false;
    }
    if (size > 0 && cim_data_decode(text, {payload, static_cast<size_t>(size)}) < 0) {
        cim_say(to, "Failed to decode payload returned by %s()", method);
        return false;
    }
    return true;
}

// What a complete MCDI reply carries besides the fields it writes into the
// record: the remote ioctl's result and errno.
struct mcdi_outcome {
    bool complete = false;
    long long ioctl_rc = 0;
    long long ioctl_errno = 0;
};

// Reads a first-form reply into the record, in the order the fields are
// checked; fields read before a missing one keep their new values.
mcdi_outcome take_v1_reply(kbx_mcdi_request& mcdi, const named_value* out, const cim_messages& to) {
    mcdi_outcome outcome;
    outcome.complete =
        mcdi_payload(out, "MCDIV1Command", mcdi.payload, KBX_MCDI_PAYLOAD_MAX, to) &&
        read_mcdi_reply(
            out, "MCDIV1Command",
            {{"Len", "payload length", [&](long long v) { mcdi.len = static_cast<uint8_t>(v); }},
             {"RC", "MCDI request rc", [&](long long v) { mcdi.rc = static_cast<uint8_t>(v); }}},
            &outcome.ioctl_rc, &outcome.ioctl_errno, to);
    return outcome;
}

// The second form; the payload must fit the room the caller gave in `outlen`.
mcdi_outcome take_v2_reply(kbx_mcdi_request2& mcdi, const named_value* out,
                           const cim_messages& to) {
    mcdi_outcome outcome;
    outcome.complete =
        mcdi_payload(out, "MCDIV2Command", mcdi.payload, mcdi.outlen, to) &&
        read_mcdi_reply(out, "MCDIV2Command",
                        {{"OutLen", "payload length",
                          [&](long long v) { mcdi.outlen = static_cast<uint16_t>(v); }},
                         {"Flags", "MCDI request flags",
                          [&](long long v) { mcdi.flags = static_cast<uint16_t>(v); }},
                         {"Host_errno", "MCDI request host_errno field",
                          [&](long long v) { mcdi.host_errno = static_cast<uint32_t>(v); }}},
                        &outcome.ioctl_rc, &outcome.ioctl_errno, to);
    return outcome;
}

// The result of an MCDI command after its reply was read: the remote ioctl's
// result with errno set and the flag cleared, or -1 with both left alone.
int mcdi_result(const mcdi_outcome& outcome, errno_keeper& kept_errno, int* non_ioctl_err) {
    if (!outcome.complete)
        return -1;
    *non_ioctl_err = 0;
    kept_errno.replace(static_cast<int>(outcome.ioctl_errno));
    return static_cast<int>(outcome.ioctl_rc);
}

} // namespace

// --- Data text encoding ---------------------------------------------------------
// The transport's names for the data text codec of base/data_text.h, which twsim
// shares. They stand where the old codec's helpers stood: the transport's reports
// name their source lines ("File cim_nv.cpp, Line 106: ..."), and those numbers are
// part of what the programs print, so the lines above the reports keep their count.
std::string cim_data_encode(std::span<const uint8_t> data) {
    return data_text_encode(data);
}

long cim_data_decoded_size(std::string_view text) {
    return data_text_decoded_size(text);
}

long cim_data_decode(std::string_view text, std::span<uint8_t> out, size_t* written) {
    return data_text_decode(text, out, written);
}

// --- Outcome of a call -----------------------------------------------------------------

// --- Devices --------------------------------------------------------------------------------

int cim_parse_twu_devices(std::string_view text, twu_device** pdevs, const cim_messages& to) {
    std::vector<std::string_view> lines = device_lines(text);
    *pdevs = nullptr;
    if (lines.empty())
        return 0;
    long long announced = line_number(lines[0]);
    if (announced < 0)
        announced = 0;

    std::vector<listed_device> closed;
    listed_device current;
    for (size_t i = 1; i < lines.size(); i++) {
        if (static_cast<long long>(closed.size()) >= announced) {
            cim_say(to, "Too many devices");
            break;
        }
        if (lines[i].substr(0, 4) == "NEXT") {
            closed.push_back(current);
            current = listed_device{};
            continue;
        }
        apply_device_line(current, lines[i], announced, to);
    }
    if (static_cast<long long>(closed.size()) < announced)
        cim_say(to, "Error: too small number of devices");
    if (announced == 0)
        return 0;

    // A list that announced records is an array even when none was closed, so
    // the caller keeps it and does not ask (and complain) again. The number
    // announced comes from the server: the array holds what was kept, and at
    // least one zeroed record.
    auto* devs = new twu_device[closed.empty() ? 1 : closed.size()];
    for (size_t i = 0; i < closed.size(); i++) {
        devs[i] = closed[i].dev;
        devs[i].master_port = nullptr;
        devs[i].ports = {};
        devs[i].ports_count = 0;
    }
    for (size_t i = 0; i < closed.size(); i++) {
        twu_device* master = &devs[resolve_master(closed, i, to)];
        if (master->ports.head == nullptr)
            twu_start_ports_list(master);
        if (master != &devs[i]) {
            devs[i].master_port = master;
            twu_add_to_ports(master, &devs[i]);
        }
    }
    *pdevs = devs;
    return static_cast<int>(closed.size());
}

void cim_free_twu_devices(twu_device* devs) {
    delete[] devs;
}

int cim_get_twu_devices(cim_session& session, twu_device** pdevs) {
    cim_response resp;
    if (provider_call(session, "GetTWUDevices", {}, resp) != nv_outcome::ok)
        return -1;
    const char* text = out_param(resp, "Devices");
    if (text == nullptr || *text == '\0') {
        cim_say(session.settings.messages, "Failed to get devices info");
        return -1;
    }
    // A text that stops decoding part way yields the lines decoded before it.
    long size = cim_data_decoded_size(text);
    std::vector<uint8_t> list(size > 0 ? static_cast<size_t>(size) : 0);
    size_t written = 0;
    cim_data_decode(text, list, &written);
    std::string_view decoded(reinterpret_cast<const char*>(list.data()), written);
    decoded = decoded.substr(0, decoded.find('\0'));
    twu_device* devs = nullptr;
    int count = cim_parse_twu_devices(decoded, &devs, session.settings.messages);
    *pdevs = devs;
    return count;
}

int twu_device_enum(cim_session& session, twu_device** pdevs) {
    return cim_get_twu_devices(session, pdevs);
}

bool has_factory_defaults(const twu_device* dev) {
    return twu_device_type(dev->pci_device_id) >= TWU_DEVICE_TYPE_DAMSON2;
}

// --- Partitions --------------------------------------------------------------------------------

nv_result<bool> nv_exists_result(cim_session& session, twu_device* dev, nv_part_type type,
                                 unsigned int subtype, twu_device** holder) {
    cim_response resp;
    cim_param device = device_param(dev);
    cim_param type_param{"Type", "uint32", decimal(type)};
    cim_param subtype_param{"Subtype", "uint32", udecimal(subtype)};
    const nv_outcome outcome =
        holder ? provider_call(
                     session, "NVExists",
                     {device, type_param, subtype_param, {"TryOtherDevs", "boolean", "true"}}, resp)
               : provider_call(session, "NVExists", {device, type_param, subtype_param}, resp);
    if (outcome != nv_outcome::ok)
        return {outcome, false};
    const char* exists = out_param(resp, "Exists");
    if (exists == nullptr || strcasecmp(exists, "true") != 0)
        return {nv_outcome::ok, false};
    const char* correct = holder ? out_param(resp, "CorrectDevice") : nullptr;
    if (correct == nullptr)
        return {nv_outcome::ok, true};
    if (twu_device* port = adapter_port_named(dev, correct)) {
        *holder = port;
        return {nv_outcome::ok, true};
    }
    cim_say(session.settings.messages, "NVExists() returned unknown device %s",
            printable(correct).c_str());
    return {nv_outcome::ok, true};
}

nv_result<nv_context*> nv_open_result(cim_session& session, twu_device* dev, nv_part_type type,
                                      unsigned int subtype) {
    cim_response resp;
    const nv_outcome outcome = provider_call(session, "NVOpen",
                                             {device_param(dev),
                                              {"Type", "uint32", decimal(type)},
                                              {"Subtype", "uint32", udecimal(subtype)}},
                                             resp);
    if (outcome != nv_outcome::ok)
        return {outcome, nullptr};
    unsigned long long handle = 0;
    if (!read_unsigned(out_param(resp, "NVContext"), &handle) || handle > UINT32_MAX) {
        cim_say(session.settings.messages, "NVOpen() haven't returned a partition handle");
        return {nv_outcome::failed, nullptr};
    }
    auto* ctx = static_cast<nv_context*>(calloc(1, sizeof(nv_context)));
    if (ctx == nullptr)
        return {nv_outcome::failed, nullptr};
    ctx->ctx = static_cast<unsigned int>(handle);
    return {nv_outcome::ok, ctx};
}

void nv_close(cim_session& session, nv_context* ctx) {
    if (ctx == nullptr)
        return;
    cim_response resp;
    provider_call(session, "NVClose", {context_param(ctx)}, resp);
    free(ctx);
}

void nv_forget(nv_context* ctx) {
    free(ctx);
}

nv_result<size_t> nv_part_size_result(cim_session& session, nv_context* ctx) {
    if (ctx == nullptr)
        return {nv_outcome::failed, 0};
    cim_response resp;
    const nv_outcome outcome = provider_call(session, "NVPartSize", {context_param(ctx)}, resp);
    if (outcome != nv_outcome::ok)
        return {outcome, 0};
    long long size = 0;
    if (!read_signed(out_param(resp, "PartSize"), &size) || size < 0 || size > INT32_MAX) {
        cim_say(session.settings.messages, "NVPartSize() haven't returned a partition size");
        return {nv_outcome::failed, 0};
    }
    // An empty partition (a board without a boot ROM) is an answer, not a
    // broken reply, but there is nothing to read from it whole.
    if (size == 0)
        return {nv_outcome::failed, 0};
    ctx->part_size = static_cast<size_t>(size);
    return {nv_outcome::ok, ctx->part_size};
}

nv_result<size_t> nv_read_result(cim_session& session, nv_context* ctx, void* buf, size_t length,
                                 int64_t offset) {
    if (ctx == nullptr)
        return {nv_outcome::failed, 0};
    cim_response resp;
    const nv_outcome outcome = provider_call(session, "NVRead",
                                             {context_param(ctx),
                                              {"Length", "uint64", udecimal(length)},
                                              {"Offset", "sint64", decimal(offset)}},
                                             resp);
    if (outcome != nv_outcome::ok)
        return {outcome, 0};
    const long size = take_data(session, out_param(resp, "Data"), "NVRead", buf, length);
    if (size < 0)
        return {nv_outcome::failed, 0};
    return {nv_outcome::ok, static_cast<size_t>(size)};
}

nv_outcome nv_read_all_result(cim_session& session, nv_context* ctx, void* buf, size_t buf_len) {
    if (ctx == nullptr)
        return nv_outcome::failed;
    // The caller's buffer is sized by the partition size; a reply that claims
    // more must not run past it.
    size_t limit = buf_len != 0 ? buf_len : ctx->part_size;
    if (limit == 0) {
        const nv_result<size_t> size = nv_part_size_result(session, ctx);
        if (!size.ok())
            return size.outcome;
        limit = size.value;
    }
    cim_response resp;
    const nv_outcome outcome = provider_call(session, "NVReadAll", {context_param(ctx)}, resp);
    if (outcome != nv_outcome::ok)
        return outcome;
    const long size = take_data(session, out_param(resp, "Data"), "NVReadAll", buf, limit);
    if (size < 0)
        return nv_outcome::failed;
    // The whole partition is written back later: bytes that never arrived must
    // not go back as whatever the buffer held.
    if (static_cast<size_t>(size) != limit) {
        cim_say(session.settings.messages, "Too little data returned by NVReadAll()");
        return nv_outcome::failed;
    }
    return nv_outcome::ok;
}

nv_outcome nv_write_all_result(cim_session& session, nv_context* ctx, const void* data,
                               uint32_t length, bool full_erase, nv_progress_fn) {
    // Nothing written is not a successful write.
    if (ctx == nullptr)
        return nv_outcome::failed;
    std::string text = cim_data_encode({static_cast<const uint8_t*>(data), length});
    cim_response resp;
    if (full_erase)
        return provider_call(session, "NVWriteAll",
                             {context_param(ctx),
                              {"Data", "string", std::move(text)},
                              {"FullErase", "boolean", "true"}},
                             resp);
    return provider_call(session, "NVWriteAll",
                         {context_param(ctx), {"Data", "string", std::move(text)}}, resp);
}

// The service's own form of the calls: the result value alone tells a failure.

// --- Management-controller pass-through ---------------------------------------------------------

int cim_mcdi_command(cim_session& session, kbx_ioctl* req, int* non_ioctl_err) {
    *non_ioctl_err = 1;
    switch (req->cmd) {
    case KBX_MCDI_REQUEST:
        return cim_mcdi_command_v1(session, req, non_ioctl_err);
    case KBX_MCDI_REQUEST2:
        return cim_mcdi_command_v2(session, req, non_ioctl_err);
    default:
        CIM_REPORT(session.settings.messages, "Wrong KBX ioctl command 0x%x",
                   static_cast<unsigned>(req->cmd));
        return -1;
    }
}

int cim_mcdi_command_v1(cim_session& session, kbx_ioctl* req, int* non_ioctl_err) {
    errno_keeper kept_errno;
    *non_ioctl_err = 1;
    kbx_mcdi_request& mcdi = req->u.mcdi;
    // The payload field holds 252 bytes; a longer request would send the
    // record's own command, length and result bytes as payload.
    if (mcdi.len > KBX_MCDI_PAYLOAD_MAX) {
        CIM_REPORT(session.settings.messages,
                   "MCDIV1Command() request payload of %u bytes is too long", mcdi.len);
        return -1;
    }
    cim_response resp;
    if (provider_call(session, "MCDIV1Command",
                      {{"Device", "string", interface_name(req)},
                       {"Command", "uint32", udecimal(mcdi.cmd)},
                       {"Len", "uint32", udecimal(mcdi.len)},
                       {"Payload", "string", cim_data_encode({mcdi.payload, mcdi.len})}},
                      resp) != nv_outcome::ok)
        return -1;
    return mcdi_result(take_v1_reply(mcdi, resp.out_params_list, session.settings.messages),
                       kept_errno, non_ioctl_err);
}

int cim_mcdi_command_v2(cim_session& session, kbx_ioctl* req, int* non_ioctl_err) {
    errno_keeper kept_errno;
    *non_ioctl_err = 1;
    kbx_mcdi_request2& mcdi = req->u.mcdi2;
    // Lengths above the payload field would read or write past the record.
    if (mcdi.inlen > KBX_MCDI2_PAYLOAD_MAX || mcdi.outlen > KBX_MCDI2_PAYLOAD_MAX) {
        CIM_REPORT(session.settings.messages,
                   "MCDIV2Command() request lengths %u/%u exceed %u bytes",
                   static_cast<unsigned>(mcdi.inlen), static_cast<unsigned>(mcdi.outlen),
                   KBX_MCDI2_PAYLOAD_MAX);
        return -1;
    }
    cim_response resp;
    if (provider_call(session, "MCDIV2Command",
                      {{"Device", "string", interface_name(req)},
                       {"Command", "uint32", udecimal(mcdi.cmd)},
                       {"InLen", "uint32", udecimal(mcdi.inlen)},
                       {"OutLen", "uint32", udecimal(mcdi.outlen)},
                       {"Flags", "uint32", udecimal(mcdi.flags)},
                       {"Payload", "string", cim_data_encode({mcdi.payload, mcdi.inlen})}},
                      resp) != nv_outcome::ok)
        return -1;
    return mcdi_result(take_v2_reply(mcdi, resp.out_params_list, session.settings.messages),
                       kept_errno, non_ioctl_err);
}

int cim_mcdi_take_reply(kbx_ioctl* req, const named_value* out_params, int* non_ioctl_err,
                        const cim_messages& to) {
    errno_keeper kept_errno;
    *non_ioctl_err = 1;
    switch (req->cmd) {
    case KBX_MCDI_REQUEST:
        return mcdi_result(take_v1_reply(req->u.mcdi, out_params, to), kept_errno, non_ioctl_err);
    case KBX_MCDI_REQUEST2:
        if (req->u.mcdi2.outlen > KBX_MCDI2_PAYLOAD_MAX)
            return -1;
        return mcdi_result(take_v2_reply(req->u.mcdi2, out_params, to), kept_errno, non_ioctl_err);
    default:
        return -1;
    }
}

int cim_mcdi_read(cim_session& session, const char* if_name, unsigned int partition_type, void* buf,
                  uint32_t length, uint32_t offset) {
    cim_response resp;
    if (provider_call(session, "MCDIRead",
                      {{"Device", "string", if_name},
                       {"PartitionType", "uint32", udecimal(partition_type)},
                       {"Length", "uint32", udecimal(length)},
                       {"Offset", "uint32", udecimal(offset)}},
                      resp) != nv_outcome::ok)
        return -1;
    return take_data(session, out_param(resp, "Data"), "MCDIRead", buf, length) < 0 ? -1 : 0;
}

int cim_mcdi_write(cim_session& session, const char* if_name, unsigned int partition_type,
                   const void* data, uint32_t length, uint32_t offset) {
    cim_response resp;
    return provider_call(
               session, "MCDIWrite",
               {{"Device", "string", if_name},
                {"PartitionType", "uint32", udecimal(partition_type)},
                {"Offset", "uint32", udecimal(offset)},
                {"Data", "string", cim_data_encode({static_cast<const uint8_t*>(data), length})}},
               resp) == nv_outcome::ok
               ? 0
               : -1;
}
