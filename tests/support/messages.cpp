#include "support/messages.h"

#include "twgpxe/twgpxe.h"

namespace twtest {

std::vector<message>& printed() {
    static std::vector<message> list;
    return list;
}

void record(twgpxe_log_type type, const char* text) {
    printed().push_back({type, text});
}

std::string printed_text() {
    std::string all;
    for (const message& m : printed())
        all += m.text;
    return all;
}

void listen(int level) {
    printed().clear();
    twgpxe_init_printer(record, level);
}

} // namespace twtest
