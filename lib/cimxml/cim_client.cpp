/*
 * Builds CIM-XML requests, posts them to a CIM server over HTTP with libcurl, and reads the
 * replies into response_descr records. A request is written straight to text by the append_*
 * writers; if its parts hold anything but plain ASCII, it goes through a libxml2 tree built by the
 * xmlReqPrepare* functions and serialised by libxml2, and both paths give the same bytes.
 * post_request carries one exchange: headers, body, transfer, HTTP status check and parse_reply,
 * which uses walk_reply to fill instance or method-result lists. A cim_session keeps the curl
 * handle, a reusable parser context and the outcome of its last exchange, while the overloads
 * taking a bare handle keep none of that.
 */
#include "cimxml/cim_client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include "cimxml/curl_aux.h"

namespace {

const xmlChar* x(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}
const char* c(const xmlChar* text) {
    return reinterpret_cast<const char*>(text);
}

// Replies are parsed without network access and without libxml2's own error
// output: a reply that does not parse is reported once, in the transport's form.
constexpr int reply_parse_options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Whitespace between elements is not significant in CIM-XML.
xmlNodePtr first_element(xmlNodePtr node) {
    // Text, comment and other non-element nodes are skipped. The result is null when no element is
    // left, and callers treat that as a missing element.
    while (node != nullptr && node->type != XML_ELEMENT_NODE)
        node = node->next;
    return node;
}

xmlNodePtr next_element(xmlNodePtr node) {
    return first_element(node->next);
}

// A null node never matches, so callers may pass the result of first_element without checking it.
bool is_element(xmlNodePtr node, const char* name) {
    return node != nullptr && xmlStrcmp(node->name, x(name)) == 0;
}

char* trimmed_attribute(xmlNodePtr node, const char* name) {
    xmlChar* value = xmlGetProp(node, x(name));
    // str_trim returns a malloc'd copy, or null when the attribute is absent. The libxml2 string
    // is freed either way, so the caller owns only the trimmed copy and releases it with free.
    char* trimmed = str_trim(c(value));
    xmlFree(value);
    return trimmed;
}

char* trimmed_content(xmlNodePtr node) {
    xmlChar* value = xmlNodeGetContent(node);
    char* trimmed = str_trim(c(value));
    xmlFree(value);
    return trimmed;
}

// Copies the NAMESPACEPATH, INSTANCENAME and INSTANCE elements found among
// `node` and its siblings into `inst`, descending into INSTANCEPATH.
int xmlParseInstance(xmlNodePtr node, xmlCimInstance* inst, const cim_messages& to) {
    // Each slot can be filled only once: a second NAMESPACEPATH, INSTANCENAME or INSTANCE fails
    // rather than replacing the first. Children of an INSTANCEPATH fill the same slots, so a part
    // found both inside and beside it counts as a duplicate.
    for (node = first_element(node); node != nullptr; node = next_element(node)) {
        xmlNodePtr* slot = nullptr;
        if (is_element(node, "INSTANCEPATH")) {
            if (xmlParseInstance(node->children, inst, to) != 0)
                return -1;
            continue;
        }
        if (is_element(node, "NAMESPACEPATH"))
            slot = &inst->namespace_path;
        else if (is_element(node, "INSTANCENAME"))
            slot = &inst->instance_name;
        else if (is_element(node, "INSTANCE"))
            slot = &inst->instance;
        else {
            CIM_REPORT(to, "Unexpected node <%s> encountered", c(node->name));
            return -1;
        }
        if (*slot != nullptr) {
            CIM_REPORT(to, "Duplicating <%s> node encountered", c(node->name));
            return -1;
        }
        *slot = xmlCopyNode(node, 1);
    }
    return 0;
}

int read_instances(xmlNodePtr ireturnvalue, response_descr* resp, const cim_messages& to) {
    for (xmlNodePtr node = first_element(ireturnvalue->children); node != nullptr;
         node = next_element(node)) {
        // `inst` holds the record until release() hands it to the list below, so any early return
        // leaves the list as it was.
        cim_instance_ptr inst(static_cast<xmlCimInstance*>(calloc(1, sizeof(xmlCimInstance))));
        if (!inst) {
            CIM_REPORT(to, "%s(): out of memory", __func__);
            return -1;
        }
        if (is_element(node, "INSTANCENAME")) {
            inst->instance_name = xmlCopyNode(node, 1);
        } else if (is_element(node, "VALUE.NAMEDINSTANCE") ||
                   is_element(node, "VALUE.OBJECTWITHPATH") || is_element(node, "OBJECTPATH")) {
            if (xmlParseInstance(node->children, inst.get(), to) != 0)
                return -1;
        } else {
            CIM_REPORT(to, "Unexpected node %s encountered", c(node->name));
            return -1;
        }
        if (inst->instance_name == nullptr) {
            CIM_REPORT(to, "<INSTANCENAME> was not found");
            return -1;
        }
        // CLASSNAME is read from the copied node, so the class name lives as long as the instance;
        // freeXmlCimInstance frees it with xmlFree.
        inst->class_name = xmlGetProp(inst->instance_name, x("CLASSNAME"));
        if (inst->class_name == nullptr) {
            CIM_REPORT(to, "Failed to determine class name");
            return -1;
        }
        // Records are prepended, so a reply listing A, B, C leaves inst_list as C, B, A, with each
        // old head's prev pointer set to the new one.
        inst->next = resp->inst_list;
        if (resp->inst_list != nullptr)
            resp->inst_list->prev = inst.get();
        resp->inst_list = inst.release();
        resp->inst_count++;
    }
    return 0;
}

// RETURNVALUE and PARAMVALUE carry their value in a VALUE element. One with no
// child element at all carries no value and is passed over: the caller then
// sees no return value, or the out parameter as absent.
int read_method_results(xmlNodePtr response, response_descr* resp, const cim_messages& to) {
    for (xmlNodePtr node = first_element(response->children); node != nullptr;
         node = next_element(node)) {
        bool is_return = is_element(node, "RETURNVALUE");
        if (!is_return && !is_element(node, "PARAMVALUE"))
            continue;
        xmlNodePtr value = first_element(node->children);
        if (value == nullptr)
            continue;
        if (!is_element(value, "VALUE")) {
            CIM_REPORT(to, "Tag '%s' was encountered unexpectedly", c(value->name));
            return -1;
        }
        // A later RETURNVALUE replaces an earlier one, and the earlier text is freed first.
        if (is_return) {
            free(resp->returned_value);
            resp->returned_value = trimmed_content(value);
            continue;
        }
        auto* param = static_cast<named_value*>(calloc(1, sizeof(named_value)));
        if (param == nullptr) {
            CIM_REPORT(to, "%s(): out of memory", __func__);
            return -1;
        }
        param->name = trimmed_attribute(node, "NAME");
        param->value = trimmed_content(value);
        // Parameters are prepended like instances, so out_params_list holds them in reverse reply
        // order. When two share a name, get_named_value therefore finds the later one.
        param->next = resp->out_params_list;
        if (resp->out_params_list != nullptr)
            resp->out_params_list->prev = param;
        resp->out_params_list = param;
        resp->out_params_count++;
    }
    return 0;
}

int walk_reply(xmlDocPtr doc, response_descr* resp, const cim_messages& to) {
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // Each level takes only its first element child: CIM, then MESSAGE, then SIMPLERSP, then the
    // method response. Siblings after that child are never looked at.
    if (!is_element(root, "CIM")) {
        CIM_REPORT(to, "Response have wrong root element %s", root ? c(root->name) : "");
        return -1;
    }
    xmlNodePtr message = first_element(root->children);
    if (!is_element(message, "MESSAGE")) {
        CIM_REPORT(to, "Failed to find <MESSAGE> node");
        return -1;
    }
    xmlNodePtr simplersp = first_element(message->children);
    if (!is_element(simplersp, "SIMPLERSP")) {
        CIM_REPORT(to, "Failed to find <SIMPLERSP> node");
        return -1;
    }
    xmlNodePtr response = first_element(simplersp->children);
    if (response == nullptr) {
        CIM_REPORT(to, "Empty <SIMPLERSP> node encountered");
        return -1;
    }
    // imethod_called decides below what is expected: an IRETURNVALUE holding instances, or
    // RETURNVALUE and PARAMVALUE elements.
    if (is_element(response, "IMETHODRESPONSE")) {
        resp->imethod_called = 1;
    } else if (!is_element(response, "METHODRESPONSE")) {
        CIM_REPORT(to, "Inappropriate child of <SIMPLERSP> encountered");
        return -1;
    }
    resp->method_name = trimmed_attribute(response, "NAME");
    xmlNodePtr first = first_element(response->children);
    if (first == nullptr) {
        CIM_REPORT(to, "Empty method response node encountered");
        return -1;
    }
    // An ERROR answer returns 0 because the exchange was understood, so the caller must test
    // error_returned to tell a CIM error from results. ERROR is recognised only as the first
    // child.
    if (is_element(first, "ERROR")) {
        resp->error_returned = 1;
        resp->err_code = trimmed_attribute(first, "CODE");
        resp->err_descr = trimmed_attribute(first, "DESCRIPTION");
        return 0;
    }
    if (!resp->imethod_called)
        return read_method_results(response, resp, to);
    if (!is_element(first, "IRETURNVALUE")) {
        CIM_REPORT(to, "Failed to find IRETURNVALUE node.");
        return -1;
    }
    return read_instances(first, resp, to);
}

xmlNodePtr new_child(xmlNodePtr parent, const char* name) {
    return xmlNewChild(parent, nullptr, x(name), nullptr);
}

void set_attribute(xmlNodePtr node, const char* name, const char* value) {
    if (node != nullptr)
        xmlNewProp(node, x(name), x(value));
}

curl_slist_ptr request_headers(const char* method) {
    char cim_method[1024];
    // snprintf cuts a method name that is too long for the 1024-byte buffer rather than running
    // past it.
    snprintf(cim_method, sizeof cim_method, "CIMMethod: %s", method);
    const char* lines[] = {
        "Content-Type: application/xml; charset=\"utf-8\"",
        "CIMOperation: MethodCall",
        cim_method,
        "CIMObject: root/tarnwick",
        // Without it libcurl would announce the body with "Expect: 100-continue"
        // and wait for an interim reply before sending it.
        "Expect:",
    };
    curl_slist_ptr list;
    for (const char* line : lines) {
        // For a non-empty list, curl_slist_append returns the same head, so reset() alone would
        // free the list it is keeping; release() first gives up the old pointer. On failure, the
        // list built so far is still owned and is freed on return.
        curl_slist* longer = curl_slist_append(list.get(), line);
        if (longer == nullptr)
            return nullptr;
        list.release();
        list.reset(longer);
    }
    return list;
}

// --- Writing request documents --------------------------------------------------

// Request documents are small trees this unit builds itself around a copy of
// the provider's INSTANCENAME. Written here they cost a fraction of libxml2's
// general serialiser, which every provider call would otherwise pay; the bytes
// are the ones libxml2 writes. A tree with anything else than plain ASCII
// elements, attributes and text is left to libxml2.

std::string_view view(const xmlChar* text) {
    // A null libxml2 string is treated as empty text.
    return text != nullptr ? c(text) : "";
}

bool is_ascii(std::string_view text) {
    for (char ch : text)
        if (static_cast<unsigned char>(ch) >= 0x80)
            return false;
    return true;
}

bool is_ascii(const xmlChar* text) {
    return is_ascii(view(text));
}

// Text content, escaped as libxml2 escapes it for a UTF-8 document.
void append_escaped_text(std::string& out, std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        // substr clamps its length, so when no special character remains, the count npos - at
        // copies the rest. Example: "a<b\r" gives "a&lt;b&#13;".
        const size_t special = text.find_first_of("<>&\r", at);
        out.append(text.substr(at, special - at));
        if (special == std::string_view::npos)
            return;
        switch (text[special]) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        default:
            out += "&#13;";
            break;
        }
        at = special + 1;
    }
}

// An attribute value, escaped as libxml2 escapes it.
void append_escaped_attribute(std::string& out, std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        // Attribute values also escape newline, tab and the double quote that would close the
        // value; for example, x"y becomes x&quot;y.
        const size_t special = text.find_first_of("\n\r\t\"<>&", at);
        out.append(text.substr(at, special - at));
        if (special == std::string_view::npos)
            return;
        switch (text[special]) {
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        case '\t':
            out += "&#9;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += "&amp;";
            break;
        }
        at = special + 1;
    }
}

bool append_attributes(std::string& out, const xmlAttr* attr) {
    for (; attr != nullptr; attr = attr->next) {
        // A namespaced or non-ASCII attribute returns false and sends the whole document to
        // libxml2. `out` then holds partial text, which the caller discards.
        if (attr->type != XML_ATTRIBUTE_NODE || attr->ns != nullptr || !is_ascii(attr->name))
            return false;
        out += ' ';
        out += c(attr->name);
        out += "=\"";
        for (const xmlNode* part = attr->children; part != nullptr; part = part->next) {
            // An attribute value is a chain of text nodes, so an entity reference or any other
            // kind of part refuses the plain path.
            if (part->type != XML_TEXT_NODE || !is_ascii(part->content))
                return false;
            append_escaped_attribute(out, view(part->content));
        }
        out += '"';
    }
    return true;
}

bool append_node(std::string& out, const xmlNode* node) {
    if (node->type == XML_TEXT_NODE) {
        // xmlStringTextNoenc marks text that libxml2 writes without escaping, which this writer
        // does not reproduce.
        if (node->name == xmlStringTextNoenc || !is_ascii(node->content))
            return false;
        append_escaped_text(out, view(node->content));
        return true;
    }
    if (node->type != XML_ELEMENT_NODE || node->ns != nullptr || node->nsDef != nullptr ||
        !is_ascii(node->name))
        return false;
    out += '<';
    out += c(node->name);
    if (!append_attributes(out, node->properties))
        return false;
    // A childless element is written self-closed, as libxml2 writes it. An element whose only
    // children are empty text nodes still gets an opening and a closing tag.
    if (node->children == nullptr) {
        out += "/>";
        return true;
    }
    out += '>';
    for (const xmlNode* child = node->children; child != nullptr; child = child->next)
        if (!append_node(out, child))
            return false;
    out += "</";
    out += c(node->name);
    out += '>';
    return true;
}

// The document written directly, or nothing when it holds what only libxml2
// writes right.
bool append_plain_document(std::string& out, const xmlDoc* doc) {
    const xmlNode* root = doc->children;
    // Only a single-root document with no DTD, no standalone flag and version 1.0 is written here,
    // because those are exactly the documents whose declaration is the one below.
    if (root == nullptr || root->next != nullptr || root->type != XML_ELEMENT_NODE ||
        doc->intSubset != nullptr || doc->standalone != -1 || doc->version == nullptr ||
        xmlStrcmp(doc->version, x("1.0")) != 0)
        return false;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    if (!append_node(out, root))
        return false;
    out += '\n';
    return true;
}

// `<NAME a="v" ...` with the attribute values escaped.
void open_element(std::string& out, std::string_view name,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> attributes) {
    out += '<';
    out += name;
    for (const auto& [attribute, value] : attributes) {
        out += ' ';
        out += attribute;
        out += "=\"";
        append_escaped_attribute(out, value);
        out += '"';
    }
}

// LOCALNAMESPACEPATH as fillNamespace builds it.
void append_namespace_path(std::string& out, std::string_view ns) {
    // `start` lets an empty path be rewound and written self-closed, which is how libxml2 writes a
    // LOCALNAMESPACEPATH without children.
    const size_t start = out.size();
    out += "<LOCALNAMESPACEPATH>";
    bool any = false;
    for (size_t at = 0; at < ns.size();) {
        // Example: "root//tarnwick/" gives NAME="root" and NAME="tarnwick". Empty components
        // between slashes are skipped, as fillNamespace skips them.
        const size_t end = std::min(ns.find('/', at), ns.size());
        if (end > at) {
            open_element(out, "NAMESPACE", {{"NAME", ns.substr(at, end - at)}});
            out += "/>";
            any = true;
        }
        at = end + 1;
    }
    if (any) {
        out += "</LOCALNAMESPACEPATH>";
    } else {
        out.resize(start);
        out += "<LOCALNAMESPACEPATH/>";
    }
}

// The extrinsic call written straight from its parts; false when a part
// holds what only libxml2 writes right.
bool append_plain_method_call(std::string& out, std::string_view ns, const xmlCimInstance* inst,
                              std::string_view method, std::span<const cim_param_value> params) {
    if (!is_ascii(ns) || !is_ascii(method))
        return false;
    // These fixed attributes match the ones xmlReqPrepareSimpleReq sets, so both paths give the
    // same bytes.
    out +=
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1001\" PROTOCOLVERSION=\"1.0\">"
        "<SIMPLEREQ>";
    open_element(out, "METHODCALL", {{"NAME", method}});
    out += "><LOCALINSTANCEPATH>";
    append_namespace_path(out, ns);
    // Only the INSTANCENAME is written. A provider without one gives a LOCALINSTANCEPATH holding
    // just the namespace, as addLocalInstPath does.
    if (inst != nullptr && inst->instance_name != nullptr && !append_node(out, inst->instance_name))
        return false;
    out += "</LOCALINSTANCEPATH>";
    for (const cim_param_value& param : params) {
        // The tree takes the value as a C string.
        const std::string_view value(param.value.c_str());
        if (!is_ascii(param.name) || !is_ascii(param.type) || !is_ascii(value))
            return false;
        open_element(out, "PARAMVALUE", {{"NAME", param.name}, {"PARAMTYPE", param.type}});
        out += "><VALUE>";
        append_escaped_text(out, value);
        out += "</VALUE></PARAMVALUE>";
    }
    out += "</METHODCALL></SIMPLEREQ></MESSAGE></CIM>\n";
    return true;
}

// A parser context kept by a session: replies are parsed without setting up
// the parser's dictionary and handlers each time. Its dictionary keeps every
// name it has seen, so it is renewed before a hostile server can grow it far.
constexpr int parser_dictionary_limit = 4096;

// Only these are ever spoken to a CIM server: a URL or redirect naming
// file://, ftp:// or the like must not make the transfer library read local
// files or talk other protocols.
constexpr const char* allowed_protocols = "http,https";

void set_request_options(CURL* curl, curl_slist* headers, const std::string& body,
                         cim_reply_body* reply) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, allowed_protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, allowed_protocols);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so `body` must outlive curl_easy_perform; post_request
    // holds it by reference across the call. The explicit size keeps libcurl from measuring the
    // body with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // A body announced as too long is refused before any of it is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(reply->limit));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
}

// The handle must not keep pointers to the header list, body and reply buffer
// of a request that has ended. A transfer started on it without a buffer of
// its own fails in curl_write instead of writing into a dead one.
void forget_request_options(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
}

// The scheme libcurl would use for `url` (guessed from the host name when the
// URL has none), in lower case; empty when the URL does not parse, which
// libcurl then reports at the first request.
std::string url_scheme(const char* url) {
    // curl_url_cleanup frees the URL handle on every return.
    std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
    // CURLU_NON_SUPPORT_SCHEME lets URLs with schemes libcurl does not handle parse, so
    // cim_session_open can name and refuse the scheme instead of seeing an empty one.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url,
                                CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return {};
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return {};
    std::string text(scheme);
    curl_free(scheme);
    // The scheme is lowered so that "HTTPS" compares equal to "https".
    for (char& ch : text)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return text;
}

std::string connection_text(const char* text) {
    std::string stored(text != nullptr ? text : "");
    // Each connection text is cut to cim_text_max characters, and a null argument becomes the
    // empty string.
    if (stored.size() > cim_text_max)
        stored.resize(cim_text_max);
    return stored;
}

void configure_connection(cim_session& session) {
    CURL* curl = session.curl.get();
    const cim_settings& settings = session.settings;
    curl_easy_setopt(curl, CURLOPT_URL, session.url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, session.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, session.password.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, allowed_protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, allowed_protocols);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, settings.verify_peer ? 1L : 0L);
    // The value 2 makes libcurl check that the certificate names the host; 0 turns that check off.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, settings.verify_host ? 2L : 0L);
    if (!settings.ca_file.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
    // A zero or negative timeout leaves libcurl's default in place.
    if (settings.connect_timeout_ms > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms);
    if (settings.total_timeout_ms > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, settings.total_timeout_ms);
}

// Replies are read as UTF-8 whatever their XML declaration names.
xmlDocPtr read_reply(xmlParserCtxtPtr parser, const char* body, int len) {
    // Without a kept parser context, each reply is parsed by a fresh one; this also happens when
    // session_parser could not allocate a context.
    if (parser != nullptr)
        return xmlCtxtReadMemory(parser, body, len, nullptr, nullptr, reply_parse_options);
    return xmlReadMemory(body, len, nullptr, nullptr, reply_parse_options);
}

int parse_reply(xmlParserCtxtPtr ctx, const char* body, int len, response_descr* resp,
                const cim_messages& to) {
    int rc = -1;
    {
        // An empty body is no document: libxml2 is not asked to say so.
        xml_doc_ptr doc(body != nullptr && len > 0 ? read_reply(ctx, body, len) : nullptr);
        if (!doc)
            CIM_REPORT(to, "Failed to parse CIM server response XML");
        else
            rc = walk_reply(doc.get(), resp, to);
    }
    // Any failure, whether in parsing or in structure, adds this general line after the specific
    // one and passes the raw body to cim_echo so the reply can be read from the messages.
    if (rc != 0) {
        CIM_REPORT(to, "Failed to parse CIM response");
        if (body != nullptr && len > 0)
            cim_echo(to, cim_echo_text({body, static_cast<size_t>(len)}));
    }
    return rc;
}

// One exchange: posts `body` and reads the reply into `resp`.
int post_request(CURL* curl, xmlParserCtxtPtr parser, const std::string& body, const char* method,
                 response_descr* resp, const cim_messages& to, CURLcode& transfer,
                 std::string& transfer_detail) {
    curl_slist_ptr headers = request_headers(method);
    // An empty body is how cim_request_text reports that the request could not be written, so it
    // is reported as out of memory, like a failed header list.
    if (!headers || body.empty()) {
        CIM_REPORT(to, "%s(): out of memory", "processXmlRequest");
        return -1;
    }
    cim_reply_body reply{.to = to};
    set_request_options(curl, headers.get(), body, &reply);
    // libcurl's own words say which check of a certificate failed, where its
    // result code only says that one did.
    char error_text[CURL_ERROR_SIZE] = "";
    // error_text lives on this stack frame, so the handle's pointer to it is cleared right after
    // the transfer.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    // `transfer` is set before any check below, so the caller can record how the transfer ended
    // even when this call fails.
    const CURLcode rc = transfer = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    transfer_detail.assign(error_text, strnlen(error_text, sizeof error_text));
    // The options are cleared before any return, so the handle keeps no pointer into the headers,
    // body or reply.
    forget_request_options(curl);
    // This is tested before the general failure so that an oversized reply gets its own message,
    // whether libcurl refused the announced length or the reply buffer marked itself over the
    // limit.
    if (reply.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
        CIM_REPORT(to, "CIM server reply is larger than %zu bytes", reply.limit);
        return -1;
    }
    if (rc != CURLE_OK) {
        CIM_REPORT(to, "curl_easy_perform() failed: %s", curl_easy_strerror(rc));
        return -1;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // resp is filled from zero. The returns above leave it untouched.
    memset(resp, 0, sizeof *resp);
    const int parsed =
        parse_reply(parser, reply.bytes.data(), static_cast<int>(reply.bytes.size()), resp, to);
    // Only status 200 returns the parse result as it is, which may still be -1.
    if (status == 200)
        return parsed;
    // A CIM body that came with another status (a proxy's 500, a 401 page that
    // happens to parse) is not the provider's answer. A body that did not parse
    // has already said why the call failed.
    if (parsed == 0)
        CIM_REPORT(to, "CIM server replied with HTTP status %ld", status);
    // A body that parsed is freed, so a refused answer leaves resp zeroed.
    clear_response(resp);
    return -1;
}

} // namespace

xmlDocPtr xmlReqPrepareSimpleReq(xmlNodePtr* simplereq) {
    // xml_doc_ptr frees the document on every early return. release() hands it to the caller, who
    // also gets SIMPLEREQ through `simplereq` to attach the call to.
    xml_doc_ptr doc(xmlNewDoc(x("1.0")));
    if (!doc)
        return nullptr;
    xmlNodePtr root = xmlNewNode(nullptr, x("CIM"));
    if (root == nullptr)
        return nullptr;
    xmlDocSetRootElement(doc.get(), root);
    set_attribute(root, "CIMVERSION", "2.0");
    set_attribute(root, "DTDVERSION", "2.0");
    xmlNodePtr message = new_child(root, "MESSAGE");
    set_attribute(message, "ID", "1001");
    set_attribute(message, "PROTOCOLVERSION", "1.0");
    // set_attribute and this test both tolerate a failed MESSAGE, so one null check covers both
    // allocations.
    xmlNodePtr req = message ? new_child(message, "SIMPLEREQ") : nullptr;
    if (req == nullptr)
        return nullptr;
    if (simplereq != nullptr)
        *simplereq = req;
    return doc.release();
}

void fillNamespace(xmlNodePtr parent, const char* ns) {
    xmlNodePtr path = new_child(parent, "LOCALNAMESPACEPATH");
    if (path == nullptr)
        return;
    const char* start = ns;
    while (*start != '\0') {
        // strcspn gives the length up to the next '/' or the end, so doubled or trailing slashes
        // add no NAMESPACE.
        size_t len = strcspn(start, "/");
        if (len > 0) {
            xmlChar* component = xmlStrndup(x(start), static_cast<int>(len));
            set_attribute(new_child(path, "NAMESPACE"), "NAME", c(component));
            xmlFree(component);
        }
        start += len;
        if (*start == '/')
            start++;
    }
}

void addLocalInstPath(xmlNodePtr parent, const char* ns, const xmlCimInstance* inst) {
    xmlNodePtr path = new_child(parent, "LOCALINSTANCEPATH");
    if (path == nullptr)
        return;
    fillNamespace(path, ns);
    // The INSTANCENAME is deep-copied into the request's document, so freeing the request leaves
    // `inst` intact.
    if (inst != nullptr && inst->instance_name != nullptr)
        xmlAddChild(path, xmlDocCopyNode(inst->instance_name, parent->doc, 1));
}

xmlDocPtr xmlReqPrepareMethodCall(int intrinsic, const char* ns, const xmlCimInstance* inst,
                                  const char* method, xmlNodePtr* call) {
    xmlNodePtr simplereq = nullptr;
    xml_doc_ptr doc(xmlReqPrepareSimpleReq(&simplereq));
    if (!doc)
        return nullptr;
    // An intrinsic call names its namespace directly, while an extrinsic call addresses an
    // instance through a LOCALINSTANCEPATH.
    xmlNodePtr node = new_child(simplereq, intrinsic ? "IMETHODCALL" : "METHODCALL");
    if (node == nullptr)
        return nullptr;
    set_attribute(node, "NAME", method);
    if (intrinsic)
        fillNamespace(node, ns);
    else
        addLocalInstPath(node, ns, inst);
    if (call != nullptr)
        *call = node;
    return doc.release();
}

xmlNodePtr addSimpleParamValue(xmlNodePtr call, const char* name, const char* type,
                               const char* value) {
    xmlNodePtr param = new_child(call, "PARAMVALUE");
    if (param == nullptr)
        return nullptr;
    set_attribute(param, "NAME", name);
    set_attribute(param, "PARAMTYPE", type);
    // xmlNewTextChild escapes `value` as element content. The new VALUE node is returned, or null
    // on failure.
    return xmlNewTextChild(param, nullptr, x("VALUE"), x(value));
}

std::unique_ptr<xmlChar, void (*)(void*)> cim_serialise_request(xmlDocPtr req, int* len) {
    xmlChar* text = nullptr;
    *len = 0;
    // Format 0 writes no indentation, matching the plain writer's output. On failure `text` stays
    // null and the returned pointer is empty.
    xmlDocDumpFormatMemoryEnc(req, &text, len, "UTF-8", 0);
    return {text, xmlFree};
}

std::string cim_request_text(xmlDocPtr req) {
    std::string text;
    if (req == nullptr)
        return text;
    try {
        // Reserving first avoids repeated growth while the plain writer appends.
        text.reserve(1024);
        // A refused plain write leaves partial text in `text`, but the libxml2 result is returned
        // as a new string, so that partial text is dropped.
        if (append_plain_document(text, req))
            return text;
        int len = 0;
        auto dumped = cim_serialise_request(req, &len);
        if (!dumped)
            return {};
        return std::string(c(dumped.get()), static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
        return {};
    }
}

int processXmlRequest(CURL* curl, xmlDocPtr req, const char* method, response_descr* resp,
                      const cim_messages& to) {
    // The document is freed before the transfer: its text is all that is sent.
    const std::string body = cim_request_text(xml_doc_ptr(req).get());
    CURLcode transfer = CURLE_OK;
    std::string detail;
    // Only session_request keeps the transfer code and error detail; here they are dropped.
    return post_request(curl, nullptr, body, method, resp, to, transfer, detail);
}

int cim_parse_response(const char* body, int len, response_descr* resp, const cim_messages& to) {
    return parse_reply(nullptr, body, len, resp, to);
}

int enumerate_instances(CURL* curl, const char* ns, const char* class_name, int names_only,
                        response_descr* resp, const cim_messages& to) {
    const char* method = names_only ? "EnumerateInstanceNames" : "EnumerateInstances";
    xmlNodePtr call = nullptr;
    // A null document still reaches processXmlRequest, which reports the resulting empty body.
    xmlDocPtr doc = xmlReqPrepareMethodCall(1, ns, nullptr, method, &call);
    if (doc != nullptr) {
        xmlNodePtr param = new_child(call, "IPARAMVALUE");
        set_attribute(param, "NAME", "ClassName");
        // Example: class_name "X" adds <IPARAMVALUE NAME="ClassName"><CLASSNAME
        // NAME="X"/></IPARAMVALUE> to the call.
        set_attribute(param ? new_child(param, "CLASSNAME") : nullptr, "NAME", class_name);
    }
    return processXmlRequest(curl, doc, method, resp, to);
}

const char* get_named_value(const named_value* list, const char* name) {
    // The first match in list order is returned. Names are compared exactly, and a null name never
    // matches.
    for (; list != nullptr; list = list->next)
        if (list->name != nullptr && strcmp(list->name, name) == 0)
            return list->value;
    return nullptr;
}

char* str_trim(const char* text) {
    if (text == nullptr)
        return nullptr;
    const char* blanks = " \t\r\n";
    // Example: "  abc \n" gives "abc", and an all-blank text gives an empty string. The copy is
    // the caller's to free, and a failed strndup gives null, as a null input does.
    text += strspn(text, blanks);
    size_t len = strlen(text);
    while (len > 0 && strchr(blanks, text[len - 1]) != nullptr)
        len--;
    return strndup(text, len);
}

xmlCimInstance* xmlCimInstanceDup(const xmlCimInstance* inst) {
    if (inst == nullptr)
        return nullptr;
    // calloc leaves the copy's next and prev null, so the duplicate belongs to no list.
    cim_instance_ptr copy(static_cast<xmlCimInstance*>(calloc(1, sizeof(xmlCimInstance))));
    if (!copy)
        return nullptr;
    // copy_node fails only when a source node exists and its copy could not be made.
    auto copy_node = [](xmlNodePtr node, xmlNodePtr* to) {
        *to = node ? xmlCopyNode(node, 1) : nullptr;
        return node == nullptr || *to != nullptr;
    };
    if (inst->class_name != nullptr && (copy->class_name = xmlStrdup(inst->class_name)) == nullptr)
        return nullptr;
    if (!copy_node(inst->namespace_path, &copy->namespace_path) ||
        !copy_node(inst->instance_name, &copy->instance_name) ||
        !copy_node(inst->instance, &copy->instance))
        return nullptr;
    return copy.release();
}

void freeXmlCimInstance(xmlCimInstance* inst) {
    if (inst == nullptr)
        return;
    // Absent parts are null, which xmlFree and xmlFreeNode accept, so a partly filled instance can
    // be passed here.
    xmlFree(inst->class_name);
    xmlFreeNode(inst->namespace_path);
    xmlFreeNode(inst->instance_name);
    xmlFreeNode(inst->instance);
    free(inst);
}

void free_named_value(named_value* value) {
    if (value == nullptr)
        return;
    free(value->name);
    free(value->value);
    free(value);
}

void free_named_value_list(named_value* head) {
    while (head != nullptr) {
        // next is read before the node is freed.
        named_value* next = head->next;
        free_named_value(head);
        head = next;
    }
}

void clear_response(response_descr* resp) {
    free(resp->method_name);
    free(resp->returned_value);
    free_named_value_list(resp->out_params_list);
    free(resp->err_code);
    free(resp->err_descr);
    for (xmlCimInstance *inst = resp->inst_list, *next; inst != nullptr; inst = next) {
        next = inst->next;
        freeXmlCimInstance(inst);
    }
    // resp is zeroed afterwards, so it can be filled again or cleared a second time.
    memset(resp, 0, sizeof *resp);
}

std::unique_ptr<cim_session> cim_session_open(const char* ns, const char* url, const char* user,
                                              const char* password, const cim_settings& settings) {
    auto session = std::make_unique<cim_session>();
    session->ns = connection_text(ns);
    session->url = connection_text(url);
    session->user = connection_text(user);
    session->password = connection_text(password);
    session->settings = settings;
    // The scheme is checked on the stored, possibly shortened URL, which is the one libcurl will
    // be given.
    const std::string scheme = url_scheme(session->url.c_str());
    if (!scheme.empty() && scheme != "http" && scheme != "https") {
        CIM_REPORT(settings.messages, "CIM server URL scheme '%s' refused: %s",
                   cim_printable(scheme).c_str(), "only http and https are used");
        return nullptr;
    }
    if (!session->curl_global.ok())
        return nullptr;
    session->curl.reset(curl_easy_init());
    if (!session->curl)
        return nullptr;
    configure_connection(*session);
    return session;
}

bool cim_session_disconnect(cim_session& session) {
    // libcurl closes a handle's connection only with the handle: a fresh one,
    // configured the same way, connects again on the next request.
    curl_easy_ptr fresh(curl_easy_init());
    if (!fresh)
        return false;
    // Moving the fresh handle in releases the old one and its open connection. The parser,
    // provider and last outcome are kept.
    session.curl = std::move(fresh);
    // The new handle needs the URL, credentials and TLS settings applied again.
    configure_connection(session);
    return true;
}

namespace {

// An exchange on the session's handle; the session keeps how it ended.
int session_request(cim_session& session, xmlParserCtxtPtr parser, const std::string& body,
                    const char* method, response_descr* resp) {
    CURL* curl = session.curl.get();
    CURLcode transfer = CURLE_OK;
    std::string detail;
    const int rc =
        post_request(curl, parser, body, method, resp, session.settings.messages, transfer, detail);
    cim_exchange_outcome& outcome = session.last_exchange;
    // The outcome is reset on every exchange, so fields left unset describe this call, not an
    // earlier one.
    outcome = {};
    outcome.transfer = transfer;
    outcome.detail = std::move(detail);
    // The certificate check result is read only after a failed transfer.
    if (transfer != CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &outcome.tls_verify_result);
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &outcome.os_errno);
    curl_off_t connect_time = 0;
    // A connect time above zero shows that a connection was made, which tells a server that never
    // answered from one that answered badly.
    outcome.connected =
        curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK &&
        connect_time > 0;
    if (transfer == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.http_status);
    // understood is false for a transport error, a non-200 status or an unparsable reply. A CIM
    // ERROR answer still counts as understood.
    outcome.understood = rc == 0;
    return rc;
}

xmlParserCtxtPtr session_parser(cim_session& session) {
    // Example: once the dictionary holds more than 4096 names, the context is dropped and a new
    // one is made before this reply is parsed.
    if (session.parser && xmlDictSize(session.parser->dict) > parser_dictionary_limit)
        session.parser.reset();
    if (!session.parser)
        session.parser.reset(xmlNewParserCtxt());
    return session.parser.get();
}

} // namespace

int processXmlRequest(cim_session& session, xmlDocPtr req, const char* method,
                      response_descr* resp) {
    // req is owned and freed here, as in the overload that takes a bare handle.
    const std::string body = cim_request_text(xml_doc_ptr(req).get());
    return session_request(session, session_parser(session), body, method, resp);
}

std::string cim_method_call_text(const char* ns, const xmlCimInstance* inst, const char* method,
                                 std::span<const cim_param_value> params) {
    try {
        std::string text;
        text.reserve(1024);
        // A bad_alloc in the plain writer gives up at once, while a refusal falls through to the
        // libxml2 tree.
        if (append_plain_method_call(text, ns, inst, method, params))
            return text;
    } catch (const std::bad_alloc&) {
        return {};
    }
    xmlNodePtr call = nullptr;
    xml_doc_ptr doc(xmlReqPrepareMethodCall(0, ns, inst, method, &call));
    if (!doc)
        return {};
    for (const cim_param_value& param : params)
        if (addSimpleParamValue(call, param.name, param.type, param.value.c_str()) == nullptr)
            return {};
    return cim_request_text(doc.get());
}

int cim_method_call(cim_session& session, const char* method,
                    std::span<const cim_param_value> params, response_descr* resp) {
    const std::string body =
        cim_method_call_text(session.ns.c_str(), session.provider.get(), method, params);
    return session_request(session, session_parser(session), body, method, resp);
}

int enumerate_instances(cim_session& session, const char* class_name, int names_only,
                        response_descr* resp) {
    const char* method = names_only ? "EnumerateInstanceNames" : "EnumerateInstances";
    xmlNodePtr call = nullptr;
    xml_doc_ptr doc(xmlReqPrepareMethodCall(1, session.ns.c_str(), nullptr, method, &call));
    if (doc) {
        xmlNodePtr param = new_child(call, "IPARAMVALUE");
        set_attribute(param, "NAME", "ClassName");
        set_attribute(param ? new_child(param, "CLASSNAME") : nullptr, "NAME", class_name);
    }
    // Parsed without the session's parser, as it always was.
    return session_request(session, nullptr, cim_request_text(doc.get()), method, resp);
}
