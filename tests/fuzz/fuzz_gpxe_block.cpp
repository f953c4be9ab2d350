// Boot-ROM blocks as they might come from a damaged or hostile adapter: the fuzzer's
// bytes are the block (of their own length, up to the real block size), and a few
// leading bytes choose a sequence of reads, writes and deletes. Besides staying inside
// the buffer, every change must keep the block's promises: a refused change leaves it
// untouched, an accepted one leaves it summing to 0, and a block whose end tag was
// reachable before the change still has it reachable after.
#include "twgpxe/gpxe_utils.h"

#include <cstdlib>
#include <cstring>
#include <vector>

// The block library prints through the engine's printer; the fuzzer discards it.
void twgpxe_log_if(const twgpxe_log_sink&, twgpxe_log_type, const char*) {}
void twgpxe_log_if(const twgpxe_context*, twgpxe_log_type, const char*) {}

namespace {

constexpr size_t kControlBytes = 8;

void check(bool ok) {
    if (!ok)
        std::abort();
}

// Tags near the ones the engine uses, plus whatever the input names.
uint16_t pick_tag(uint8_t a, uint8_t b) {
    static const uint16_t common[] = {0x10, 0xAF01, 0xAFD7, 0xAFD8, 0xAFCD, 0xB001};
    if (a < 0xC0)
        return common[a % (sizeof common / sizeof common[0])];
    return static_cast<uint16_t>((a & 0x3F) << 8 | b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kControlBytes + 1)
        return 0;
    const uint8_t* control = data;
    size_t block_size = size - kControlBytes;
    if (block_size > static_cast<size_t>(TWGPXE_EXPCFG_SIZE))
        block_size = TWGPXE_EXPCFG_SIZE;
    std::vector<uint8_t> bytes(data + kControlBytes, data + kControlBytes + block_size);
    twgpxe_buffer buf{bytes.data(), static_cast<int>(bytes.size())};

    const twgpxe_log_sink messages{};
    _gpxe_validate_expcfg_buffer(&buf, (control[0] & 1) != 0 ? nullptr : &messages);

    for (size_t step = 0; step + 1 < kControlBytes; step += 2) {
        const uint16_t tag = pick_tag(control[step], control[step + 1]);
        const size_t length = 1 + (control[step + 1] % 64) * (control[step] & 0x0F);
        const std::vector<uint8_t> before = bytes;
        const bool had_end_tag = _gpxe_find_end_tag(&buf).status == 0;
        int status = 0;
        switch (control[step] >> 6) {
        case 0: {
            std::vector<uint8_t> dest(length), dflt(length, 0x5A);
            _gpxe_expcfg_get(&buf, tag, dest.data(), dest.size(), dflt.data(), step & 1);
            check(bytes == before);
            continue;
        }
        case 1:
        case 2: {
            const std::vector<uint8_t> value(length, control[step + 1]);
            status = _gpxe_expcfg_set(&buf, tag, value.data(), value.size());
            if (status == 0) {
                // What was reported as stored reads back, byte for byte.
                std::vector<uint8_t> back(length), dflt(length, static_cast<uint8_t>(~value[0]));
                _gpxe_expcfg_get(&buf, tag, back.data(), back.size(), dflt.data(), 1);
                check(_gpxe_get_last_error(&buf) == 0 && back == value);
                _gpxe_set_last_error(&buf, status);
            }
            break;
        }
        default:
            status = _gpxe_expcfg_del(&buf, tag);
            break;
        }
        check(status == _gpxe_get_last_error(&buf));
        if (status != 0) {
            check(bytes == before);
        } else {
            check(_gpxe_sum_block(&buf) == 0);
            check(!had_end_tag || _gpxe_find_end_tag(&buf).status == 0);
        }
    }
    _gpxe_report_error(nullptr, _gpxe_get_last_error(&buf));
    return 0;
}
