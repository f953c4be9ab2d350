// Reading CIM-XML requests and writing replies that the DMTF DTD accepts.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

#include <libxml/parser.h>
#include <libxml/valid.h>

#include "cimxml.h"
#include "provider.h"

namespace {

using namespace twsim;

// Used as libxml2's validation error callback; `user` is the std::string that collects messages.
// Each formatted message is cut to 511 characters before it is appended, so long messages lose
// their tail instead of overflowing the buffer.
void collect_error(void* user, const char* fmt, ...) {
    char line[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    *static_cast<std::string*>(user) += line;
}

// Whether `document` is valid against the CIM-XML DTD; messages go to `errors`.
bool valid_against_dtd(const std::string& document, std::string& errors) {
    // Reads the DTD from the file path in TW_CIM_DTD; the unique_ptr deleters free the DTD,
    // document and context on every return path.
    std::unique_ptr<xmlDtd, decltype(&xmlFreeDtd)> dtd(
        xmlParseDTD(nullptr, reinterpret_cast<const xmlChar*>(TW_CIM_DTD)), xmlFreeDtd);
    if (!dtd) {
        errors = "cannot read " + std::string(TW_CIM_DTD);
        return false;
    }
    // XML_PARSE_NONET stops libxml2 from fetching anything over the network while it parses the
    // reply.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(document.data(), static_cast<int>(document.size()), "reply.xml", nullptr,
                      XML_PARSE_NONET),
        xmlFreeDoc);
    if (!doc) {
        errors = "not XML";
        return false;
    }
    std::unique_ptr<xmlValidCtxt, decltype(&xmlFreeValidCtxt)> ctx(xmlNewValidCtxt(),
                                                                   xmlFreeValidCtxt);
    // Routes validation messages into `errors` through collect_error, so a failing test prints why
    // the reply broke the DTD.
    ctx->userData = &errors;
    ctx->error = collect_error;
    // xmlValidateDtd returns 1 only when the whole document conforms; any other result counts as
    // invalid.
    return xmlValidateDtd(ctx.get(), doc.get(), dtd.get()) == 1;
}

// A full extrinsic request addressed to an instance path with one key binding. The last PARAMVALUE
// has neither PARAMTYPE nor VALUE, which is how a null parameter reaches the parser.
const char* const kExtrinsic = R"(<?xml version="1.0" encoding="UTF-8"?>
<CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="1001" PROTOCOLVERSION="1.0"><SIMPLEREQ>
<METHODCALL NAME="NVRead"><LOCALINSTANCEPATH><LOCALNAMESPACEPATH><NAMESPACE NAME="tarnwick"/>
<NAMESPACE NAME="cimv2"/></LOCALNAMESPACEPATH><INSTANCENAME CLASSNAME="TW_NVAPI"><KEYBINDING NAME="Name">
<KEYVALUE VALUETYPE="string">twsim</KEYVALUE></KEYBINDING></INSTANCENAME></LOCALINSTANCEPATH>
<PARAMVALUE NAME="NVContext" PARAMTYPE="uint32"><VALUE>7</VALUE></PARAMVALUE>
<PARAMVALUE NAME="Length" PARAMTYPE="uint64"><VALUE>4</VALUE></PARAMVALUE>
<PARAMVALUE NAME="Offset"></PARAMVALUE></METHODCALL></SIMPLEREQ></MESSAGE></CIM>)";

TEST(SimCimXml, ReadsAnExtrinsicCall) {
    const parsed_request p = parse_cim_request(kExtrinsic);
    ASSERT_EQ(p.problem, request_problem::none) << p.detail;
    const cim_request& r = p.request;
    EXPECT_FALSE(r.intrinsic);
    EXPECT_EQ(r.method, "NVRead");
    EXPECT_EQ(r.message_id, "1001");
    // namespace_text joins the NAMESPACE elements in document order with '/'.
    EXPECT_EQ(namespace_text(r.namespace_parts), "tarnwick/cimv2");
    EXPECT_EQ(r.class_name, "TW_NVAPI");
    EXPECT_EQ(r.keys, (std::vector<key_binding>{{"Name", "twsim"}}));
    ASSERT_EQ(r.params.size(), 3u);
    EXPECT_EQ(r.params[0].name, "NVContext");
    EXPECT_EQ(r.params[0].type, "uint32");
    EXPECT_EQ(r.params[0].value, "7");
    // Type and value are optional: a parameter without PARAMTYPE and without VALUE has both empty,
    // not empty strings.
    EXPECT_FALSE(r.params[2].type);
    EXPECT_FALSE(r.params[2].value); // a null value
}

// An intrinsic call has only a namespace path, and its parameters are IPARAMVALUEs.
TEST(SimCimXml, ReadsAnIntrinsicCall) {
    const parsed_request p = parse_cim_request(
        R"(<CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="4711" PROTOCOLVERSION="1.0"><SIMPLEREQ>
         <IMETHODCALL NAME="EnumerateInstances"><LOCALNAMESPACEPATH><NAMESPACE NAME="tarnwick"/><NAMESPACE NAME="cimv2"/>
         </LOCALNAMESPACEPATH><IPARAMVALUE NAME="ClassName"><CLASSNAME NAME="TW_NVAPI"/></IPARAMVALUE>
         <IPARAMVALUE NAME="LocalOnly"><VALUE>FALSE</VALUE></IPARAMVALUE></IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>)");
    ASSERT_EQ(p.problem, request_problem::none) << p.detail;
    EXPECT_TRUE(p.request.intrinsic);
    ASSERT_EQ(p.request.params.size(), 2u);
    // An IPARAMVALUE holding a CLASSNAME element yields that element's NAME attribute as its
    // value.
    EXPECT_EQ(p.request.params[0].value, "TW_NVAPI");
    EXPECT_EQ(p.request.params[1].value, "FALSE");
}

// Each body must fail with one specific problem and a non-empty detail. Empty or unclosed text
// fails as not_xml. Well-formed XML that breaks the DTD fails as not_valid: a foreign root, a
// MESSAGE with no request, an empty SIMPLEREQ, a METHODCALL without a path or without NAME, and an
// empty namespace path. MULTIREQ gets its own problem.
TEST(SimCimXml, RefusesBodiesThatAreNotCimRequests) {
    struct bad_body {
        std::string body;
        request_problem problem;
    };
    const std::string envelope =
        R"(<CIM CIMVERSION="2.0" DTDVERSION="2.0"><MESSAGE ID="1" PROTOCOLVERSION="1.0">)";
    const bad_body cases[] = {
        {"", request_problem::not_xml},
        {"<CIM><MESSAGE>", request_problem::not_xml},
        {"<html><body>hello</body></html>", request_problem::not_valid},
        {R"(<CIM CIMVERSION="2.0" DTDVERSION="2.0"></CIM>)", request_problem::not_valid},
        {envelope + "<SIMPLEREQ></SIMPLEREQ></MESSAGE></CIM>", request_problem::not_valid},
        {envelope + "<MULTIREQ></MULTIREQ></MESSAGE></CIM>", request_problem::multiple_requests},
        {envelope +
             R"(<SIMPLEREQ><METHODCALL NAME="X"><PARAMVALUE NAME="a"/></METHODCALL></SIMPLEREQ></MESSAGE></CIM>)",
         request_problem::not_valid},
        {envelope +
             R"(<SIMPLEREQ><METHODCALL><LOCALCLASSPATH><LOCALNAMESPACEPATH><NAMESPACE NAME="a"/></LOCALNAMESPACEPATH>)"
             R"(<CLASSNAME NAME="TW_NVAPI"/></LOCALCLASSPATH></METHODCALL></SIMPLEREQ></MESSAGE></CIM>)",
         request_problem::not_valid},
        {envelope +
             R"(<SIMPLEREQ><IMETHODCALL NAME="X"><LOCALNAMESPACEPATH></LOCALNAMESPACEPATH></IMETHODCALL>)"
             R"(</SIMPLEREQ></MESSAGE></CIM>)",
         request_problem::not_valid},
    };
    for (const auto& c : cases) {
        const parsed_request p = parse_cim_request(c.body);
        EXPECT_EQ(p.problem, c.problem) << c.body;
        EXPECT_FALSE(p.detail.empty()) << c.body;
    }
}

TEST(SimCimXml, EveryKindOfReplyIsValidCimXml) {
    // An instance is a class name, its key bindings, and properties given as name, CIM type and
    // value text.
    const cim_instance inst{"TW_NVAPI",
                            {{"Name", "twsim"}},
                            {{"Name", "string", "twsim"}, {"PortCount", "uint32", "7"}}};
    // One reply of every writer and variant, each checked against the DTD and for short-form empty
    // elements. Variants include a method reply with no out parameters, error text that needs
    // escaping, and instances versus instance names.
    const struct {
        const char* kind;
        std::string document;
    } replies[] = {
        {"method", method_response_xml("1001", "NVOpen", "0", {{"NVContext", "uint32", "1"}})},
        {"method without out parameters", method_response_xml("1001", "NVClose", "6", {})},
        {"method with data",
         method_response_xml("1001", "NVRead", "0", {{"Data", "string", "YQAA=="}})},
        {"extrinsic error", error_response_xml("1001", "NVOpen", false, CIM_ERR_INVALID_PARAMETER,
                                               "missing <Device> & co")},
        {"intrinsic error",
         error_response_xml("1001", "EnumerateInstances", true, CIM_ERR_INVALID_NAMESPACE, "x")},
        {"instances", instances_response_xml("1001", "EnumerateInstances", false, {inst})},
        {"instance names", instances_response_xml("1001", "EnumerateInstanceNames", true, {inst})},
        {"class", class_response_xml("4711", tw_nvapi_class())},
    };
    for (const auto& r : replies) {
        std::string errors;
        EXPECT_TRUE(valid_against_dtd(r.document, errors)) << r.kind << ": " << errors << "\n"
                                                           << r.document;
        // Empty elements keep their end tag for clients that do not read the short form.
        EXPECT_EQ(r.document.find("/>"), std::string::npos) << r.kind;
    }
}

// The message ID given to the writer must come back in MESSAGE, and the description's characters
// are written as XML entities inside the attribute.
TEST(SimCimXml, RepliesEchoTheMessageAndEscapeTexts) {
    const std::string reply = error_response_xml("42", "NVOpen", false, 4, "a <b> & \"c\"");
    EXPECT_NE(reply.find(R"(<MESSAGE ID="42" PROTOCOLVERSION="1.0">)"), std::string::npos);
    EXPECT_NE(reply.find(R"(DESCRIPTION="a &lt;b&gt; &amp; &quot;c&quot;")"), std::string::npos)
        << reply;
}

} // namespace
