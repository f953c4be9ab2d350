// Where a program sends the messages of its connection: the transport and the
// NV store print nothing themselves, they hand each line to these.
#pragma once

#include "cimxml/curl_aux.h"

// Report lines to standard error; with `echo_replies`, the shown text of a
// reply that could not be used to standard output (twboot's way). A program
// whose standard output is a document of its own leaves the echo out.
cim_messages console_messages(bool echo_replies);
