// Arbitrary out parameters as the reply to an MCDI request: reading them into
// the driver's request record stays inside the record and the room the caller
// gave, and the result says truthfully where it came from.
//
// Input: byte 0 picks the form (bit 0 clear: first, set: second); bytes 1 and
// 2 are the caller's length (little-endian: `len` of the first form, `outlen`
// of the second); the rest is lines "Name=Value", one out parameter each, put
// in front of the list as the reply walk does.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "cimxml/cim_client.h"
#include "nvapi/cim_nv.h"

namespace {

constexpr int errno_before = 12345;
constexpr uint8_t untouched = 0xA5;

struct param_list_deleter {
    void operator()(named_value* head) const { free_named_value_list(head); }
};
using param_list = std::unique_ptr<named_value, param_list_deleter>;

char* copy_text(std::string_view text) {
    return strndup(text.data(), text.size());
}

param_list read_params(std::string_view text) {
    param_list head;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        auto* param = static_cast<named_value*>(calloc(1, sizeof(named_value)));
        param->name = copy_text(line.substr(0, equals));
        param->value = copy_text(line.substr(equals + 1));
        param->next = head.release();
        if (param->next != nullptr)
            param->next->prev = param;
        head.reset(param);
    }
    return head;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    stderr = fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const bool second_form = (data[0] & 1) != 0;
    const auto room = static_cast<uint16_t>(data[1] | data[2] << 8);
    param_list params = read_params({reinterpret_cast<const char*>(data + 3), size - 3});

    // Exactly the record, so that any write beyond it is caught.
    auto req = std::make_unique<kbx_ioctl>();
    memset(req.get(), untouched, sizeof *req);
    memcpy(req->if_name, "eth0", 5);
    req->cmd = second_form ? KBX_MCDI_REQUEST2 : KBX_MCDI_REQUEST;
    if (second_form)
        req->u.mcdi2.outlen = room;
    else
        req->u.mcdi.len = static_cast<uint8_t>(room);

    int flag = 7;
    errno = errno_before;
    const int rc = cim_mcdi_take_reply(req.get(), params.get(), &flag);
    const int errno_after = errno;

    if (flag != 0 && flag != 1)
        __builtin_trap();
    // Only a complete reply hands out the remote result and errno.
    if (flag == 1 && (rc != -1 || errno_after != errno_before))
        __builtin_trap();
    if (memcmp(req->if_name, "eth0", 5) != 0 ||
        req->cmd != (second_form ? KBX_MCDI_REQUEST2 : KBX_MCDI_REQUEST))
        __builtin_trap();
    // The second form writes no payload beyond the room the caller gave, and
    // nothing at all when that room is beyond the record.
    if (second_form) {
        const size_t limit = room <= KBX_MCDI2_PAYLOAD_MAX ? room : 0;
        for (size_t i = limit; i < KBX_MCDI2_PAYLOAD_MAX; i++)
            if (req->u.mcdi2.payload[i] != untouched)
                __builtin_trap();
    } else {
        for (size_t i = sizeof(kbx_mcdi_request); i < sizeof req->u; i++)
            if (req->u.raw[i] != untouched)
                __builtin_trap();
    }
    return 0;
}
