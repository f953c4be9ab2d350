// Settings blocks as they might come from adapter memory: decoding must stay inside the
// block and leave nothing behind on failure; whatever decodes must encode again and
// decode to the same settings. The same bytes are also fed to the text parsers.
#include "gpxecfg/gpxecfg.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

std::string text_of(const gpxe_value& v) {
    char buf[GPXE_STRING_MAX + 1];
    v.setting->type->to_string(&v, buf, sizeof buf);
    return buf;
}

void fuzz_text(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    gpxe_device dev;
    gpxe_init_device(&dev);
    for (gpxe_value* v = dev.head; v != nullptr; v = v->next) {
        if (v->setting->type->from_string(v, text.c_str()) != 0)
            continue;
        // Text that parses shows again as text that parses to the same value.
        const std::string shown = text_of(*v);
        gpxe_value again = *v;
        check(again.setting->type->from_string(&again, shown.c_str()) == 0);
        check(text_of(again) == shown);
        char tiny[3];
        v->setting->type->to_string(v, tiny, sizeof tiny);
        check(std::strlen(tiny) < sizeof tiny);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> block(data, data + size);
    gpxe_device dev;
    int rc = gpxe_read_device(&dev, block.empty() ? nullptr : block.data(), block.size());
    if (rc != 0) {
        for (const gpxe_value* v = dev.head; v != nullptr; v = v->next)
            check(!v->present);
    } else {
        std::vector<uint8_t> out(size + 16);
        int used = gpxe_write_device(&dev, out.data(), out.size());
        if (used > 0) {
            out.resize(static_cast<size_t>(used));
            gpxe_device back;
            check(gpxe_read_device(&back, out.data(), out.size()) == 0);
            for (const gpxe_value *a = dev.head, *b = back.head; a != nullptr;
                 a = a->next, b = b->next)
                check(text_of(*a) == text_of(*b));
        }
    }
    fuzz_text(data, size);
    return 0;
}
