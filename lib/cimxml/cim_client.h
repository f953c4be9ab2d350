// A small CIM-XML client: builds the request documents this program sends to
// the CIM server, posts them over HTTP(S) and reads the reply into a
// response record. Only the request and reply shapes the adapter provider
// uses are supported.
#pragma once

#include <memory>
#include <span>
#include <string>

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "cimxml/curl_aux.h"

// One instance of an enumeration reply.
struct xmlCimInstance {
    xmlChar* class_name;       // CLASSNAME of the INSTANCENAME, owned
    xmlNodePtr namespace_path; // owned copy of NAMESPACEPATH, or null
    xmlNodePtr instance_name;  // owned copy of INSTANCENAME with its KEYBINDINGs
    xmlNodePtr instance;       // owned copy of INSTANCE, or null
    xmlCimInstance* prev;
    xmlCimInstance* next;
};

// One out parameter of a method reply.
struct named_value {
    char* name;  // owned
    char* value; // owned
    named_value* prev;
    named_value* next;
};

// A parsed reply. The caller owns it, hands it in zeroed and releases it with
// clear_response. Both lists hold the reply's elements in reverse document
// order (each new entry goes in front).
struct response_descr {
    char* method_name;
    int imethod_called;
    char* returned_value;
    named_value* out_params_list;
    int out_params_count;
    int error_returned;
    char* err_code;
    char* err_descr;
    xmlCimInstance* inst_list;
    int inst_count;
};

// --- Request documents -------------------------------------------------------

// A new document holding CIM / MESSAGE / SIMPLEREQ; `*simplereq` is set to the
// SIMPLEREQ element. Null when memory runs out.
xmlDocPtr xmlReqPrepareSimpleReq(xmlNodePtr* simplereq);

// Adds LOCALNAMESPACEPATH to `parent` with one NAMESPACE per non-empty
// component of `ns` split at '/'.
void fillNamespace(xmlNodePtr parent, const char* ns);

// Adds LOCALINSTANCEPATH to `parent`: the namespace and a copy of the
// instance's INSTANCENAME.
void addLocalInstPath(xmlNodePtr parent, const char* ns, const xmlCimInstance* inst);

// A new request document with an IMETHODCALL (intrinsic non-zero) or a
// METHODCALL on `inst` named `method`; `*call`, when given, is set to the call
// element. Null when memory runs out.
xmlDocPtr xmlReqPrepareMethodCall(int intrinsic, const char* ns, const xmlCimInstance* inst,
                                  const char* method, xmlNodePtr* call);

// Appends PARAMVALUE NAME=`name` PARAMTYPE=`type` holding VALUE `value` to the
// call element; returns the new VALUE element (null when memory runs out).
xmlNodePtr addSimpleParamValue(xmlNodePtr call, const char* name, const char* type,
                               const char* value);

// Serialises `req` with libxml2 as UTF-8 without indentation. The document is
// left alone. Null when memory runs out.
std::unique_ptr<xmlChar, void (*)(void*)> cim_serialise_request(xmlDocPtr req, int* len);

// The bytes of `req` as a request body: exactly what cim_serialise_request
// gives, written without libxml2's serialiser when the document allows.
// Empty when memory runs out.
std::string cim_request_text(xmlDocPtr req);

// --- Exchange ------------------------------------------------------------------

// Posts `req` (always consumed) as the CIM operation `method` and parses the
// reply into `resp`, which must be zeroed. Returns 0 for a well-formed reply
// (a CIM ERROR reply included) that came with HTTP status 200; -1 when the
// transfer failed, the reply passed cim_reply_limit, the status was another,
// or the reply was not understood. Only http and https are spoken, whatever
// the handle was set up for. The reply body lives only inside the call.
// Reports and the echo of an unusable reply go to `to`.
int processXmlRequest(CURL* curl, xmlDocPtr req, const char* method, response_descr* resp,
                      const cim_messages& to = {});

// EnumerateInstances (EnumerateInstanceNames when `names_only`) of
// `class_name` in `ns`; results as processXmlRequest.
int enumerate_instances(CURL* curl, const char* ns, const char* class_name, int names_only,
                        response_descr* resp, const cim_messages& to = {});

// Reads `len` bytes of `body` as a CIM-XML reply into the zeroed `resp`.
// Returns 0 or -1; a failure reports to `to` why, then "Failed to parse CIM
// response", and echoes the body (cim_echo_text: made printable and cut to
// cim_echo_limit bytes).
int cim_parse_response(const char* body, int len, response_descr* resp,
                       const cim_messages& to = {});

// --- Response records ------------------------------------------------------------

// The value of the first entry named exactly `name`, or null. The text stays
// owned by the list.
const char* get_named_value(const named_value* list, const char* name);

// A new copy of `text` without leading and trailing blanks, tabs, CR and LF
// (free() it); null for null or when memory runs out.
char* str_trim(const char* text);

xmlCimInstance* xmlCimInstanceDup(const xmlCimInstance* inst);
void freeXmlCimInstance(xmlCimInstance* inst);
void free_named_value(named_value* value);
void free_named_value_list(named_value* head);

// Frees everything `resp` holds and zeroes it for reuse.
void clear_response(response_descr* resp);

// Owners for libxml2 documents and response records.
struct xml_doc_deleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using xml_doc_ptr = std::unique_ptr<xmlDoc, xml_doc_deleter>;

struct cim_instance_deleter {
    void operator()(xmlCimInstance* inst) const { freeXmlCimInstance(inst); }
};
using cim_instance_ptr = std::unique_ptr<xmlCimInstance, cim_instance_deleter>;

// A zeroed response record that is cleared when it goes out of scope.
struct cim_response : response_descr {
    cim_response() : response_descr{} {}
    ~cim_response() { clear_response(this); }
    cim_response(const cim_response&) = delete;
    cim_response& operator=(const cim_response&) = delete;
};

// --- Session -----------------------------------------------------------------------

// How a session reaches its server. The defaults are twboot's own: adapter
// hosts commonly run their CIM server with a self-signed certificate, and a
// stalled server is ended by the user (Ctrl-C), not by a time limit.
struct cim_settings {
    bool verify_peer = false;    // check the server certificate's chain
    bool verify_host = false;    // check that the certificate names the host
    std::string ca_file;         // CA bundle for verify_peer; empty: libcurl's own
    long connect_timeout_ms = 0; // 0: libcurl's default
    long total_timeout_ms = 0;   // limit of one request; 0: none
    // Where the session's reports go, and the body of a reply that cannot be
    // used: twboot shows it on standard output, a program whose standard
    // output is a document of its own leaves the echo out. Nothing is printed
    // unless the program says where.
    cim_messages messages;
};

// How the last exchange of a session ended on the way: what libcurl said, the
// system's error behind a failed connection, the HTTP status of the reply and
// whether it was a CIM-XML reply that could be read. Lets a program tell its user what to
// do (wrong password, nothing listening, certificate not trusted).
struct cim_exchange_outcome {
    CURLcode transfer = CURLE_OK; // libcurl's result
    long os_errno = 0;            // with a failed connection: errno of the last attempt
    bool connected = false;       // a connection to the server was made
    long http_status = 0;         // 0 when no reply came
    bool understood = false;      // the reply was a CIM-XML reply with HTTP status 200
    std::string detail;           // libcurl's own words on a failed transfer (its error buffer)
    long tls_verify_result = 0;   // the TLS library's verdict on the certificate; 0: no fault
};

struct xml_parser_deleter {
    void operator()(xmlParserCtxt* parser) const { xmlFreeParserCtxt(parser); }
};
using xml_parser_ptr = std::unique_ptr<xmlParserCtxt, xml_parser_deleter>;

// Connection texts longer than this are cut.
inline constexpr size_t cim_text_max = 1023;

// One connection to a CIM server: the texts it was opened with, its settings,
// the one libcurl handle that serves every request (so the connection is kept
// open between them), the provider instance once found, and how the last
// partition operation ended.
struct cim_session {
    std::string ns;
    std::string url;
    std::string user;
    std::string password;
    cim_settings settings;
    curl_global_ref curl_global; // outlives the handle below
    curl_easy_ptr curl;
    cim_instance_ptr provider;          // the TW_NVAPI instance, found on first need
    cim_exchange_outcome last_exchange; // how the most recent request of the session ended
    xml_parser_ptr parser;              // reused for every reply of the session
};

// A session with its handle configured; nothing is sent yet. Null when no
// handle could be made, or (reported) when the URL names a scheme other than
// http or https. Texts are cut to cim_text_max characters.
std::unique_ptr<cim_session> cim_session_open(const char* ns, const char* url, const char* user,
                                              const char* password,
                                              const cim_settings& settings = {});

// Closes the session's connection to the server, if one is open, so that the
// server can serve another client meanwhile; the next request connects again.
// The provider instance and everything the server holds for the session (its
// partition handles) stay. False when no new handle could be made (the
// session then keeps its connection).
bool cim_session_disconnect(cim_session& session);

// One in parameter of an extrinsic call: PARAMVALUE NAME=`name`
// PARAMTYPE=`type` holding VALUE `value`.
struct cim_param_value {
    const char* name;
    const char* type;
    std::string value;
};

// The request body of an extrinsic call of `method` on `inst` in `ns` with
// `params` in order: the bytes xmlReqPrepareMethodCall, addSimpleParamValue
// and cim_request_text give, written without building the tree when the parts
// allow. Empty when memory runs out.
std::string cim_method_call_text(const char* ns, const xmlCimInstance* inst, const char* method,
                                 std::span<const cim_param_value> params);

// An extrinsic call on the session's provider instance; results as
// processXmlRequest.
int cim_method_call(cim_session& session, const char* method,
                    std::span<const cim_param_value> params, response_descr* resp);

// processXmlRequest and enumerate_instances on the session's handle.
int processXmlRequest(cim_session& session, xmlDocPtr req, const char* method,
                      response_descr* resp);
int enumerate_instances(cim_session& session, const char* class_name, int names_only,
                        response_descr* resp);
