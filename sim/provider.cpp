/*
 * Serves the provider's CIM class over a simulated host and its partition store. provider::call
 * checks the namespace, then sends intrinsic operations to run_intrinsic. It sends extrinsic calls
 * through class and key checks, a case-insensitive lookup in the methods() table, and bind_params,
 * which turns the request's string parameters into typed arg_values. Only then is the lock taken
 * and the method's run function called. Each provider_methods function reads or changes host_,
 * handles_, next_handle_ and store_ and returns a call_outcome, which reply_xml renders as XML.
 * tw_nvapi_class derives the class declaration from the same table and instance, so what is
 * declared and what is bound agree.
 */
#include "provider.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <variant>

#include "data_text.h"
#include "mcdi.h"

namespace twsim {
namespace {

// ASCII case-insensitive comparison; namespace, class, method, parameter and key names and boolean
// texts all go through it, so "nvopen" finds NVOpen.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips only space, tab, CR and LF from both ends; inner blanks stay.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A parameter value checked against its declared CIM type.
struct arg_value {
    // Always the raw, untrimmed text; parse_typed fills only the field for the declared type, so
    // the others stay zero or false.
    std::string text;
    uint64_t u = 0;
    int64_t s = 0;
    bool b = false;
};
using args = std::map<std::string, arg_value>;

// A string value comes back untrimmed; the other types are read after trimming. Every type other
// than string, boolean and sint64 takes the unsigned path, capped at 2^32-1 for uint32 and 2^64-1
// otherwise.
std::optional<arg_value> parse_typed(const std::string& type, const std::string& raw) {
    arg_value v{raw};
    const std::string_view t = trimmed(raw);
    const char* first = t.data();
    const char* last = t.data() + t.size();
    if (type == "string")
        return v;
    if (type == "boolean") {
        // Case-insensitive, so " TRUE " is true, while "1" or "yes" is refused.
        if (same_name(t, "true"))
            v.b = true;
        else if (!same_name(t, "false"))
            return std::nullopt;
        return v;
    }
    if (type == "sint64") {
        // Accepts a leading '-' but not '+'; values beyond int64 give an error code and are
        // refused.
        auto [end, ec] = std::from_chars(first, last, v.s);
        if (t.empty() || ec != std::errc{} || end != last)
            return std::nullopt;
        return v;
    }
    const uint64_t max = type == "uint32" ? std::numeric_limits<uint32_t>::max()
                                          : std::numeric_limits<uint64_t>::max();
    // Refuses empty text and any sign before from_chars sees it.
    if (t.empty() || t.front() == '-' || t.front() == '+')
        return std::nullopt;
    auto [end, ec] = std::from_chars(first, last, v.u);
    // For uint32, "4294967296" fits the 64-bit field but fails v.u > max; past 2^64-1, from_chars
    // itself reports out of range.
    if (ec != std::errc{} || end != last || v.u > max)
        return std::nullopt;
    return v;
}

struct param_decl {
    const char* name;
    const char* type;
    bool required;
};

// bind_params checks requests against `in`; `out` only feeds the class declaration built by
// tw_nvapi_class; `run` is called with the provider's lock held.
struct method_entry {
    const char* name;
    std::vector<param_decl> in;
    std::vector<std::pair<const char*, const char*>> out; // name, type
    call_outcome (*run)(provider&, const args&);
};

// Declared here so find_method can use it; the table is defined after provider_methods, whose
// functions it points to.
const std::vector<method_entry>& methods();

// Linear, case-insensitive search; the first matching entry wins.
const method_entry* find_method(std::string_view name) {
    for (const method_entry& m : methods())
        if (same_name(m.name, name))
            return &m;
    return nullptr;
}

// Matches the request's parameters with the method's declaration: every parameter known,
// given once, of the declared type when it names one, and every required one present.
std::variant<args, call_outcome> bind_params(const std::vector<param_decl>& decls,
                                             const std::vector<cim_param>& params) {
    // Keyed by the declared spelling, not the request's, so run functions can use at("Device")
    // whether the client sent "device" or "DEVICE".
    args bound;
    for (const cim_param& p : params) {
        const auto decl = std::find_if(decls.begin(), decls.end(), [&](const param_decl& s) {
            return same_name(s.name, p.name);
        });
        if (decl == decls.end())
            return call_outcome::error(CIM_ERR_INVALID_PARAMETER, "unknown parameter " + p.name);
        // The check is on the declared name, so "Device" and "DEVICE" in one request count as one
        // parameter given twice.
        if (bound.count(decl->name))
            return call_outcome::error(CIM_ERR_INVALID_PARAMETER,
                                       "parameter " + p.name + " given twice");
        // The type is compared only when the request states one; untyped intrinsic parameters skip
        // this but still have their values parsed.
        if (p.type && !same_name(*p.type, decl->type))
            return call_outcome::error(CIM_ERR_INVALID_PARAMETER,
                                       "parameter " + p.name + " must be of type " + decl->type +
                                           ", not " + *p.type);
        if (!p.value)
            continue; // a null value counts as absent
        auto value = parse_typed(decl->type, *p.value);
        if (!value)
            return call_outcome::error(CIM_ERR_INVALID_PARAMETER,
                                       "parameter " + p.name + " is not a valid " + decl->type);
        bound.emplace(decl->name, std::move(*value));
    }
    // Runs after all given parameters, so a required one sent only with a null value is reported
    // missing.
    for (const param_decl& s : decls)
        if (s.required && !bound.count(s.name))
            return call_outcome::error(CIM_ERR_INVALID_PARAMETER,
                                       std::string("missing parameter ") + s.name);
    return bound;
}

std::string encoded(std::span<const uint8_t> bytes) {
    return encode_data_text(bytes);
}

} // namespace

call_outcome call_outcome::error(int code, std::string description) {
    call_outcome o;
    o.k = kind::error;
    o.error_code = code;
    o.error_description = std::move(description);
    return o;
}

call_outcome call_outcome::returned(std::string value, std::vector<out_param> out) {
    call_outcome o;
    o.return_value = std::move(value);
    o.out = std::move(out);
    return o;
}

// The extrinsic methods; each runs with the provider's lock held.
struct provider_methods {
    // at() finds required parameters because bind_params has checked them; optional ones such as
    // TryOtherDevs and FullErase are tested with count() first.
    static std::optional<size_t> port_named(provider& p, const args& a) {
        return find_port(p.host_, a.at("Device").text);
    }

    // The pointer points into handles_ and is valid only until the map changes; each caller uses
    // it before returning, under the same lock.
    static const provider::handle* handle_of(provider& p, const args& a) {
        const auto it = p.handles_.find(static_cast<uint32_t>(a.at("NVContext").u));
        return it == p.handles_.end() ? nullptr : &it->second;
    }

    static call_outcome get_devices(provider& p, const args&) {
        const std::string text = device_list_text(p.host_);
        return call_outcome::returned(
            kRvOk, {{"Devices", "string",
                     encoded({reinterpret_cast<const uint8_t*>(text.data()), text.size()})}});
    }

    // Failures here are return values, not CIM errors: an unknown device gives kRvNotFound, while
    // a missing or unreachable partition still gives kRvOk with Exists false.
    static call_outcome nv_exists(provider& p, const args& a) {
        const auto port = port_named(p, a);
        if (!port)
            return call_outcome::returned(kRvNotFound);
        const bool try_others = a.count("TryOtherDevs") && a.at("TryOtherDevs").b;
        const auto part = find_partition(p.host_, *port, static_cast<int>(a.at("Type").u),
                                         static_cast<uint32_t>(a.at("Subtype").u));
        std::optional<size_t> holder;
        // The partition must be reachable from the named port; with TryOtherDevs, the other ports
        // of the same adapter are tried in order and the first that reaches it becomes the holder.
        if (part && port_reaches(p.host_, *port, p.host_.partitions[*part])) {
            holder = port;
        } else if (part && try_others) {
            for (size_t other : p.host_.adapters[p.host_.ports[*port].adapter].ports)
                if (port_reaches(p.host_, other, p.host_.partitions[*part])) {
                    holder = other;
                    break;
                }
        }
        std::vector<out_param> out{{"Exists", "boolean", holder ? "true" : "false"}};
        // CorrectDevice is added only with TryOtherDevs and a holder, and then names the holder's
        // netif even when it is the port asked about.
        if (holder && try_others)
            out.push_back({"CorrectDevice", "string", p.host_.ports[*holder].netif});
        return call_outcome::returned(kRvOk, out);
    }

    static call_outcome nv_open(provider& p, const args& a) {
        const auto port = port_named(p, a);
        if (!port)
            return call_outcome::returned(kRvNotFound);
        const auto part = find_partition(p.host_, *port, static_cast<int>(a.at("Type").u),
                                         static_cast<uint32_t>(a.at("Subtype").u));
        if (!part || !port_reaches(p.host_, *port, p.host_.partitions[*part]))
            return call_outcome::returned(kRvNotFound);
        // Checked before picking an ID, so nv_open never lets the count of open handles pass
        // kMaxOpenHandles.
        if (p.handles_.size() >= kMaxOpenHandles)
            return call_outcome::returned(kRvTooManyOpen);
        // Handles stay below 2^31: clients send them back as signed decimals.
        const auto following = [](uint32_t id) { return id >= 0x7FFFFFFF ? 1u : id + 1; };
        // Once an ID reaches 0x7FFFFFFF the next wraps to 1, so neither 0 nor anything above
        // 0x7FFFFFFF comes from following. Open IDs are skipped: with next_handle_ at 5 and 5
        // open, 6 is given and next_handle_ becomes 7.
        uint32_t id = p.next_handle_;
        while (p.handles_.count(id))
            id = following(id);
        p.next_handle_ = following(id);
        p.handles_.emplace(id, provider::handle{*part, *port});
        return call_outcome::returned(kRvOk, {{"NVContext", "uint32", std::to_string(id)}});
    }

    static call_outcome nv_close(provider& p, const args& a) {
        // erase returns how many entries went, so 0 means the handle was unknown; closing never
        // touches partition contents.
        if (!p.handles_.erase(static_cast<uint32_t>(a.at("NVContext").u)))
            return call_outcome::returned(kRvBadHandle);
        return call_outcome::returned(kRvOk);
    }

    static call_outcome nv_part_size(provider& p, const args& a) {
        const auto* hd = handle_of(p, a);
        if (!hd)
            return call_outcome::returned(kRvBadHandle);
        // PartSize is the current size of the stored contents, in decimal.
        return call_outcome::returned(
            kRvOk,
            {{"PartSize", "uint32", std::to_string(p.store_.contents(hd->partition).size())}});
    }

    // `length` bytes from `offset`, fewer at the end of the partition; nothing past its end.
    static call_outcome read_range(std::span<const uint8_t> bytes, uint64_t length,
                                   int64_t offset) {
        // An offset equal to the size yields empty Data; only a negative offset or one beyond the
        // size is refused. For a 100-byte partition, offset 90 and length 20 return 10 bytes, and
        // offset 101 returns kRvBadArgument.
        if (offset < 0 || static_cast<uint64_t>(offset) > bytes.size())
            return call_outcome::returned(kRvBadArgument);
        // min keeps a huge Length from reaching past the end.
        const size_t count = static_cast<size_t>(
            std::min<uint64_t>(length, bytes.size() - static_cast<uint64_t>(offset)));
        return call_outcome::returned(
            kRvOk,
            {{"Data", "string", encoded(bytes.subspan(static_cast<size_t>(offset), count))}});
    }

    static call_outcome nv_read(provider& p, const args& a) {
        const auto* hd = handle_of(p, a);
        if (!hd)
            return call_outcome::returned(kRvBadHandle);
        return read_range(p.store_.contents(hd->partition), a.at("Length").u, a.at("Offset").s);
    }

    static call_outcome nv_read_all(provider& p, const args& a) {
        const auto* hd = handle_of(p, a);
        if (!hd)
            return call_outcome::returned(kRvBadHandle);
        return call_outcome::returned(
            kRvOk, {{"Data", "string", encoded(p.store_.contents(hd->partition))}});
    }

    // Writes the data text at `offset`; with `erase` the rest of the partition reads as erased
    // flash.
    static call_outcome write_range(provider& p, size_t part, const std::string& text,
                                    uint64_t offset, bool erase) {
        const auto data = decode_data_text(trimmed(text));
        const auto current = p.store_.contents(part);
        // The data must fit whole and the partition never grows; comparing against size - offset
        // instead of adding avoids overflow. In an 8-byte partition, 3 bytes at offset 6 are
        // refused.
        if (!data || offset > current.size() || data->size() > current.size() - offset)
            return call_outcome::returned(kRvBadArgument);
        // With erase, every byte not written becomes 0xFF; otherwise the current bytes are copied,
        // so only the written range changes.
        std::vector<uint8_t> next = erase ? std::vector<uint8_t>(current.size(), 0xFF)
                                          : std::vector<uint8_t>(current.begin(), current.end());
        std::copy(data->begin(), data->end(), next.begin() + static_cast<std::ptrdiff_t>(offset));
        std::string error;
        // A store failure is logged to stderr and reported to the client as kRvFailed.
        if (!p.store_.replace(part, std::move(next), error)) {
            std::fprintf(stderr, "twsim: %s\n", error.c_str());
            return call_outcome::returned(kRvFailed);
        }
        return call_outcome::returned(kRvOk);
    }

    static call_outcome nv_write_all(provider& p, const args& a) {
        const auto* hd = handle_of(p, a);
        if (!hd)
            return call_outcome::returned(kRvBadHandle);
        const bool erase = a.count("FullErase") && a.at("FullErase").b;
        return write_range(p, hd->partition, a.at("Data").text, 0, erase);
    }

    static std::optional<size_t> firmware_partition(provider& p, size_t port, const args& a) {
        const auto part =
            find_firmware_partition(p.host_, port, static_cast<uint32_t>(a.at("PartitionType").u));
        if (!part || !port_reaches(p.host_, port, p.host_.partitions[*part]))
            return std::nullopt;
        return part;
    }

    static call_outcome mcdi_read(provider& p, const args& a) {
        const auto port = port_named(p, a);
        const auto part = port ? firmware_partition(p, *port, a) : std::nullopt;
        if (!part)
            return call_outcome::returned(kRvNotFound);
        // Offset arrives as uint32, so the cast is never negative and read_range can only refuse
        // it for passing the end.
        return read_range(p.store_.contents(*part), a.at("Length").u,
                          static_cast<int64_t>(a.at("Offset").u));
    }

    static call_outcome mcdi_write(provider& p, const args& a) {
        const auto port = port_named(p, a);
        const auto part = port ? firmware_partition(p, *port, a) : std::nullopt;
        if (!part)
            return call_outcome::returned(kRvNotFound);
        // MCDIWrite never erases the rest of the partition.
        return write_range(p, *part, a.at("Data").text, a.at("Offset").u, false);
    }

    // The request payload when it is a decodable text of exactly `length` bytes within `limit`.
    static std::optional<std::vector<uint8_t>> request_payload(const args& a, uint64_t length,
                                                               uint64_t limit) {
        // The limit is checked before decoding, and the decoded byte count must equal the declared
        // length: Len 4 with a payload that decodes to 3 bytes is refused.
        if (length > limit)
            return std::nullopt;
        auto bytes = decode_data_text(trimmed(a.at("Payload").text));
        if (!bytes || bytes->size() != length)
            return std::nullopt;
        return bytes;
    }

    // The driver's answer to a request it refuses: ioctl() fails with EINVAL.
    static std::vector<out_param> ioctl_result(int rc, int err) {
        return {{"Ioctl_rc", "sint32", std::to_string(rc)},
                {"Ioctl_errno", "sint32", std::to_string(err)}};
    }

    // A refused request still returns kRvOk: the failure shows in the out parameters as Ioctl_rc
    // -1 and Ioctl_errno 22 with an empty payload, not as a CIM error.
    static call_outcome mcdi_v1(provider& p, const args& a) {
        const auto port = port_named(p, a);
        if (!port)
            return call_outcome::returned(kRvNotFound);
        // The request is refused when Len exceeds 252, when the payload does not decode to exactly
        // Len bytes, or when Command does not fit in 8 bits.
        const auto request = request_payload(a, a.at("Len").u, 252);
        std::vector<out_param> out;
        if (!request || a.at("Command").u > 0xFF) {
            out = {{"Payload", "string", ""}, {"Len", "uint32", "0"}, {"RC", "uint32", "0"}};
            for (auto& o : ioctl_result(-1, 22))
                out.push_back(o);
            return call_outcome::returned(kRvOk, out);
        }
        mcdi_reply reply =
            run_mcdi_command(p.host_, *port, static_cast<uint32_t>(a.at("Command").u), *request);
        // The reply is cut to 252 bytes and Len reports the cut length, unlike MCDIV2Command,
        // whose OutLen keeps the full length.
        reply.payload.resize(std::min<size_t>(reply.payload.size(), 252));
        out = {{"Payload", "string", encoded(reply.payload)},
               {"Len", "uint32", std::to_string(reply.payload.size())},
               {"RC", "uint32", std::to_string(reply.rc)}};
        for (auto& o : ioctl_result(0, 0))
            out.push_back(o);
        return call_outcome::returned(kRvOk, out);
    }

    static call_outcome mcdi_v2(provider& p, const args& a) {
        const auto port = port_named(p, a);
        if (!port)
            return call_outcome::returned(kRvNotFound);
        const uint64_t room = a.at("OutLen").u;
        const auto request = request_payload(a, a.at("InLen").u, 1020);
        std::vector<out_param> out;
        // Limits are 1020 bytes for both InLen and OutLen and 16 bits for Command.
        if (!request || room > 1020 || a.at("Command").u > 0xFFFF) {
            out = {{"Payload", "string", ""},
                   {"OutLen", "uint32", "0"},
                   {"Flags", "uint32", "0"},
                   {"Host_errno", "uint32", "0"}};
            for (auto& o : ioctl_result(-1, 22))
                out.push_back(o);
            return call_outcome::returned(kRvOk, out);
        }
        const mcdi_reply reply =
            run_mcdi_command(p.host_, *port, static_cast<uint32_t>(a.at("Command").u), *request);
        // The payload is cut to the caller's room; OutLen still tells the whole length.
        const size_t sent = std::min<size_t>(reply.payload.size(), static_cast<size_t>(room));
        // Flags is 1 for any rc other than MCDI_RC_OK, and Host_errno carries the rc itself. A
        // 40-byte reply with OutLen 16 sends 16 bytes and reports OutLen 40.
        out = {{"Payload", "string", encoded(std::span(reply.payload).first(sent))},
               {"OutLen", "uint32", std::to_string(reply.payload.size())},
               {"Flags", "uint32", reply.rc == MCDI_RC_OK ? "0" : "1"},
               {"Host_errno", "uint32", std::to_string(reply.rc)}};
        for (auto& o : ioctl_result(0, 0))
            out.push_back(o);
        return call_outcome::returned(kRvOk, out);
    }
};

namespace {

const std::vector<method_entry>& methods() {
    using m = provider_methods;
    // Built once, on first use. A name listed in both in and out becomes one in/out parameter in
    // the class declaration, as Payload, Len, OutLen and Flags do.
    static const std::vector<method_entry> table = {
        {"GetTWUDevices", {}, {{"Devices", "string"}}, m::get_devices},
        {"NVExists",
         {{"Device", "string", true},
          {"Type", "uint32", true},
          {"Subtype", "uint32", true},
          {"TryOtherDevs", "boolean", false}},
         {{"Exists", "boolean"}, {"CorrectDevice", "string"}},
         m::nv_exists},
        {"NVOpen",
         {{"Device", "string", true}, {"Type", "uint32", true}, {"Subtype", "uint32", true}},
         {{"NVContext", "uint32"}},
         m::nv_open},
        {"NVClose", {{"NVContext", "uint32", true}}, {}, m::nv_close},
        {"NVPartSize", {{"NVContext", "uint32", true}}, {{"PartSize", "uint32"}}, m::nv_part_size},
        {"NVRead",
         {{"NVContext", "uint32", true}, {"Length", "uint64", true}, {"Offset", "sint64", true}},
         {{"Data", "string"}},
         m::nv_read},
        {"NVReadAll", {{"NVContext", "uint32", true}}, {{"Data", "string"}}, m::nv_read_all},
        {"NVWriteAll",
         {{"NVContext", "uint32", true}, {"Data", "string", true}, {"FullErase", "boolean", false}},
         {},
         m::nv_write_all},
        {"MCDIRead",
         {{"Device", "string", true},
          {"PartitionType", "uint32", true},
          {"Length", "uint32", true},
          {"Offset", "uint32", true}},
         {{"Data", "string"}},
         m::mcdi_read},
        {"MCDIWrite",
         {{"Device", "string", true},
          {"PartitionType", "uint32", true},
          {"Offset", "uint32", true},
          {"Data", "string", true}},
         {},
         m::mcdi_write},
        {"MCDIV1Command",
         {{"Device", "string", true},
          {"Command", "uint32", true},
          {"Len", "uint32", true},
          {"Payload", "string", true}},
         {{"Payload", "string"},
          {"Len", "uint32"},
          {"RC", "uint32"},
          {"Ioctl_rc", "sint32"},
          {"Ioctl_errno", "sint32"}},
         m::mcdi_v1},
        {"MCDIV2Command",
         {{"Device", "string", true},
          {"Command", "uint32", true},
          {"InLen", "uint32", true},
          {"OutLen", "uint32", true},
          {"Flags", "uint32", true},
          {"Payload", "string", true}},
         {{"Payload", "string"},
          {"OutLen", "uint32"},
          {"Flags", "uint32"},
          {"Host_errno", "uint32"},
          {"Ioctl_rc", "sint32"},
          {"Ioctl_errno", "sint32"}},
         m::mcdi_v2},
    };
    return table;
}

// Intrinsic operations and the parameters each accepts.
const std::vector<param_decl> kEnumerateParams = {{"ClassName", "string", true},
                                                  {"LocalOnly", "boolean", false},
                                                  {"DeepInheritance", "boolean", false},
                                                  {"IncludeQualifiers", "boolean", false},
                                                  {"IncludeClassOrigin", "boolean", false},
                                                  {"PropertyList", "string", false}};
// In both lists only ClassName is read; the other names are accepted so requests carrying them are
// not refused, though their values must still parse as the declared type.
const std::vector<param_decl> kGetClassParams = {{"ClassName", "string", true},
                                                 {"LocalOnly", "boolean", false},
                                                 {"IncludeQualifiers", "boolean", false},
                                                 {"IncludeClassOrigin", "boolean", false},
                                                 {"PropertyList", "string", false}};

// The spellings reply_xml uses for intrinsic operation names.
constexpr const char* kIntrinsics[] = {"EnumerateInstances", "EnumerateInstanceNames", "GetClass"};

// Intrinsic parameters carry no PARAMTYPE; only their names and values are checked.
std::vector<cim_param> untyped(std::vector<cim_param> params) {
    // Works on a copy and drops each type so bind_params skips its type check; a LocalOnly of
    // "yes" still fails as not a valid boolean.
    for (auto& p : params)
        p.type.reset();
    return params;
}

// The single instance, with its counts taken from the host. tw_nvapi_class calls it with an empty
// host only to learn the property names and types.
cim_instance the_instance(const host& h) {
    return {kClassName,
            {{kInstanceKey, kInstanceName}},
            {{kInstanceKey, "string", kInstanceName},
             {"Description", "string", "Simulated Tarnwick adapter host " + h.name},
             {"Version", "string", TWBOOT_VERSION},
             {"AdapterCount", "uint32", std::to_string(h.adapters.size())},
             {"PortCount", "uint32", std::to_string(h.ports.size())}}};
}

// Takes no lock because it reads only the host, never handles or partitions; provider::call has
// already checked the namespace.
call_outcome run_intrinsic(const host& h, const cim_request& req) {
    const bool get_class = same_name(req.method, "GetClass");
    if (!get_class && !same_name(req.method, "EnumerateInstances") &&
        !same_name(req.method, "EnumerateInstanceNames"))
        return call_outcome::error(CIM_ERR_NOT_SUPPORTED,
                                   "operation " + req.method + " is not supported");
    auto bound = bind_params(get_class ? kGetClassParams : kEnumerateParams, untyped(req.params));
    if (auto* failure = std::get_if<call_outcome>(&bound))
        return *failure;
    const std::string& class_name = std::get<args>(bound).at("ClassName").text;
    // ClassName is required, so at() finds it once binding succeeds.
    if (!same_name(class_name, kClassName))
        return call_outcome::error(CIM_ERR_INVALID_CLASS,
                                   "class " + class_name + " does not exist");
    call_outcome o;
    if (get_class) {
        o.k = call_outcome::kind::class_decl;
        o.decl = tw_nvapi_class();
        return o;
    }
    o.k = call_outcome::kind::instances;
    // Both enumerations return the one instance; names_only tells instances_response_xml which of
    // the two was asked.
    o.names_only = same_name(req.method, "EnumerateInstanceNames");
    o.instances.push_back(the_instance(h));
    return o;
}

} // namespace

// Every method returns uint32. In parameters come first in table order, then out parameters not
// already present, matched by exact name. For MCDIV2Command, Payload, OutLen and Flags become
// in/out, and Host_errno, Ioctl_rc and Ioctl_errno are out only.
const cim_class_decl& tw_nvapi_class() {
    static const cim_class_decl decl = [] {
        cim_class_decl d;
        d.name = kClassName;
        for (const auto& p : the_instance(host{}).properties)
            d.properties.push_back({p.name, p.type, ""});
        for (const method_entry& m : methods()) {
            cim_method_decl md{m.name, "uint32", {}};
            for (const param_decl& in : m.in)
                md.parameters.push_back({in.name, in.type, true, false});
            for (const auto& out : m.out) {
                const auto both = std::find_if(
                    md.parameters.begin(), md.parameters.end(),
                    [&](const cim_method_parameter& p) { return p.name == out.first; });
                if (both != md.parameters.end())
                    both->out = true;
                else
                    md.parameters.push_back({out.first, out.second, false, true});
            }
            d.methods.push_back(std::move(md));
        }
        return d;
    }();
    return decl;
}

// Gives the table's spelling, so a request for "nvopen" is answered as "NVOpen"; for an unknown
// name it gives nothing, and reply_xml then echoes the request's spelling.
std::optional<std::string> canonical_method_name(const cim_request& req) {
    if (req.intrinsic) {
        for (const char* name : kIntrinsics)
            if (same_name(name, req.method))
                return std::string(name);
        return std::nullopt;
    }
    const method_entry* m = find_method(req.method);
    return m ? std::optional<std::string>(m->name) : std::nullopt;
}

std::string reply_xml(const cim_request& req, const call_outcome& o) {
    const std::string method = canonical_method_name(req).value_or(req.method);
    // The method kind breaks out of the switch, so the method response after it serves that case.
    switch (o.k) {
    case call_outcome::kind::error:
        return error_response_xml(req.message_id, method, req.intrinsic, o.error_code,
                                  o.error_description);
    case call_outcome::kind::instances:
        return instances_response_xml(req.message_id, method, o.names_only, o.instances);
    case call_outcome::kind::class_decl:
        return class_response_xml(req.message_id, o.decl);
    case call_outcome::kind::method:
        break;
    }
    return method_response_xml(req.message_id, method, o.return_value, o.out);
}

provider::provider(host h, partition_store store) : host_(std::move(h)), store_(std::move(store)) {}

// Takes the lock because method calls add and remove handles under it.
size_t provider::open_handles() {
    std::lock_guard lock(mutex_);
    return handles_.size();
}

call_outcome provider::call(const cim_request& req) {
    // Checks run in order: namespace, intrinsic dispatch, class, keys, method, parameters. Each
    // failure here is a CIM error, while problems found inside a method come back as return
    // values.
    if (!same_name(namespace_text(req.namespace_parts), kNamespace))
        return call_outcome::error(CIM_ERR_INVALID_NAMESPACE,
                                   "namespace " + namespace_text(req.namespace_parts) +
                                       " does not exist");
    if (req.intrinsic)
        return run_intrinsic(host_, req);

    if (!same_name(req.class_name, kClassName))
        return call_outcome::error(CIM_ERR_INVALID_CLASS,
                                   "class " + req.class_name + " does not exist");
    // Key names compare case-insensitively, but the value must match exactly; a request with no
    // keys passes.
    for (const auto& [key, value] : req.keys)
        if (!same_name(key, kInstanceKey) || value != kInstanceName)
            return call_outcome::error(CIM_ERR_NOT_FOUND, "no " + std::string(kClassName) +
                                                              " instance " + key + "=" + value);
    const method_entry* m = find_method(req.method);
    if (!m)
        return call_outcome::error(CIM_ERR_METHOD_NOT_FOUND,
                                   "method " + req.method + " does not exist");
    auto bound = bind_params(m->in, req.params);
    if (auto* failure = std::get_if<call_outcome>(&bound))
        return *failure;
    // Binding happens before the lock; only the run function, which reads and changes handles and
    // partitions, runs under it.
    std::lock_guard lock(mutex_);
    return m->run(*this, std::get<args>(bound));
}

} // namespace twsim
