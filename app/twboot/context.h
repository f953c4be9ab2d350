// What one twboot run works with, made by twboot_main and passed down to
// every unit of the run: the parsed command line, the connection to the
// adapters' host, the NV store over it and the enumerated ports. Nothing of
// it lives outside this object: the units below the front end reach the
// connection, the store and the ports through the context they are handed.
#pragma once

#include <memory>

#include "arguments.h"
#include "base/twu_device_shared.h"

struct cim_session;  // cimxml/cim_client.h
struct cim_settings; // cimxml/cim_client.h
struct nv_store;     // nvstore/nv_memory.h

struct twboot_context {
    twboot_context();
    // Releases the connection (twutils_cim_api_fini) and the port list.
    ~twboot_context();
    twboot_context(const twboot_context&) = delete;
    twboot_context& operator=(const twboot_context&) = delete;

    twboot_command_line command_line;
    // The enumerated ports (device_shared.h), kept for the whole run once an
    // array was obtained; declared before the connection, whose store keys
    // what it learns by these records.
    twu_device* devices = nullptr;
    int device_count = 0;
    // The store is declared after the session it works over, so that it goes
    // first.
    std::unique_ptr<cim_session> session;
    std::unique_ptr<nv_store> store;
};

// Connects the remote transport: stores the namespace, URL, user and password
// and prepares the transfer handle (TLS certificates not checked, no time
// limits; reports on standard error, an unusable reply shown on standard
// output). No request is sent yet. A connection already open is released
// first. 0, or -1 when no connection could be made (a URL whose scheme is not
// http or https included).
int twutils_cim_api_init(twboot_context& context, const char* ns, const char* url, const char* user,
                         const char* password);
// The same with other connection settings, messages included.
int twutils_cim_api_init_with(twboot_context& context, const char* ns, const char* url,
                              const char* user, const char* password, const cim_settings& settings);

// Closes every partition handle of the store on the server, then releases the
// connection. Returns 0.
int twutils_cim_api_fini(twboot_context& context);
