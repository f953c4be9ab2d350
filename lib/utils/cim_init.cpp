/*
 * Wraps the transport's set-up and clean-up, reducing any negative set-up result to -1.
 */
#include "utils/cim_init.h"

#include "utils/cim_nv.h"

int twutils_cim_api_init(const char* ns, const char* url, const char* user, const char* password) {
    return cim_nv_init(ns, url, user, password) < 0 ? -1 : 0;
}

int twutils_cim_api_fini() {
    cim_nv_cleanup();
    return 0;
}
