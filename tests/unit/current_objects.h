// The connection and NV store that twboot keeps for its run, as the tests of
// the layers below reach them: S() and ST() stand for the objects a program
// passes down.
#pragma once

#include "cimxml/cim_client.h"
#include "current_connection.h"
#include "nvstore/nv_memory.h"

inline cim_session& S() {
    return *twboot_session();
}

inline nv_store& ST() {
    return *twboot_store();
}
