/*
 * Implements the context's lifetime and its connection. Opening a connection releases any open
 * one, then opens a session and builds the NV store over it. Releasing closes the store's
 * partition handles before dropping the store and the session. The destructor does the same, then
 * frees the port list.
 */
#include "context.h"

#include "cimxml/cim_client.h"
#include "frontend/console_messages.h"
#include "nvapi/cim_nv.h"
#include "nvstore/nv_memory.h"

twboot_context::twboot_context() = default;

twboot_context::~twboot_context() {
    twutils_cim_api_fini(*this);
    cim_free_twu_devices(devices);
}

int twutils_cim_api_init(twboot_context& context, const char* ns, const char* url, const char* user,
                         const char* password) {
    // twboot's reports go to standard error, and a reply it cannot use is
    // shown on standard output.
    cim_settings settings;
    settings.messages = console_messages(true);
    return twutils_cim_api_init_with(context, ns, url, user, password, settings);
}

int twutils_cim_api_init_with(twboot_context& context, const char* ns, const char* url,
                              const char* user, const char* password,
                              const cim_settings& settings) {
    // Without this release, assigning the new session would destroy the old one while the old
    // store still works over it.
    twutils_cim_api_fini(context);
    context.session = cim_session_open(ns, url, user, password, settings);
    if (!context.session)
        return -1;
    context.store = std::make_unique<nv_store>(*context.session);
    return 0;
}

int twutils_cim_api_fini(twboot_context& context) {
    if (context.store)
        nv_memory_release(*context.store);
    // The store goes before the session because it is built over that session.
    context.store.reset();
    context.session.reset();
    return 0;
}
