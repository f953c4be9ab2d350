// Arbitrary bytes as a CIM server's reply: the walk must end in a result, never
// in a crash or an access outside the reply.
#include <cstdint>
#include <cstdio>

#include "cimxml/cim_client.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Failed replies are reported and echoed; keep the fuzzer's own output readable.
    stdout = fopen("/dev/null", "w");
    stderr = fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT32_MAX)
        return 0;
    cim_response resp;
    int rc = cim_parse_response(reinterpret_cast<const char*>(data), static_cast<int>(size), &resp);
    if (rc != 0 && rc != -1)
        __builtin_trap();
    int count = 0;
    for (const named_value* v = resp.out_params_list; v != nullptr; v = v->next)
        count++;
    if (count != resp.out_params_count)
        __builtin_trap();
    get_named_value(resp.out_params_list, "Data");
    count = 0;
    for (const xmlCimInstance* i = resp.inst_list; i != nullptr; i = i->next)
        count++;
    if (count != resp.inst_count)
        __builtin_trap();
    freeXmlCimInstance(xmlCimInstanceDup(resp.inst_list));
    return 0;
}
