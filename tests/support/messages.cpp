/*
 * Keeps each message handed to record in one process-wide list that listen and recording empty
 * before installing the printer; printed_text joins the recorded texts in the order received.
 */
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

void listen(twgpxe_context* ctx, int level) {
    printed().clear();
    ctx->log = recording(level);
}

twgpxe_log_sink recording(int level) {
    printed().clear();
    return twgpxe_log_sink{record, level};
}

} // namespace twtest
