// twboot's one connection to the adapters' host and the NV store over it.
// twboot works over one connection for its whole run: the front end opens it
// with twutils_cim_api_init and releases it with twutils_cim_api_fini, and the
// run's units (ports, boot-ROM partitions, dynamic configuration) reach it
// through twboot_store(). The libraries below take the connection and the
// store as arguments; only this program keeps a current one.
#pragma once

struct cim_session;  // cimxml/cim_client.h
struct cim_settings; // cimxml/cim_client.h
struct nv_store;     // nvstore/nv_memory.h

// Connects the remote transport: stores the namespace, URL, user and password
// and prepares the transfer handle (TLS certificates not checked, no time
// limits; reports on standard error, an unusable reply shown on standard
// output). No request is sent yet. A connection already open is released
// first. 0, or -1 when no connection could be made (a URL whose scheme is not
// http or https included).
int twutils_cim_api_init(const char* ns, const char* url, const char* user, const char* password);
// The same with other connection settings, messages included.
int twutils_cim_api_init_with(const char* ns, const char* url, const char* user,
                              const char* password, const cim_settings& settings);

// Closes every partition handle of the store on the server, then releases the
// connection. Returns 0.
int twutils_cim_api_fini();

// The connection now open, or null.
cim_session* twboot_session();
// The NV store of the connection now open, or null.
nv_store* twboot_store();
