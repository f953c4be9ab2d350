#include "current_connection.h"

#include <memory>

#include "cimxml/cim_client.h"
#include "frontend/console_messages.h"
#include "nvstore/nv_memory.h"

namespace {

// The store is declared after the session it works over, so that it goes
// first when the program ends without releasing them.
struct connection {
    std::unique_ptr<cim_session> session;
    std::unique_ptr<nv_store> store;
};

connection current;

} // namespace

int twutils_cim_api_init(const char* ns, const char* url, const char* user, const char* password) {
    // twboot's reports go to standard error, and a reply it cannot use is
    // shown on standard output.
    cim_settings settings;
    settings.messages = console_messages(true);
    return twutils_cim_api_init_with(ns, url, user, password, settings);
}

int twutils_cim_api_init_with(const char* ns, const char* url, const char* user,
                              const char* password, const cim_settings& settings) {
    twutils_cim_api_fini();
    current.session = cim_session_open(ns, url, user, password, settings);
    if (!current.session)
        return -1;
    current.store = std::make_unique<nv_store>(*current.session);
    return 0;
}

int twutils_cim_api_fini() {
    if (current.store)
        nv_memory_release(*current.store);
    current.store.reset();
    current.session.reset();
    return 0;
}

cim_session* twboot_session() {
    return current.session.get();
}

nv_store* twboot_store() {
    return current.store.get();
}
