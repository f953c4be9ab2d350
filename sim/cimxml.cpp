/*
 * Turns a CIM-XML request body into a cim_request and builds reply documents, both through libxml2
 * trees. Parsing descends CIM, MESSAGE and SIMPLEREQ to one METHODCALL or IMETHODCALL. The read_*
 * helpers fill the request in place and throw invalid_request on a structural fault, which only
 * parse_cim_request catches and turns into a not_valid problem. Each reply starts from
 * start_reply, which builds the envelope down to the response element; the caller adds the body
 * under it, and serialise turns the document into a string. doc_ptr frees each document on every
 * return or throw path.
 */
#include "cimxml.h"

#include <cstdint>
#include <memory>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

namespace twsim {
namespace {

// Deleter that lets doc_ptr release documents with xmlFreeDoc.
struct doc_free {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using doc_ptr = std::unique_ptr<xmlDoc, doc_free>;

// Strings from xmlGetProp and xmlNodeGetContent belong to the caller and are released with
// xmlFree.
struct xml_free {
    void operator()(void* p) const { xmlFree(p); }
};

const xmlChar* x(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

// False for a null node, so the root of a document without one can be tested directly. Text and
// comment nodes never match.
bool is(const xmlNode* node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, x(name)) == 0;
}

// Needs a non-null node.
std::string name_of(const xmlNode* node) {
    return reinterpret_cast<const char*>(node->name);
}

// "<NAME>" of an element, for messages.
std::string tag(const xmlNode* node) {
    return std::string("<").append(name_of(node)).append(">");
}

// Only element children are kept, so whitespace text between tags never counts in the size checks
// below.
std::vector<xmlNode*> child_elements(const xmlNode* node) {
    std::vector<xmlNode*> children;
    for (xmlNode* c = node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            children.push_back(c);
    return children;
}

// Nothing only when the attribute is absent; a present but empty attribute gives "".
std::optional<std::string> attribute(const xmlNode* node, const char* name) {
    std::unique_ptr<xmlChar, xml_free> value(xmlGetProp(node, x(name)));
    if (!value)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value.get()));
}

// The joined text of all descendant text nodes, or "" when libxml returns nothing.
std::string text_content(const xmlNode* node) {
    std::unique_ptr<xmlChar, xml_free> value(xmlNodeGetContent(node));
    return value ? std::string(reinterpret_cast<const char*>(value.get())) : std::string();
}

// A structural fault of a request, reported as "not valid".
struct invalid_request {
    std::string detail;
};

// Always throws. parse_cim_request is the only place that catches it.
[[noreturn]] void invalid(const std::string& detail) {
    throw invalid_request{detail};
}

// Exactly one element child is allowed, and it must have the expected name. For example, a MESSAGE
// holding SIMPLEREQ and any second element is invalid.
xmlNode* single_child(const xmlNode* node, const char* expected) {
    const auto children = child_elements(node);
    if (children.size() != 1 || !is(children[0], expected))
        invalid(tag(node) + " must hold one <" + expected + ">");
    return children[0];
}

std::string required_attribute(const xmlNode* node, const char* name) {
    auto value = attribute(node, name);
    if (!value)
        invalid(tag(node) + " lacks " + name);
    return *value;
}

// Each NAMESPACE must carry NAME, in document order. For example, tarnwick then cimv2 gives
// {"tarnwick", "cimv2"}, which namespace_text joins as "tarnwick/cimv2".
std::vector<std::string> read_namespace(const xmlNode* path) {
    std::vector<std::string> parts;
    for (const xmlNode* c : child_elements(path)) {
        if (!is(c, "NAMESPACE"))
            invalid(std::string("unexpected ") + tag(c) + " in <LOCALNAMESPACEPATH>");
        parts.push_back(required_attribute(c, "NAME"));
    }
    if (parts.empty())
        invalid("empty <LOCALNAMESPACEPATH>");
    return parts;
}

// Zero KEYBINDINGs are accepted. Each one must hold exactly one KEYVALUE, and bindings are
// appended in document order with duplicates kept.
void read_instance_name(const xmlNode* node, cim_request& req) {
    req.class_name = required_attribute(node, "CLASSNAME");
    for (const xmlNode* c : child_elements(node)) {
        if (!is(c, "KEYBINDING"))
            invalid(std::string("unsupported ") + tag(c) + " in <INSTANCENAME>");
        const xmlNode* value = single_child(c, "KEYVALUE");
        req.keys.emplace_back(required_attribute(c, "NAME"), text_content(value));
    }
}

// The target must hold exactly a namespace path and a name. An instance path must pair with
// INSTANCENAME and a class path with CLASSNAME; any other pairing is invalid.
void read_call_target(const xmlNode* target, cim_request& req) {
    const auto parts = child_elements(target);
    if (parts.size() != 2 || !is(parts[0], "LOCALNAMESPACEPATH"))
        invalid(tag(target) + " must hold a namespace path and a name");
    req.namespace_parts = read_namespace(parts[0]);
    if (is(target, "LOCALINSTANCEPATH") && is(parts[1], "INSTANCENAME")) {
        read_instance_name(parts[1], req);
    } else if (is(target, "LOCALCLASSPATH") && is(parts[1], "CLASSNAME")) {
        req.class_name = required_attribute(parts[1], "NAME");
    } else {
        invalid(std::string("unexpected ") + tag(parts[1]) + " in " + tag(target));
    }
}

// PARAMTYPE is optional. With no child, value stays empty, which stands for a null value. More
// than one child is invalid, while a single child other than VALUE or CLASSNAME is accepted and
// also leaves value empty.
cim_param read_param(const xmlNode* node) {
    cim_param p;
    p.name = required_attribute(node, "NAME");
    p.type = attribute(node, "PARAMTYPE");
    const auto children = child_elements(node);
    if (children.size() > 1)
        invalid(tag(node) + " " + p.name + " holds more than one value");
    if (children.empty())
        return p;
    if (is(children[0], "VALUE"))
        p.value = text_content(children[0]);
    else if (is(children[0], "CLASSNAME"))
        p.value = required_attribute(children[0], "NAME");
    return p;
}

// The first child must be the path: a namespace path for intrinsic calls, which leaves class_name
// and keys empty, or an instance or class path for extrinsic ones. Every later child must be a
// parameter of the matching kind.
void read_method_call(const xmlNode* call, cim_request& req) {
    req.intrinsic = is(call, "IMETHODCALL");
    req.method = required_attribute(call, "NAME");
    const auto children = child_elements(call);
    size_t next = 0;
    if (req.intrinsic) {
        if (children.empty() || !is(children[0], "LOCALNAMESPACEPATH"))
            invalid("<IMETHODCALL> must start with <LOCALNAMESPACEPATH>");
        req.namespace_parts = read_namespace(children[0]);
    } else {
        if (children.empty() ||
            !(is(children[0], "LOCALINSTANCEPATH") || is(children[0], "LOCALCLASSPATH")))
            invalid("<METHODCALL> must start with <LOCALINSTANCEPATH> or <LOCALCLASSPATH>");
        read_call_target(children[0], req);
    }
    // Skips the path already read; the loop starts at the first parameter.
    ++next;
    const char* param_element = req.intrinsic ? "IPARAMVALUE" : "PARAMVALUE";
    for (; next < children.size(); ++next) {
        if (!is(children[next], param_element))
            invalid(std::string("unexpected ") + tag(children[next]) + " in " + tag(call));
        req.params.push_back(read_param(children[next]));
    }
}

// --- Writing -----------------------------------------------------------------

xmlNode* add(xmlNode* parent, const char* name) {
    return xmlNewChild(parent, nullptr, x(name), nullptr);
}

// Unlike add, xmlNewTextChild escapes the text, so values holding markup characters stay text.
xmlNode* add_text(xmlNode* parent, const char* name, const std::string& text) {
    return xmlNewTextChild(parent, nullptr, x(name), x(text.c_str()));
}

void set(xmlNode* node, const char* name, const std::string& value) {
    xmlNewProp(node, x(name), x(value.c_str()));
}

// An element with a NAME and a type attribute (TYPE, or PARAMTYPE for parameter values).
xmlNode* add_named(xmlNode* parent, const char* element, const std::string& name,
                   const char* type_attribute, const std::string& type) {
    xmlNode* node = add(parent, element);
    set(node, "NAME", name);
    set(node, type_attribute, type);
    return node;
}

// The envelope down to the response element.
struct reply {
    doc_ptr doc;
    xmlNode* response = nullptr;
};

// `response` points into the document that `doc` owns; it stays valid while the reply lives, and
// moving the reply does not move the document.
reply start_reply(const std::string& message_id, const std::string& method, bool intrinsic) {
    reply r{doc_ptr(xmlNewDoc(x("1.0"))), nullptr};
    xmlNode* cim = xmlNewNode(nullptr, x("CIM"));
    xmlDocSetRootElement(r.doc.get(), cim);
    set(cim, "CIMVERSION", "2.0");
    set(cim, "DTDVERSION", "2.0");
    xmlNode* message = add(cim, "MESSAGE");
    set(message, "ID", message_id);
    set(message, "PROTOCOLVERSION", "1.0");
    r.response = add(add(message, "SIMPLERSP"), intrinsic ? "IMETHODRESPONSE" : "METHODRESPONSE");
    set(r.response, "NAME", method);
    return r;
}

// Empty elements are written with an end tag (<PROPERTY ...></PROPERTY>): some CIM clients
// do not read the short form.
std::string serialise(const reply& r) {
    // Returns "" when the buffer or save context cannot be created.
    std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), xmlBufferFree);
    if (!buffer)
        return {};
    // XML_SAVE_NO_EMPTY gives the long form described above.
    xmlSaveCtxt* save = xmlSaveToBuffer(buffer.get(), "UTF-8", XML_SAVE_NO_EMPTY);
    if (!save)
        return {};
    xmlSaveDoc(save, r.doc.get());
    // Closing the save context flushes its output into the buffer, so it must come before the
    // buffer is read.
    xmlSaveClose(save);
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<size_t>(xmlBufferLength(buffer.get())));
}

// Every key is written as a string-typed KEYVALUE, whatever the key's CIM type.
void add_instance_name(xmlNode* parent, const cim_instance& inst) {
    xmlNode* name = add(parent, "INSTANCENAME");
    set(name, "CLASSNAME", inst.class_name);
    for (const auto& [key, value] : inst.keys) {
        xmlNode* binding = add(name, "KEYBINDING");
        set(binding, "NAME", key);
        set(add_text(binding, "KEYVALUE", value), "VALUETYPE", "string");
    }
}

void add_qualifier(xmlNode* parent, const char* name, bool value) {
    xmlNode* q = add(parent, "QUALIFIER");
    set(q, "NAME", name);
    set(q, "TYPE", "boolean");
    add_text(q, "VALUE", value ? "TRUE" : "FALSE");
}

} // namespace

// A body longer than INT32_MAX is reported as not_xml without parsing, because xmlReadMemory takes
// an int length. NONET stops the parser from fetching anything over the network, and the other
// flags keep libxml from printing parse errors.
parsed_request parse_cim_request(std::string_view body) {
    parsed_request result;
    doc_ptr doc;
    if (body.size() <= static_cast<size_t>(INT32_MAX))
        doc.reset(xmlReadMemory(body.data(), static_cast<int>(body.size()), "request.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        result.problem = request_problem::not_xml;
        result.detail = "the body is not an XML document";
        return result;
    }
    try {
        const xmlNode* root = xmlDocGetRootElement(doc.get());
        if (!is(root, "CIM"))
            invalid("the root element is not <CIM>");
        // CIMVERSION and DTDVERSION must be present, but their values are not checked or kept.
        required_attribute(root, "CIMVERSION");
        required_attribute(root, "DTDVERSION");
        const xmlNode* message = single_child(root, "MESSAGE");
        result.request.message_id = required_attribute(message, "ID");
        result.request.protocol_version = required_attribute(message, "PROTOCOLVERSION");
        const auto bodies = child_elements(message);
        // Tested before single_child so that a lone MULTIREQ gets its own problem instead of a
        // generic not_valid.
        if (bodies.size() == 1 && is(bodies[0], "MULTIREQ")) {
            result.problem = request_problem::multiple_requests;
            result.detail = "batched requests are not supported";
            return result;
        }
        const xmlNode* simple = single_child(message, "SIMPLEREQ");
        const auto calls = child_elements(simple);
        if (calls.size() != 1 || !(is(calls[0], "IMETHODCALL") || is(calls[0], "METHODCALL")))
            invalid("<SIMPLEREQ> must hold one <METHODCALL> or <IMETHODCALL>");
        read_method_call(calls[0], result.request);
    } catch (const invalid_request& e) {
        result.problem = request_problem::not_valid;
        result.detail = e.detail;
    }
    return result;
}

// "" for no parts; the separator goes only between parts.
std::string namespace_text(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& p : parts)
        text += (text.empty() ? "" : "/") + p;
    return text;
}

// The return value is always written as a uint32 RETURNVALUE, followed by the out parameters in
// the given order.
std::string method_response_xml(const std::string& message_id, const std::string& method,
                                const std::string& return_value,
                                const std::vector<out_param>& out) {
    reply r = start_reply(message_id, method, false);
    xmlNode* ret = add(r.response, "RETURNVALUE");
    set(ret, "PARAMTYPE", "uint32");
    add_text(ret, "VALUE", return_value);
    for (const out_param& p : out)
        add_text(add_named(r.response, "PARAMVALUE", p.name, "PARAMTYPE", p.type), "VALUE",
                 p.value);
    return serialise(r);
}

std::string error_response_xml(const std::string& message_id, const std::string& method,
                               bool intrinsic, int code, const std::string& description) {
    reply r = start_reply(message_id, method, intrinsic);
    xmlNode* error = add(r.response, "ERROR");
    set(error, "CODE", std::to_string(code));
    set(error, "DESCRIPTION", description);
    return serialise(r);
}

// names_only writes a bare INSTANCENAME for each instance. Otherwise each instance becomes a
// VALUE.NAMEDINSTANCE holding its name and an INSTANCE with its properties in order.
std::string instances_response_xml(const std::string& message_id, const std::string& method,
                                   bool names_only, const std::vector<cim_instance>& instances) {
    reply r = start_reply(message_id, method, true);
    xmlNode* value = add(r.response, "IRETURNVALUE");
    for (const cim_instance& inst : instances) {
        if (names_only) {
            add_instance_name(value, inst);
            continue;
        }
        xmlNode* named = add(value, "VALUE.NAMEDINSTANCE");
        add_instance_name(named, inst);
        xmlNode* instance = add(named, "INSTANCE");
        set(instance, "CLASSNAME", inst.class_name);
        for (const cim_property& p : inst.properties)
            add_text(add_named(instance, "PROPERTY", p.name, "TYPE", p.type), "VALUE", p.value);
    }
    return serialise(r);
}

// Only the first property gets the Key qualifier, and a class without properties gets none.
std::string class_response_xml(const std::string& message_id, const cim_class_decl& decl) {
    reply r = start_reply(message_id, "GetClass", true);
    xmlNode* cls = add(add(r.response, "IRETURNVALUE"), "CLASS");
    set(cls, "NAME", decl.name);
    for (size_t i = 0; i < decl.properties.size(); ++i) {
        xmlNode* property =
            add_named(cls, "PROPERTY", decl.properties[i].name, "TYPE", decl.properties[i].type);
        if (i == 0)
            add_qualifier(property, "Key", true);
    }
    for (const cim_method_decl& m : decl.methods) {
        xmlNode* method = add_named(cls, "METHOD", m.name, "TYPE", m.return_type);
        for (const cim_method_parameter& p : m.parameters) {
            xmlNode* parameter = add_named(method, "PARAMETER", p.name, "TYPE", p.type);
            // IN defaults to true, so an output-only parameter says so.
            add_qualifier(parameter, "IN", p.in);
            // OUT is written only when true, while IN is always written.
            if (p.out)
                add_qualifier(parameter, "OUT", true);
        }
    }
    return serialise(r);
}

} // namespace twsim
