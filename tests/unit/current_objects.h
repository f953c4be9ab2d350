// The context twboot makes in its main, as the tests of the layers below use
// it: C() is the test program's one context, and S() and ST() stand for the
// connection and the NV store that a program passes down.
#pragma once

#include "cimxml/cim_client.h"
#include "context.h"
#include "nvstore/nv_memory.h"

inline twboot_context& C() {
    static twboot_context context;
    return context;
}

inline cim_session& S() {
    return *C().session;
}

inline nv_store& ST() {
    return *C().store;
}
