// Opening and closing the connection to the CIM server of the adapters' host.
#pragma once

// Connects the remote transport: stores the namespace, URL, user and password
// and prepares the transfer handle. No request is sent yet. 0, or -1.
int twutils_cim_api_init(const char* ns, const char* url, const char* user, const char* password);

// Releases the transfer handle and everything the transport keeps. Returns 0.
int twutils_cim_api_fini();
