// The CIM-XML client: request documents, the HTTP exchange and the reply walk.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

#include "cimxml/cim_client.h"
#include "cimxml/curl_aux.h"
#include "frontend/console_messages.h"
#include "unit/cim_fake_server.h"

namespace {

// Reads a fixture from the source tree. A missing file gives an empty string and a failed
// expectation naming the file, and the test goes on.
std::string read_file(const std::string& name) {
    std::ifstream in(std::string(TW_SOURCE_DIR) + "/tests/data/cim/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(in.good() || in.eof()) << name;
    return text.str();
}

// Report lines carry the reporting line number, which is not what is tested.
std::string without_line_numbers(const std::string& text) {
    return std::regex_replace(text, std::regex("Line [0-9]+:"), "Line N:");
}

// Parses one reply body with console messages while both standard streams are captured. rc is 0
// for a reply that was understood and -1 otherwise, and err has its line numbers normalised.
struct walked {
    cim_response resp;
    int rc = 0;
    std::string err;
    std::string out;

    explicit walked(const std::string& body) {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        rc = cim_parse_response(body.data(), static_cast<int>(body.size()), &resp,
                                console_messages(true));
        out = testing::internal::GetCapturedStdout();
        err = without_line_numbers(testing::internal::GetCapturedStderr());
    }
};

// The stderr line console_messages(true) produces for one report once it has passed through
// without_line_numbers.
std::string report(const std::string& text) {
    return "File cim_client.cpp, Line N: " + text + "\n";
}

// The instance name's text content with all whitespace removed, so the fixture's indentation does
// not affect the key. xmlNodeGetContent allocates, hence the xmlFree.
std::string key_of(const xmlCimInstance* inst) {
    xmlChar* text = xmlNodeGetContent(inst->instance_name);
    std::string key = reinterpret_cast<const char*>(text);
    xmlFree(text);
    return std::regex_replace(key, std::regex("\\s+"), "");
}

// --- Reply walk ------------------------------------------------------------------

TEST(ReplyWalk, MethodResponseReadsReturnValueAndParametersInReverseOrder) {
    // The head of out_params_list is CorrectDevice, and the next node links back to the head.
    // Lookup by name is case-sensitive, so "exists" finds nothing.
    walked w(read_file("method_two_params.xml"));
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(w.err, "");
    EXPECT_STREQ(w.resp.method_name, "NVExists");
    EXPECT_EQ(w.resp.imethod_called, 0);
    EXPECT_STREQ(w.resp.returned_value, "0");
    ASSERT_EQ(w.resp.out_params_count, 2);
    EXPECT_STREQ(w.resp.out_params_list->name, "CorrectDevice");
    EXPECT_STREQ(w.resp.out_params_list->value, "eth1");
    EXPECT_STREQ(w.resp.out_params_list->next->name, "Exists");
    EXPECT_EQ(w.resp.out_params_list->next->prev, w.resp.out_params_list);
    EXPECT_STREQ(get_named_value(w.resp.out_params_list, "Exists"), "true");
    EXPECT_EQ(get_named_value(w.resp.out_params_list, "exists"), nullptr);
    EXPECT_EQ(w.resp.error_returned, 0);
}

TEST(ReplyWalk, CimErrorIsAWellFormedReply) {
    // A CIM ERROR element is a successful walk: rc 0, error_returned 1, the code kept as the text
    // "6", and no return value.
    walked w(read_file("method_error.xml"));
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(w.resp.error_returned, 1);
    EXPECT_STREQ(w.resp.err_code, "6");
    EXPECT_STREQ(w.resp.err_descr, "CIM_ERR_NOT_FOUND: no such partition");
    EXPECT_EQ(w.resp.returned_value, nullptr);
    EXPECT_EQ(w.err, "");
}

TEST(ReplyWalk, InstancesAreListedLastFirst) {
    // The head of inst_list is the instance named "second". Plain instances carry no namespace
    // path, and an intrinsic method sets imethod_called to 1.
    walked w(read_file("enum_two_instances.xml"));
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(w.resp.imethod_called, 1);
    ASSERT_EQ(w.resp.inst_count, 2);
    EXPECT_EQ(key_of(w.resp.inst_list), "second");
    EXPECT_EQ(key_of(w.resp.inst_list->next), "first");
    EXPECT_STREQ(reinterpret_cast<const char*>(w.resp.inst_list->class_name), "TW_NVAPI");
    EXPECT_NE(w.resp.inst_list->instance, nullptr);
    EXPECT_EQ(w.resp.inst_list->namespace_path, nullptr);
}

TEST(ReplyWalk, ObjectWithPathKeepsItsNamespacePath) {
    // A VALUE.OBJECTWITHPATH keeps its namespace path on the instance, unlike the plain instances
    // above.
    walked w(read_file("enum_object_with_path.xml"));
    ASSERT_EQ(w.rc, 0);
    ASSERT_EQ(w.resp.inst_count, 1);
    EXPECT_NE(w.resp.inst_list->namespace_path, nullptr);
    EXPECT_EQ(key_of(w.resp.inst_list), "nvapi");
}

TEST(ReplyWalk, HtmlPageFailsAndIsEchoedToStandardOutput) {
    // A non-CIM root gives two report lines, and the page itself is echoed on standard output
    // followed by a newline.
    std::string page = read_file("html_401.html");
    walked w(page);
    EXPECT_EQ(w.rc, -1);
    EXPECT_EQ(w.err, report("Response have wrong root element html") +
                         report("Failed to parse CIM response"));
    EXPECT_EQ(w.out, page + "\n");
}

// The transport prints nothing itself: its lines go where the program says,
// and nowhere when it says nothing.
TEST(ReplyWalk, MessagesGoOnlyWhereTheProgramSays) {
    // The first callback receives report lines and the second the echoed body; both get the
    // context pointer &got. The second parse passes no messages at all, and nothing may reach
    // either real stream for either call. Only the final summary line is compared, because of the
    // line number it carries.
    const std::string page = read_file("html_401.html");
    struct collected {
        std::vector<std::string> lines;
        std::string echoed;
    } got;
    const cim_messages to{
        [](void* c, const std::string& text) { static_cast<collected*>(c)->lines.push_back(text); },
        [](void* c, const std::string& text) { static_cast<collected*>(c)->echoed += text; }, &got};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    cim_response told, silent;
    EXPECT_EQ(cim_parse_response(page.data(), static_cast<int>(page.size()), &told, to), -1);
    EXPECT_EQ(cim_parse_response(page.data(), static_cast<int>(page.size()), &silent), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(without_line_numbers(got.lines[1]),
              "File cim_client.cpp, Line N: Failed to parse CIM response");
    EXPECT_EQ(got.echoed, page + "\n");
}

TEST(ReplyWalk, InstancesReadBeforeAFailureStayForTheCaller) {
    // The first instance was already linked in when the duplicate failed the walk, so inst_count
    // is 1 and the record still needs clearing by the caller.
    walked w(read_file("enum_duplicate_instance.xml"));
    EXPECT_EQ(w.rc, -1);
    EXPECT_EQ(w.err, report("Duplicating <INSTANCE> node encountered") +
                         report("Failed to parse CIM response"));
    EXPECT_EQ(w.resp.inst_count, 1);
}

// name becomes the instantiated test's name, so it must be a valid identifier and unique among the
// cases.
struct bad_reply {
    const char* name;
    std::string body;
    std::string message;
};

// Wraps a fragment in the CIM, MESSAGE and SIMPLERSP envelope the walker expects.
std::string rsp(const std::string& inner) {
    return "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\">"
           "<SIMPLERSP>" +
           inner + "</SIMPLERSP></MESSAGE></CIM>";
}
// Wraps a fragment as the IRETURNVALUE of an EnumerateInstances reply.
std::string irv(const std::string& inner) {
    return rsp("<IMETHODRESPONSE NAME=\"EnumerateInstances\"><IRETURNVALUE>" + inner +
               "</IRETURNVALUE></IMETHODRESPONSE>");
}

class MalformedReply : public testing::TestWithParam<bad_reply> {};

TEST_P(MalformedReply, FailsWithItsMessage) {
    // Every case prints its own message, then the summary line. Non-empty bodies are echoed with a
    // trailing newline; an empty body echoes nothing.
    walked w(GetParam().body);
    EXPECT_EQ(w.rc, -1);
    EXPECT_EQ(w.err, report(GetParam().message) + report("Failed to parse CIM response"));
    EXPECT_EQ(w.out, GetParam().body.empty() ? "" : GetParam().body + "\n");
}

// Each case breaks one step of the walk, from the XML parse down to the contents of a parameter.
// For "truncated", the CIM start tag alone is 39 bytes, so cutting at 60 ends inside the MESSAGE
// start tag and the document no longer parses.
INSTANTIATE_TEST_SUITE_P(
    Shapes, MalformedReply,
    testing::Values(
        bad_reply{"empty_body", "", "Failed to parse CIM server response XML"},
        bad_reply{"not_xml", "Internal Server Error", "Failed to parse CIM server response XML"},
        bad_reply{"truncated", rsp("<METHODRESPONSE NAME=\"x\">").substr(0, 60),
                  "Failed to parse CIM server response XML"},
        bad_reply{"wrong_root", "<cim/>", "Response have wrong root element cim"},
        bad_reply{"no_message", "<CIM> <SIMPLERSP/></CIM>", "Failed to find <MESSAGE> node"},
        bad_reply{"empty_cim", "<CIM>\n</CIM>", "Failed to find <MESSAGE> node"},
        bad_reply{"no_simplersp", "<CIM><MESSAGE><MULTIRSP/></MESSAGE></CIM>",
                  "Failed to find <SIMPLERSP> node"},
        bad_reply{"empty_simplersp", rsp("  "), "Empty <SIMPLERSP> node encountered"},
        bad_reply{"export_response", rsp("<EXPMETHODRESPONSE NAME=\"x\"/>"),
                  "Inappropriate child of <SIMPLERSP> encountered"},
        bad_reply{"empty_method_response", rsp("<METHODRESPONSE NAME=\"x\"> </METHODRESPONSE>"),
                  "Empty method response node encountered"},
        bad_reply{"no_ireturnvalue",
                  rsp("<IMETHODRESPONSE NAME=\"x\"><RETURNVALUE/></IMETHODRESPONSE>"),
                  "Failed to find IRETURNVALUE node."},
        bad_reply{"class_in_ireturnvalue", irv("<CLASS NAME=\"TW_NVAPI\"/>"),
                  "Unexpected node CLASS encountered"},
        bad_reply{"no_instance_name",
                  irv("<VALUE.NAMEDINSTANCE><INSTANCE CLASSNAME=\"x\"/></VALUE.NAMEDINSTANCE>"),
                  "<INSTANCENAME> was not found"},
        bad_reply{"no_class_name", irv("<INSTANCENAME/>"), "Failed to determine class name"},
        bad_reply{"class_path", irv("<OBJECTPATH><CLASSPATH/></OBJECTPATH>"),
                  "Unexpected node <CLASSPATH> encountered"},
        bad_reply{"two_namespace_paths",
                  irv("<OBJECTPATH><INSTANCEPATH><NAMESPACEPATH/><NAMESPACEPATH/></INSTANCEPATH></"
                      "OBJECTPATH>"),
                  "Duplicating <NAMESPACEPATH> node encountered"},
        bad_reply{
            "two_instance_names",
            irv("<VALUE.OBJECTWITHPATH><INSTANCEPATH><INSTANCENAME CLASSNAME=\"a\"/></INSTANCEPATH>"
                "<INSTANCENAME CLASSNAME=\"b\"/></VALUE.OBJECTWITHPATH>"),
            "Duplicating <INSTANCENAME> node encountered"},
        bad_reply{"array_return",
                  rsp("<METHODRESPONSE "
                      "NAME=\"x\"><RETURNVALUE><VALUE.ARRAY/></RETURNVALUE></METHODRESPONSE>"),
                  "Tag 'VALUE.ARRAY' was encountered unexpectedly"},
        bad_reply{
            "reference_param",
            rsp("<METHODRESPONSE NAME=\"x\"><PARAMVALUE NAME=\"p\"><VALUE.REFERENCE/></PARAMVALUE>"
                "</METHODRESPONSE>"),
            "Tag 'VALUE.REFERENCE' was encountered unexpectedly"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ReplyWalk, EmptyIReturnValueHasNoInstances) {
    // Whitespace-only IRETURNVALUE succeeds with no instances and leaves the list null.
    walked w(irv(" "));
    EXPECT_EQ(w.rc, 0);
    EXPECT_EQ(w.resp.inst_count, 0);
    EXPECT_EQ(w.resp.inst_list, nullptr);
}

TEST(ReplyWalk, ValuelessResultsAreAbsentAndOtherElementsPassedOver) {
    // A RETURNVALUE without VALUE leaves returned_value null, a PARAMVALUE without VALUE is not
    // counted, and the unknown SOMETHING is skipped. Only "Other" counts, so the count is 1.
    walked w(rsp(
        "<METHODRESPONSE NAME=\"NVOpen\"><RETURNVALUE/><PARAMVALUE NAME=\"NVContext\"/>"
        "<SOMETHING/><PARAMVALUE NAME=\"Other\"><VALUE>1</VALUE></PARAMVALUE></METHODRESPONSE>"));
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(w.resp.returned_value, nullptr);
    EXPECT_EQ(w.resp.out_params_count, 1);
    EXPECT_EQ(get_named_value(w.resp.out_params_list, "NVContext"), nullptr);
}

TEST(ReplyWalk, LastParameterOfANameWins) {
    // Two parameters named Data: the lookup returns "second", the later one.
    walked w(rsp("<METHODRESPONSE NAME=\"m\"><RETURNVALUE><VALUE>0</VALUE></RETURNVALUE>"
                 "<PARAMVALUE NAME=\"Data\"><VALUE>first</VALUE></PARAMVALUE>"
                 "<PARAMVALUE NAME=\"Data\"><VALUE>second</VALUE></PARAMVALUE></METHODRESPONSE>"));
    ASSERT_EQ(w.rc, 0);
    EXPECT_STREQ(get_named_value(w.resp.out_params_list, "Data"), "second");
}

// Entity expansion must not let a small reply grow into gigabytes of text.
TEST(ReplyWalk, NestedEntitiesDoNotExplode) {
    // Entity a is 10 bytes and each of the 9 levels refers ten times to the one before. Fully
    // expanded, the last entity would be 10^10 bytes. The walk may fail, but a value it returns
    // must stay under 1 MiB.
    std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE CIM [<!ENTITY a \"aaaaaaaaaa\">";
    std::string prev = "a";
    for (int level = 0; level < 9; level++) {
        std::string name = "e" + std::to_string(level);
        doc += "<!ENTITY " + name + " \"";
        for (int i = 0; i < 10; i++)
            doc += "&" + prev + ";";
        doc += "\">";
        prev = name;
    }
    doc += "]>" + rsp("<METHODRESPONSE NAME=\"m\"><RETURNVALUE><VALUE>&" + prev +
                      ";</VALUE></RETURNVALUE></METHODRESPONSE>");
    walked w(doc);
    if (w.rc == 0) {
        EXPECT_LT(strlen(w.resp.returned_value), 1u << 20);
    }
}

// A value beyond what the parser takes without its huge-document option is a
// parse failure; one within it arrives whole.
TEST(ReplyWalk, HugeValueIsEitherWholeOrAParseFailure) {
    // Sizes of 1 MiB and 11 MiB. A successful walk must keep the whole value, and a failed one
    // must give the XML parse message. Success is required only below 10 MiB, so the 11 MiB case
    // may go either way.
    for (size_t size : {size_t{1} << 20, size_t{11} << 20}) {
        std::string value(size, 'A');
        walked w(
            rsp("<METHODRESPONSE NAME=\"NVReadAll\"><RETURNVALUE><VALUE>0</VALUE></RETURNVALUE>"
                "<PARAMVALUE NAME=\"Data\"><VALUE>" +
                value + "</VALUE></PARAMVALUE></METHODRESPONSE>"));
        if (w.rc == 0) {
            EXPECT_EQ(strlen(get_named_value(w.resp.out_params_list, "Data")), size);
        } else {
            EXPECT_EQ(w.err, report("Failed to parse CIM server response XML") +
                                 report("Failed to parse CIM response"));
        }
        if (size < (size_t{10} << 20)) {
            EXPECT_EQ(w.rc, 0);
        }
    }
}

// After clear_response, the record equals a value-initialised response_descr byte for byte, so it
// can be passed to another walk.
TEST(ResponseRecord, ClearFreesAndZeroes) {
    walked w(read_file("enum_two_instances.xml"));
    clear_response(&w.resp);
    response_descr zero{};
    EXPECT_EQ(memcmp(&w.resp, &zero, sizeof zero), 0);
}

TEST(ResponseRecord, InstanceCopyIsIndependent) {
    walked w(read_file("enum_object_with_path.xml"));
    // The copy is owned by cim_instance_ptr and must outlive the reply it came from. Its next link
    // is not carried over, and duplicating null gives null.
    cim_instance_ptr copy(xmlCimInstanceDup(w.resp.inst_list));
    ASSERT_TRUE(copy);
    clear_response(&w.resp);
    EXPECT_STREQ(reinterpret_cast<const char*>(copy->class_name), "TW_NVAPI");
    EXPECT_EQ(key_of(copy.get()), "nvapi");
    EXPECT_NE(copy->namespace_path, nullptr);
    EXPECT_EQ(copy->next, nullptr);
    EXPECT_EQ(xmlCimInstanceDup(nullptr), nullptr);
}

TEST(StrTrim, RemovesBlanksTabsAndLineEnds) {
    // str_trim returns an allocated copy released with free. All-blank input gives an empty
    // string, and null input gives null.
    char* t = str_trim(" \t\r\nab c\n\r\t ");
    EXPECT_STREQ(t, "ab c");
    free(t);
    t = str_trim(" \n ");
    EXPECT_STREQ(t, "");
    free(t);
    EXPECT_EQ(str_trim(nullptr), nullptr);
}

// --- Request documents -----------------------------------------------------------

struct built_request {
    // The request body exactly as cim_serialise_request wrote it, len bytes long.
    std::string text;

    explicit built_request(xmlDocPtr doc) {
        int len = 0;
        auto body = cim_serialise_request(doc, &len);
        text.assign(reinterpret_cast<const char*>(body.get()), static_cast<size_t>(len));
        // The constructor frees the document, so a caller must not use doc afterwards.
        xmlFreeDoc(doc);
    }
};

// Every request is expected to carry message ID 1001 and this declaration.
const std::string request_head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1001\" PROTOCOLVERSION=\"1.0\">"
    "<SIMPLEREQ>";
const std::string request_tail = "</SIMPLEREQ></MESSAGE></CIM>\n";

TEST(RequestDocument, MethodCallCarriesTheInstancePathAndParametersInOrder) {
    // The instance used is the enumeration's head, "second". Parameters appear in the order they
    // were added, and the Device value's markup characters are escaped. The whitespace inside
    // INSTANCENAME is copied from the fixture's indentation.
    walked enumeration(read_file("enum_two_instances.xml"));
    ASSERT_EQ(enumeration.rc, 0);
    xmlNodePtr call = nullptr;
    xmlDocPtr doc =
        xmlReqPrepareMethodCall(0, "tarnwick/cimv2", enumeration.resp.inst_list, "NVRead", &call);
    ASSERT_NE(doc, nullptr);
    addSimpleParamValue(call, "NVContext", "uint32", "3");
    addSimpleParamValue(call, "Length", "uint64", "4");
    addSimpleParamValue(call, "Device", "string", "a&b<c>");
    built_request req(doc);
    EXPECT_EQ(
        req.text,
        request_head +
            "<METHODCALL NAME=\"NVRead\"><LOCALINSTANCEPATH><LOCALNAMESPACEPATH>"
            "<NAMESPACE NAME=\"tarnwick\"/><NAMESPACE NAME=\"cimv2\"/></LOCALNAMESPACEPATH>"
            "<INSTANCENAME CLASSNAME=\"TW_NVAPI\">\n"
            "              <KEYBINDING NAME=\"Name\"><KEYVALUE VALUETYPE=\"string\">second"
            "</KEYVALUE></KEYBINDING>\n            </INSTANCENAME></LOCALINSTANCEPATH>"
            "<PARAMVALUE NAME=\"NVContext\" PARAMTYPE=\"uint32\"><VALUE>3</VALUE></PARAMVALUE>"
            "<PARAMVALUE NAME=\"Length\" PARAMTYPE=\"uint64\"><VALUE>4</VALUE></PARAMVALUE>"
            "<PARAMVALUE NAME=\"Device\" PARAMTYPE=\"string\"><VALUE>a&amp;b&lt;c&gt;</VALUE>"
            "</PARAMVALUE></METHODCALL>" +
            request_tail);
    EXPECT_TRUE(fake_cim::valid_against_dtd(req.text, TW_CIM_DTD));
}

// The request body is written without libxml2's serialiser where it can be;
// the bytes must be the ones libxml2 writes, whatever the instance and values.
struct request_text_case {
    // Cases list only the fields they need; ns and method fall back to the defaults below.
    const char* name;
    std::string instances; // enumeration reply the instance comes from
    std::vector<std::pair<std::string, std::string>> params;
    std::string ns = "tarnwick/cimv2";
    std::string method = "NVWriteAll";
};

class RequestText : public testing::TestWithParam<request_text_case> {};

TEST_P(RequestText, IsWhatLibxml2Writes) {
    // The same call is produced three ways and all must match byte for byte: cim_request_text from
    // the document, libxml2's serialisation, and cim_method_call_text from the plain parameter
    // list.
    const request_text_case& c = GetParam();
    walked enumeration(c.instances);
    ASSERT_EQ(enumeration.rc, 0);
    xmlNodePtr call = nullptr;
    xmlDocPtr doc = xmlReqPrepareMethodCall(0, c.ns.c_str(), enumeration.resp.inst_list,
                                            c.method.c_str(), &call);
    ASSERT_NE(doc, nullptr);
    std::vector<cim_param_value> params;
    for (const auto& [name, value] : c.params) {
        addSimpleParamValue(call, name.c_str(), "string", value.c_str());
        // The name pointer refers into c.params, which outlives this vector.
        params.push_back({name.c_str(), "string", value});
    }
    // Must come before built_request, whose constructor frees doc.
    const std::string text = cim_request_text(doc);
    built_request reference(doc);
    EXPECT_EQ(text, reference.text);
    EXPECT_EQ(
        cim_method_call_text(c.ns.c_str(), enumeration.resp.inst_list, c.method.c_str(), params),
        reference.text);
}

// An enumeration reply holding one bare INSTANCENAME of class TW_NVAPI with the given key markup
// inside.
std::string keyed_instance(const std::string& inner) {
    return rsp("<IMETHODRESPONSE NAME=\"EnumerateInstances\"><IRETURNVALUE><INSTANCENAME "
               "CLASSNAME=\"TW_NVAPI\">" +
               inner + "</INSTANCENAME></IRETURNVALUE></IMETHODRESPONSE>");
}

// The cases cover escaping in parameter values and names, keys, namespaces and method names,
// non-ASCII text, and a comment, CDATA or namespaced element in a key. They also include
// namespaces that are empty or made only of slashes. Trailing positional fields set ns and then
// method.
INSTANTIATE_TEST_SUITE_P(
    Documents, RequestText,
    testing::Values(
        request_text_case{"typical",
                          read_file("enum_two_instances.xml"),
                          {{"NVContext", "7"}, {"Data", "YWJj"}, {"FullErase", "true"}}},
        request_text_case{
            "object_with_path", read_file("enum_object_with_path.xml"), {{"Device", "eth0"}}},
        request_text_case{"no_params", read_file("enum_two_instances.xml"), {}},
        request_text_case{"empty_value", read_file("enum_two_instances.xml"), {{"Data", ""}}},
        request_text_case{
            "markup_in_values",
            read_file("enum_two_instances.xml"),
            {{"Device", "a&b<c>d\"e'f"}, {"x\"y<&>", "tab\there\r\nline"}, {"cr", "\r"}}},
        request_text_case{
            "escaped_key",
            keyed_instance("<KEYBINDING NAME=\"N&amp;&quot;&#9;&#10;&#13;\">"
                           "<KEYVALUE>&lt;a&amp;b&gt;&#13;\n\t</KEYVALUE></KEYBINDING>"),
            {}},
        request_text_case{
            "non_ascii_value", read_file("enum_two_instances.xml"), {{"Device", "eth\xc3\xa9"}}},
        request_text_case{
            "non_ascii_key",
            keyed_instance("<KEYBINDING NAME=\"n\xc3\xa9\"><KEYVALUE>\xe2\x82\xac</KEYVALUE>"
                           "</KEYBINDING>"),
            {}},
        request_text_case{
            "comment_in_key", keyed_instance("<!-- a note --><KEYBINDING NAME=\"Name\"/>"), {}},
        request_text_case{
            "cdata_in_key",
            keyed_instance("<KEYBINDING NAME=\"Name\"><KEYVALUE><![CDATA[<x>]]></KEYVALUE>"
                           "</KEYBINDING>"),
            {}},
        request_text_case{"namespaced_key",
                          keyed_instance("<k:KEYBINDING xmlns:k=\"urn:x\" k:NAME=\"Name\"/>"),
                          {}},
        request_text_case{"empty_namespace", read_file("enum_two_instances.xml"), {{"a", "b"}}, ""},
        request_text_case{"slashes_only", read_file("enum_two_instances.xml"), {}, "//"},
        request_text_case{"odd_namespace", read_file("enum_two_instances.xml"), {}, "/a&b//c\"d/"},
        request_text_case{
            "non_ascii_namespace", read_file("enum_two_instances.xml"), {}, "r\xc3\xa9seau/cimv2"},
        request_text_case{
            "markup_in_method", read_file("enum_two_instances.xml"), {}, "root", "M<&>\"x"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct namespace_case {
    const char* ns;
    const char* path;
};

class NamespaceSplit : public testing::TestWithParam<namespace_case> {};

// A null instance and a null call pointer are allowed for an intrinsic call; no IPARAMVALUE is
// added here.
TEST_P(NamespaceSplit, OneElementPerNonEmptyComponent) {
    xmlDocPtr doc =
        xmlReqPrepareMethodCall(1, GetParam().ns, nullptr, "EnumerateInstances", nullptr);
    ASSERT_NE(doc, nullptr);
    built_request req(doc);
    EXPECT_EQ(req.text, request_head +
                            "<IMETHODCALL NAME=\"EnumerateInstances\"><LOCALNAMESPACEPATH>" +
                            GetParam().path + "</LOCALNAMESPACEPATH></IMETHODCALL>" + request_tail);
}

// Slashes split the namespace and empty components are dropped, so "/tarnwick//cimv2/" gives the
// same two NAMESPACE elements as "tarnwick/cimv2".
INSTANTIATE_TEST_SUITE_P(
    Namespaces, NamespaceSplit,
    testing::Values(namespace_case{"tarnwick/cimv2",
                                   "<NAMESPACE NAME=\"tarnwick\"/><NAMESPACE NAME=\"cimv2\"/>"},
                    namespace_case{"/tarnwick//cimv2/",
                                   "<NAMESPACE NAME=\"tarnwick\"/><NAMESPACE NAME=\"cimv2\"/>"},
                    namespace_case{"root", "<NAMESPACE NAME=\"root\"/>"}));

// --- HTTP exchange -------------------------------------------------------------------

struct exchange : testing::Test {
    // Each test gets its own fake server and curl handle; curl_easy_ptr releases the handle.
    fake_cim::server server;
    curl_easy_ptr curl{curl_easy_init()};

    // Tests that need a different URL or password set it again on the handle after SetUp.
    void SetUp() override {
        curl_easy_setopt(curl.get(), CURLOPT_URL, server.url().c_str());
        curl_easy_setopt(curl.get(), CURLOPT_USERNAME, "admin");
        curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, "secret");
    }

    // Enumerates with the exchange's standard output and error captured.
    int enumerate(response_descr* resp, std::string* out, std::string* err) {
        // Flag 0 asks for full instances rather than names only.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int rc = enumerate_instances(curl.get(), "tarnwick/cimv2", "TW_NVAPI", 0, resp,
                                     console_messages(true));
        *out = testing::internal::GetCapturedStdout();
        *err = without_line_numbers(testing::internal::GetCapturedStderr());
        return rc;
    }
};

TEST_F(exchange, EnumerationSendsTheHeadersAndAValidDocument) {
    cim_response resp;
    // Called without messages, so a failure here would print nothing. The CIMObject header is
    // expected as "root/tarnwick" even though the namespace passed is "tarnwick/cimv2". The
    // request must also carry no Expect header.
    ASSERT_EQ(enumerate_instances(curl.get(), "tarnwick/cimv2", "TW_NVAPI", 0, &resp), 0);
    EXPECT_EQ(resp.inst_count, 1);
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    const fake_cim::call& c = calls[0];
    EXPECT_EQ(c.method, "EnumerateInstances");
    EXPECT_EQ(c.headers.at("Content-Type"), "application/xml; charset=\"utf-8\"");
    EXPECT_EQ(c.headers.at("CIMOperation"), "MethodCall");
    EXPECT_EQ(c.headers.at("CIMMethod"), "EnumerateInstances");
    EXPECT_EQ(c.headers.at("CIMObject"), "root/tarnwick");
    EXPECT_EQ(c.headers.count("Expect"), 0u);
    EXPECT_EQ(c.body,
              request_head +
                  "<IMETHODCALL NAME=\"EnumerateInstances\"><LOCALNAMESPACEPATH>"
                  "<NAMESPACE NAME=\"tarnwick\"/><NAMESPACE NAME=\"cimv2\"/></LOCALNAMESPACEPATH>"
                  "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"TW_NVAPI\"/></IPARAMVALUE>"
                  "</IMETHODCALL>" +
                  request_tail);
    EXPECT_TRUE(fake_cim::valid_against_dtd(c.body, TW_CIM_DTD));
}

TEST_F(exchange, NamesOnlyEnumerationIsAValidDocumentToo) {
    cim_response resp;
    // Flag 1 selects EnumerateInstanceNames, both in the document and in the CIMMethod header.
    enumerate_instances(curl.get(), "tarnwick/cimv2", "TW_NVAPI", 1, &resp);
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "EnumerateInstanceNames");
    EXPECT_EQ(calls[0].headers.at("CIMMethod"), "EnumerateInstanceNames");
    EXPECT_TRUE(fake_cim::valid_against_dtd(calls[0].body, TW_CIM_DTD));
}

// Each request reads its own reply: nothing of an earlier, longer one is left
// in front of or behind it.
TEST_F(exchange, EachRequestReadsOnlyItsOwnReply) {
    // The 24-character reply comes first, then the 4-character one. Any bytes kept from the first
    // would make the second value differ from "YWJj".
    walked enumeration(fake_cim::instances_reply({"nvapi"}));
    for (const char* data : {"YWJjZGVmZ2hpamtsbW5vcA==", "YWJj"}) {
        server.reply("NVRead", fake_cim::method_reply("NVRead", "0", {{"Data", data}}));
        xmlDocPtr doc = xmlReqPrepareMethodCall(0, "tarnwick/cimv2", enumeration.resp.inst_list,
                                                "NVRead", nullptr);
        cim_response resp;
        ASSERT_EQ(processXmlRequest(curl.get(), doc, "NVRead", &resp), 0);
        EXPECT_STREQ(get_named_value(resp.out_params_list, "Data"), data);
    }
}

TEST_F(exchange, WrongPasswordPageIsReportedAndEchoed) {
    // The fake server answers a wrong password with an HTML page, which fails as a parse error and
    // is echoed exactly, followed by a newline.
    curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, "wrong");
    cim_response resp;
    std::string out, err;
    int rc = enumerate(&resp, &out, &err);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, report("Response have wrong root element html") +
                       report("Failed to parse CIM response"));
    EXPECT_EQ(out, "<html><body><h1>401 Unauthorized</h1></body></html>\n");
}

TEST_F(exchange, TransferErrorLeavesTheRecordAlone) {
    // The server is destroyed at the end of the block, so its URL is left with nothing listening
    // and the connection is refused.
    std::string url;
    {
        fake_cim::server gone;
        url = gone.url();
    }
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    response_descr resp{};
    resp.inst_count = 42; // a record the exchange must not touch
    std::string out, err;
    int rc = enumerate(&resp, &out, &err);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(
        err,
        "File cim_client.cpp, Line N: curl_easy_perform() failed: Couldn't connect to server\n");
    EXPECT_EQ(resp.inst_count, 42);
}

// Replies that arrive whole but are not the provider's answer: any status but
// 200 fails the call, even around a well-formed CIM body. A body that does not
// parse says so as before; one that parses gets a line naming the status.
struct status_case {
    const char* name;
    int status;
    std::string body;
    std::string messages;
};

// Takes the server and handle from exchange and its case from the parameter.
class ReplyStatus : public exchange, public testing::WithParamInterface<status_case> {};

TEST_P(ReplyStatus, OnlyTwoHundredIsAnAnswer) {
    server.raw(GetParam().status, GetParam().body);
    cim_response resp;
    std::string out, err;
    EXPECT_EQ(enumerate(&resp, &out, &err), -1);
    EXPECT_EQ(err, GetParam().messages);
    EXPECT_EQ(resp.inst_count, 0);
    EXPECT_EQ(resp.inst_list, nullptr);
}

// In the first three cases the body is a valid CIM reply, so the only report names the status. In
// the last case the body is HTML, which fails the parse first.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ReplyStatus,
    testing::Values(status_case{"unauthorised_with_cim_body", 401,
                                fake_cim::instances_reply({"nvapi"}),
                                report("CIM server replied with HTTP status 401")},
                    status_case{"server_error_with_cim_body", 500,
                                fake_cim::instances_reply({"nvapi"}),
                                report("CIM server replied with HTTP status 500")},
                    status_case{"partial_content", 206, fake_cim::instances_reply({"nvapi"}),
                                report("CIM server replied with HTTP status 206")},
                    status_case{"server_error_page", 500, "<html><body>oops</body></html>",
                                report("Response have wrong root element html") +
                                    report("Failed to parse CIM response")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(exchange, CimErrorWithTwoHundredIsStillAnAnswer) {
    // A CIM error inside a 200 reply counts as an answer: rc 0, error_returned set, and nothing on
    // standard error.
    server.raw(200,
               fake_cim::error_reply("EnumerateInstances", "5", "CIM_ERR_INVALID_CLASS", true));
    cim_response resp;
    std::string out, err;
    EXPECT_EQ(enumerate(&resp, &out, &err), 0);
    EXPECT_EQ(resp.error_returned, 1);
    EXPECT_EQ(err, "");
}

// The server decides how long its reply is; the client decides how much of it
// it keeps. An endless body stops being read at the limit.
TEST_F(exchange, EndlessBodyStopsAtTheLimit) {
    // For 200 and for 500 alike, the body is cut at the limit with a single report line, and
    // nothing is echoed.
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        server.endless(status);
        cim_response resp;
        std::string out, err;
        EXPECT_EQ(enumerate(&resp, &out, &err), -1);
        EXPECT_EQ(err, report("CIM server reply is larger than 67108864 bytes"));
        EXPECT_EQ(out, "");
    }
    // What the server got out before the client hung up is bounded by the
    // limit and what the sockets buffer, not by the server's patience; so is
    // what this process ever held.
    EXPECT_LT(server.bytes_sent(), 2 * (cim_reply_limit + (size_t{16} << 20)));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in kilobytes on Linux, hence the factor 1024; the peak must stay under eight
    // times the limit.
    EXPECT_LT(static_cast<size_t>(usage.ru_maxrss) * 1024, 8 * cim_reply_limit);
}

TEST_F(exchange, BodyAnnouncedOverTheLimitIsNotRead) {
    // The length is announced as one byte over the limit, so the client refuses before reading.
    // The server gets out less than 16 MiB.
    server.endless(200, cim_reply_limit + 1);
    cim_response resp;
    std::string out, err;
    EXPECT_EQ(enumerate(&resp, &out, &err), -1);
    EXPECT_EQ(err, report("CIM server reply is larger than 67108864 bytes"));
    EXPECT_LT(server.bytes_sent(), size_t{16} << 20);
}

TEST_F(exchange, LongUnparsableBodyIsEchoedCutAndPrintable) {
    // A 14-byte prefix containing control bytes, followed by 8000 x's. The echo shows the first
    // cim_echo_limit bytes with each control byte as '?', then a note counting the bytes left out.
    std::string body = "\x1b]0;owned\x07\x1b[2J" + std::string(8000, 'x');
    server.raw(500, body);
    cim_response resp;
    std::string out, err;
    EXPECT_EQ(enumerate(&resp, &out, &err), -1);
    EXPECT_EQ(err, report("Failed to parse CIM server response XML") +
                       report("Failed to parse CIM response"));
    EXPECT_EQ(out, "?]0;owned??[2J" + std::string(cim_echo_limit - 14, 'x') + "\n(" +
                       std::to_string(body.size() - cim_echo_limit) +
                       " more bytes of the reply not shown)\n");
}

// Whatever handle a caller brings, only http and https are spoken: a redirect
// or a handle set to another scheme does not read local files.
TEST_F(exchange, OtherSchemesAreNotSpoken) {
    // The handle is pointed at a file URL directly; curl refuses it as an unsupported protocol and
    // nothing is echoed.
    curl_easy_setopt(curl.get(), CURLOPT_URL, "file:///etc/hostname");
    cim_response resp;
    std::string out, err;
    EXPECT_EQ(enumerate(&resp, &out, &err), -1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("curl_easy_perform() failed: Unsupported protocol"), std::string::npos)
        << err;
}

// --- Reply buffer ----------------------------------------------------------------------

TEST(CurlWrite, AppendsExactlyToTheRequestsBuffer) {
    // curl_write returns the bytes it took, size times nmemb: 1×3, then 5×1.
    cim_reply_body body;
    char a[] = "abc", b[] = "defgh";
    EXPECT_EQ(curl_write(a, 1, 3, &body), 3u);
    EXPECT_EQ(curl_write(b, 5, 1, &body), 5u);
    EXPECT_EQ(body.bytes, "abcdefgh");
    EXPECT_FALSE(body.over_limit);
}

TEST(CurlWrite, StopsAtTheLimitWithoutKeepingMore) {
    // With a limit of 8, exactly 8 bytes are taken. One more byte returns 0, which curl treats as
    // a write error, sets over_limit and keeps nothing beyond the limit.
    cim_reply_body body;
    body.limit = 8;
    char a[] = "abcdefghij";
    EXPECT_EQ(curl_write(a, 1, 8, &body), 8u);
    EXPECT_FALSE(body.over_limit);
    EXPECT_EQ(curl_write(a, 1, 1, &body), 0u);
    EXPECT_TRUE(body.over_limit);
    EXPECT_EQ(body.bytes, "abcdefgh");

    cim_reply_body overflow;
    // size times nmemb does not fit in size_t. The call is refused instead of wrapping around, and
    // the buffer stays empty.
    EXPECT_EQ(curl_write(a, SIZE_MAX / 2, 4, &overflow), 0u);
    EXPECT_EQ(curl_write(a, SIZE_MAX, 1, &overflow), 0u);
    EXPECT_TRUE(overflow.over_limit);
    EXPECT_EQ(overflow.bytes, "");
}

TEST(CurlWrite, WithoutABufferTheTransferFails) {
    // With no buffer to append to, nothing is taken and 0 ends the transfer.
    char a[] = "x";
    EXPECT_EQ(curl_write(a, 1, 1, nullptr), 0u);
}

// --- Echo of server text -----------------------------------------------------------------

struct printable_case {
    const char* name;
    std::string text;
    std::string shown;
    // Defaults to lines, the shape that keeps line feeds and tabs.
    cim_text_shape shape = cim_text_shape::lines;
};

class Printable : public testing::TestWithParam<printable_case> {};

TEST_P(Printable, ControlsAndBrokenBytesBecomeQuestionMarks) {
    EXPECT_EQ(cim_printable(GetParam().text, GetParam().shape), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Printable,
    testing::Values(printable_case{"plain", "CIM_ERR_FAILED: no such partition",
                                   "CIM_ERR_FAILED: no such partition"},
                    printable_case{"line_feed_and_tab_kept", "a\tb\nc", "a\tb\nc"},
                    printable_case{"escape_sequence", "\x1b[31mred\x1b[0m", "?[31mred?[0m"},
                    printable_case{"carriage_return_bell_nul",
                                   std::string("a\rb\x07"
                                               "c\0d",
                                               7),
                                   "a?b?c?d"},
                    printable_case{"delete", "a\x7f", "a?"},
                    printable_case{"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                   "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
                    printable_case{"c1_csi",
                                   "a\xc2\x9b"
                                   "2Jb",
                                   "a?2Jb"},
                    printable_case{"no_break_space_kept",
                                   "a\xc2\xa0"
                                   "b",
                                   "a\xc2\xa0"
                                   "b"},
                    printable_case{"raw_csi_byte",
                                   "a\x9b"
                                   "2J",
                                   "a?2J"},
                    printable_case{"overlong_escape", "\xc0\x9b", "??"},
                    printable_case{"surrogate", "\xed\xa0\x80", "???"},
                    printable_case{"cut_sequence", "ab\xe2\x82", "ab??"},
                    // Right-to-left override, left-to-right embedding, isolates.
                    printable_case{"bidi_controls",
                                   "a\xe2\x80\xae"
                                   "b\xe2\x80\xaa"
                                   "c\xe2\x81\xa6"
                                   "d\xe2\x81\xa9"
                                   "e",
                                   "a?b?c?d?e"},
                    // Their neighbours U+2029, U+202F and U+206A are not controls.
                    printable_case{"bidi_neighbours_kept", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa",
                                   "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa"},
                    printable_case{"one_line", "eth\n0\tx\x1b", "eth?0?x?",
                                   cim_text_shape::one_line},
                    printable_case{"one_line_plain", "eth4", "eth4", cim_text_shape::one_line}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EchoText, ShortBodyWholeLongBodyCutWithANote) {
    // An empty body echoes nothing; otherwise a newline is added. With a limit of 4, "abcdef"
    // shows "abcd" and notes the 2 bytes left out, while a body exactly at the limit gets no note.
    EXPECT_EQ(cim_echo_text(""), "");
    EXPECT_EQ(cim_echo_text("<html/>"), "<html/>\n");
    EXPECT_EQ(cim_echo_text("abcdef", 4), "abcd\n(2 more bytes of the reply not shown)\n");
    EXPECT_EQ(cim_echo_text("abcd", 4), "abcd\n");
}

// --- Session -------------------------------------------------------------------------------

TEST(Session, TextsAreKeptUpToTheirLimit) {
    // A 5000-character user and password are each cut to cim_text_max. The default settings verify
    // neither peer nor host and have a total timeout of 0.
    std::string long_text(5000, 'u');
    auto session = cim_session_open("tarnwick/cimv2", "http://127.0.0.1:1/cimom", long_text.c_str(),
                                    long_text.c_str());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->user, std::string(cim_text_max, 'u'));
    EXPECT_EQ(session->password.size(), cim_text_max);
    EXPECT_EQ(session->url, "http://127.0.0.1:1/cimom");
    EXPECT_EQ(session->ns, "tarnwick/cimv2");
    EXPECT_FALSE(session->settings.verify_peer);
    EXPECT_FALSE(session->settings.verify_host);
    EXPECT_EQ(session->settings.total_timeout_ms, 0);
}

struct scheme_case {
    const char* url;
    bool opens;
};

class SessionScheme : public testing::TestWithParam<scheme_case> {};

TEST_P(SessionScheme, OnlyHttpAndHttpsOpen) {
    // Console messages make a refusal visible on standard error. Accepted URLs must print nothing;
    // refused ones must name the refusal.
    cim_settings settings;
    settings.messages = console_messages(true);
    testing::internal::CaptureStderr();
    auto session = cim_session_open("tarnwick/cimv2", GetParam().url, "admin", "secret", settings);
    std::string err = without_line_numbers(testing::internal::GetCapturedStderr());
    EXPECT_EQ(session != nullptr, GetParam().opens);
    if (GetParam().opens)
        EXPECT_EQ(err, "");
    else
        EXPECT_NE(err.find("refused: only http and https are used"), std::string::npos) << err;
}

// Scheme names match without regard to case, so "HTTP" opens and "FILE" is refused. A bare host
// and port opens, but "dict.example.com:2628" is expected to be refused.
INSTANTIATE_TEST_SUITE_P(
    Urls, SessionScheme,
    testing::Values(scheme_case{"https://host:5989", true},
                    scheme_case{"HTTP://host:5988/cimom", true}, scheme_case{"host:5989", true},
                    scheme_case{"127.0.0.1:5988", true}, scheme_case{"file:///etc/hostname", false},
                    scheme_case{"FILE:/etc/hostname", false}, scheme_case{"ftp://host/x", false},
                    scheme_case{"gopher://host", false},
                    scheme_case{"dict.example.com:2628", false},
                    scheme_case{"ldap://host", false}));

// The session brings its own curl handle, so the fixture holds only the server.
struct session_exchange : testing::Test {
    fake_cim::server server;
};

TEST_F(session_exchange, EnumeratesInItsNamespaceOnItsOwnHandle) {
    // The namespace given with extra slashes still reaches the body as its two components.
    auto session = cim_session_open("/tarnwick//cimv2", server.url().c_str(), "admin", "secret");
    ASSERT_TRUE(session);
    cim_response resp;
    ASSERT_EQ(enumerate_instances(*session, "TW_NVAPI", 0, &resp), 0);
    EXPECT_EQ(resp.inst_count, 1);
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].body.find("<NAMESPACE NAME=\"tarnwick\"/><NAMESPACE NAME=\"cimv2\"/>"),
              std::string::npos);
}

TEST_F(session_exchange, TotalTimeoutIsASettingTwbootLeavesOff) {
    // The server waits 1.5 s before replying. A 100 ms total limit fails with curl's timeout text,
    // while a session with default settings, whose total timeout is 0, still gets the answer.
    server.delay(std::chrono::milliseconds(1500));
    cim_settings limited;
    limited.total_timeout_ms = 100;
    limited.messages = console_messages(true);
    auto session =
        cim_session_open("tarnwick/cimv2", server.url().c_str(), "admin", "secret", limited);
    ASSERT_TRUE(session);
    cim_response resp;
    testing::internal::CaptureStderr();
    EXPECT_EQ(enumerate_instances(*session, "TW_NVAPI", 0, &resp), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Timeout was reached"), std::string::npos) << err;

    auto patient = cim_session_open("tarnwick/cimv2", server.url().c_str(), "admin", "secret");
    ASSERT_TRUE(patient);
    cim_response answered;
    EXPECT_EQ(enumerate_instances(*patient, "TW_NVAPI", 0, &answered), 0);
}

} // namespace
