// The CIM-XML client: request documents, the HTTP exchange and the reply walk.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "unit/cim_fake_server.h"
#include "utils/cim_client.h"
#include "utils/curl_aux.h"

namespace {

std::string read_file(const std::string &name) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/tests/data/cim/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << name;
  return text.str();
}

// Report lines carry the reporting line number, which is not what is tested.
std::string without_line_numbers(const std::string &text) {
  return std::regex_replace(text, std::regex("Line [0-9]+:"), "Line N:");
}

struct walked {
  cim_response resp;
  int rc = 0;
  std::string err;
  std::string out;

  explicit walked(const std::string &body) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    rc = cim_parse_response(body.data(), static_cast<int>(body.size()), &resp);
    out = testing::internal::GetCapturedStdout();
    err = without_line_numbers(testing::internal::GetCapturedStderr());
  }
};

std::string report(const std::string &text) { return "File cim_client.cpp, Line N: " + text + "\n"; }

std::string key_of(const xmlCimInstance *inst) {
  xmlChar *text = xmlNodeGetContent(inst->instance_name);
  std::string key = reinterpret_cast<const char *>(text);
  xmlFree(text);
  return std::regex_replace(key, std::regex("\\s+"), "");
}

// --- Reply walk ------------------------------------------------------------------

TEST(ReplyWalk, MethodResponseReadsReturnValueAndParametersInReverseOrder) {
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
  walked w(read_file("method_error.xml"));
  ASSERT_EQ(w.rc, 0);
  EXPECT_EQ(w.resp.error_returned, 1);
  EXPECT_STREQ(w.resp.err_code, "6");
  EXPECT_STREQ(w.resp.err_descr, "CIM_ERR_NOT_FOUND: no such partition");
  EXPECT_EQ(w.resp.returned_value, nullptr);
  EXPECT_EQ(w.err, "");
}

TEST(ReplyWalk, InstancesAreListedLastFirst) {
  walked w(read_file("enum_two_instances.xml"));
  ASSERT_EQ(w.rc, 0);
  EXPECT_EQ(w.resp.imethod_called, 1);
  ASSERT_EQ(w.resp.inst_count, 2);
  EXPECT_EQ(key_of(w.resp.inst_list), "second");
  EXPECT_EQ(key_of(w.resp.inst_list->next), "first");
  EXPECT_STREQ(reinterpret_cast<const char *>(w.resp.inst_list->class_name), "TW_NVAPI");
  EXPECT_NE(w.resp.inst_list->instance, nullptr);
  EXPECT_EQ(w.resp.inst_list->namespace_path, nullptr);
}

TEST(ReplyWalk, ObjectWithPathKeepsItsNamespacePath) {
  walked w(read_file("enum_object_with_path.xml"));
  ASSERT_EQ(w.rc, 0);
  ASSERT_EQ(w.resp.inst_count, 1);
  EXPECT_NE(w.resp.inst_list->namespace_path, nullptr);
  EXPECT_EQ(key_of(w.resp.inst_list), "nvapi");
}

TEST(ReplyWalk, HtmlPageFailsAndIsEchoedToStandardOutput) {
  std::string page = read_file("html_401.html");
  walked w(page);
  EXPECT_EQ(w.rc, -1);
  EXPECT_EQ(w.err, report("Response have wrong root element html") + report("Failed to parse CIM response"));
  EXPECT_EQ(w.out, page + "\n");
}

TEST(ReplyWalk, InstancesReadBeforeAFailureStayForTheCaller) {
  walked w(read_file("enum_duplicate_instance.xml"));
  EXPECT_EQ(w.rc, -1);
  EXPECT_EQ(w.err, report("Duplicating <INSTANCE> node encountered") +
                       report("Failed to parse CIM response"));
  EXPECT_EQ(w.resp.inst_count, 1);
}

struct bad_reply {
  const char *name;
  std::string body;
  std::string message;
};

std::string rsp(const std::string &inner) {
  return "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\">"
         "<SIMPLERSP>" + inner + "</SIMPLERSP></MESSAGE></CIM>";
}
std::string irv(const std::string &inner) {
  return rsp("<IMETHODRESPONSE NAME=\"EnumerateInstances\"><IRETURNVALUE>" + inner +
             "</IRETURNVALUE></IMETHODRESPONSE>");
}

class MalformedReply : public testing::TestWithParam<bad_reply> {};

TEST_P(MalformedReply, FailsWithItsMessage) {
  walked w(GetParam().body);
  EXPECT_EQ(w.rc, -1);
  EXPECT_EQ(w.err, report(GetParam().message) + report("Failed to parse CIM response"));
  EXPECT_EQ(w.out, GetParam().body.empty() ? "" : GetParam().body + "\n");
}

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
        bad_reply{"no_instance_name", irv("<VALUE.NAMEDINSTANCE><INSTANCE CLASSNAME=\"x\"/></VALUE.NAMEDINSTANCE>"),
                  "<INSTANCENAME> was not found"},
        bad_reply{"no_class_name", irv("<INSTANCENAME/>"), "Failed to determine class name"},
        bad_reply{"class_path", irv("<OBJECTPATH><CLASSPATH/></OBJECTPATH>"),
                  "Unexpected node <CLASSPATH> encountered"},
        bad_reply{"two_namespace_paths",
                  irv("<OBJECTPATH><INSTANCEPATH><NAMESPACEPATH/><NAMESPACEPATH/></INSTANCEPATH></OBJECTPATH>"),
                  "Duplicating <NAMESPACEPATH> node encountered"},
        bad_reply{"two_instance_names",
                  irv("<VALUE.OBJECTWITHPATH><INSTANCEPATH><INSTANCENAME CLASSNAME=\"a\"/></INSTANCEPATH>"
                      "<INSTANCENAME CLASSNAME=\"b\"/></VALUE.OBJECTWITHPATH>"),
                  "Duplicating <INSTANCENAME> node encountered"},
        bad_reply{"array_return",
                  rsp("<METHODRESPONSE NAME=\"x\"><RETURNVALUE><VALUE.ARRAY/></RETURNVALUE></METHODRESPONSE>"),
                  "Tag 'VALUE.ARRAY' was encountered unexpectedly"},
        bad_reply{"reference_param",
                  rsp("<METHODRESPONSE NAME=\"x\"><PARAMVALUE NAME=\"p\"><VALUE.REFERENCE/></PARAMVALUE>"
                      "</METHODRESPONSE>"),
                  "Tag 'VALUE.REFERENCE' was encountered unexpectedly"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(ReplyWalk, EmptyIReturnValueHasNoInstances) {
  walked w(irv(" "));
  EXPECT_EQ(w.rc, 0);
  EXPECT_EQ(w.resp.inst_count, 0);
  EXPECT_EQ(w.resp.inst_list, nullptr);
}

TEST(ReplyWalk, ValuelessResultsAreAbsentAndOtherElementsPassedOver) {
  walked w(rsp("<METHODRESPONSE NAME=\"NVOpen\"><RETURNVALUE/><PARAMVALUE NAME=\"NVContext\"/>"
               "<SOMETHING/><PARAMVALUE NAME=\"Other\"><VALUE>1</VALUE></PARAMVALUE></METHODRESPONSE>"));
  ASSERT_EQ(w.rc, 0);
  EXPECT_EQ(w.resp.returned_value, nullptr);
  EXPECT_EQ(w.resp.out_params_count, 1);
  EXPECT_EQ(get_named_value(w.resp.out_params_list, "NVContext"), nullptr);
}

TEST(ReplyWalk, LastParameterOfANameWins) {
  walked w(rsp("<METHODRESPONSE NAME=\"m\"><RETURNVALUE><VALUE>0</VALUE></RETURNVALUE>"
               "<PARAMVALUE NAME=\"Data\"><VALUE>first</VALUE></PARAMVALUE>"
               "<PARAMVALUE NAME=\"Data\"><VALUE>second</VALUE></PARAMVALUE></METHODRESPONSE>"));
  ASSERT_EQ(w.rc, 0);
  EXPECT_STREQ(get_named_value(w.resp.out_params_list, "Data"), "second");
}

// Entity expansion must not let a small reply grow into gigabytes of text.
TEST(ReplyWalk, NestedEntitiesDoNotExplode) {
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
  for (size_t size : {size_t{1} << 20, size_t{11} << 20}) {
    std::string value(size, 'A');
    walked w(rsp("<METHODRESPONSE NAME=\"NVReadAll\"><RETURNVALUE><VALUE>0</VALUE></RETURNVALUE>"
                 "<PARAMVALUE NAME=\"Data\"><VALUE>" + value + "</VALUE></PARAMVALUE></METHODRESPONSE>"));
    if (w.rc == 0) {
      EXPECT_EQ(strlen(get_named_value(w.resp.out_params_list, "Data")), size);
    } else {
      EXPECT_EQ(w.err, report("Failed to parse CIM server response XML") + report("Failed to parse CIM response"));
    }
    if (size < (size_t{10} << 20)) {
      EXPECT_EQ(w.rc, 0);
    }
  }
}

TEST(ResponseRecord, ClearFreesAndZeroes) {
  walked w(read_file("enum_two_instances.xml"));
  clear_response(&w.resp);
  response_descr zero{};
  EXPECT_EQ(memcmp(&w.resp, &zero, sizeof zero), 0);
}

TEST(ResponseRecord, InstanceCopyIsIndependent) {
  walked w(read_file("enum_object_with_path.xml"));
  cim_instance_ptr copy(xmlCimInstanceDup(w.resp.inst_list));
  ASSERT_TRUE(copy);
  clear_response(&w.resp);
  EXPECT_STREQ(reinterpret_cast<const char *>(copy->class_name), "TW_NVAPI");
  EXPECT_EQ(key_of(copy.get()), "nvapi");
  EXPECT_NE(copy->namespace_path, nullptr);
  EXPECT_EQ(copy->next, nullptr);
  EXPECT_EQ(xmlCimInstanceDup(nullptr), nullptr);
}

TEST(StrTrim, RemovesBlanksTabsAndLineEnds) {
  char *t = str_trim(" \t\r\nab c\n\r\t ");
  EXPECT_STREQ(t, "ab c");
  free(t);
  t = str_trim(" \n ");
  EXPECT_STREQ(t, "");
  free(t);
  EXPECT_EQ(str_trim(nullptr), nullptr);
}

// --- Request documents -----------------------------------------------------------

struct built_request {
  std::string text;

  explicit built_request(xmlDocPtr doc) {
    int len = 0;
    auto body = cim_serialise_request(doc, &len);
    text.assign(reinterpret_cast<const char *>(body.get()), static_cast<size_t>(len));
    xmlFreeDoc(doc);
  }
};

const std::string request_head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1001\" PROTOCOLVERSION=\"1.0\">"
    "<SIMPLEREQ>";
const std::string request_tail = "</SIMPLEREQ></MESSAGE></CIM>\n";

TEST(RequestDocument, MethodCallCarriesTheInstancePathAndParametersInOrder) {
  walked enumeration(read_file("enum_two_instances.xml"));
  ASSERT_EQ(enumeration.rc, 0);
  xmlNodePtr call = nullptr;
  xmlDocPtr doc = xmlReqPrepareMethodCall(0, "tarnwick/cimv2", enumeration.resp.inst_list,
                                          "NVRead", &call);
  ASSERT_NE(doc, nullptr);
  addSimpleParamValue(call, "NVContext", "uint32", "3");
  addSimpleParamValue(call, "Length", "uint64", "4");
  addSimpleParamValue(call, "Device", "string", "a&b<c>");
  built_request req(doc);
  EXPECT_EQ(req.text,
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

struct namespace_case {
  const char *ns;
  const char *path;
};

class NamespaceSplit : public testing::TestWithParam<namespace_case> {};

TEST_P(NamespaceSplit, OneElementPerNonEmptyComponent) {
  xmlDocPtr doc = xmlReqPrepareMethodCall(1, GetParam().ns, nullptr, "EnumerateInstances", nullptr);
  ASSERT_NE(doc, nullptr);
  built_request req(doc);
  EXPECT_EQ(req.text, request_head + "<IMETHODCALL NAME=\"EnumerateInstances\"><LOCALNAMESPACEPATH>" +
                          GetParam().path + "</LOCALNAMESPACEPATH></IMETHODCALL>" + request_tail);
}

INSTANTIATE_TEST_SUITE_P(
    Namespaces, NamespaceSplit,
    testing::Values(
        namespace_case{"tarnwick/cimv2", "<NAMESPACE NAME=\"tarnwick\"/><NAMESPACE NAME=\"cimv2\"/>"},
        namespace_case{"/tarnwick//cimv2/", "<NAMESPACE NAME=\"tarnwick\"/><NAMESPACE NAME=\"cimv2\"/>"},
        namespace_case{"root", "<NAMESPACE NAME=\"root\"/>"}));

// --- HTTP exchange -------------------------------------------------------------------

struct exchange : testing::Test {
  fake_cim::server server;
  curl_easy_ptr curl{curl_easy_init()};

  void SetUp() override {
    curl_easy_setopt(curl.get(), CURLOPT_URL, server.url().c_str());
    curl_easy_setopt(curl.get(), CURLOPT_USERNAME, "admin");
    curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, "secret");
  }
  void TearDown() override { curl_data_free(); }

  // Enumerates with the exchange's standard output and error captured.
  int enumerate(response_descr *resp, std::string *out, std::string *err) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int rc = enumerate_instances(curl.get(), "tarnwick/cimv2", "TW_NVAPI", 0, resp);
    *out = testing::internal::GetCapturedStdout();
    *err = without_line_numbers(testing::internal::GetCapturedStderr());
    return rc;
  }
};

TEST_F(exchange, EnumerationSendsTheHeadersAndAValidDocument) {
  cim_response resp;
  ASSERT_EQ(enumerate_instances(curl.get(), "tarnwick/cimv2", "TW_NVAPI", 0, &resp), 0);
  EXPECT_EQ(resp.inst_count, 1);
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  const fake_cim::call &c = calls[0];
  EXPECT_EQ(c.method, "EnumerateInstances");
  EXPECT_EQ(c.headers.at("Content-Type"), "application/xml; charset=\"utf-8\"");
  EXPECT_EQ(c.headers.at("CIMOperation"), "MethodCall");
  EXPECT_EQ(c.headers.at("CIMMethod"), "EnumerateInstances");
  EXPECT_EQ(c.headers.at("CIMObject"), "root/tarnwick");
  EXPECT_EQ(c.headers.count("Expect"), 0u);
  EXPECT_EQ(c.body, request_head +
                        "<IMETHODCALL NAME=\"EnumerateInstances\"><LOCALNAMESPACEPATH>"
                        "<NAMESPACE NAME=\"tarnwick\"/><NAMESPACE NAME=\"cimv2\"/></LOCALNAMESPACEPATH>"
                        "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"TW_NVAPI\"/></IPARAMVALUE>"
                        "</IMETHODCALL>" + request_tail);
  EXPECT_TRUE(fake_cim::valid_against_dtd(c.body, TW_CIM_DTD));
}

TEST_F(exchange, NamesOnlyEnumerationIsAValidDocumentToo) {
  cim_response resp;
  enumerate_instances(curl.get(), "tarnwick/cimv2", "TW_NVAPI", 1, &resp);
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "EnumerateInstanceNames");
  EXPECT_EQ(calls[0].headers.at("CIMMethod"), "EnumerateInstanceNames");
  EXPECT_TRUE(fake_cim::valid_against_dtd(calls[0].body, TW_CIM_DTD));
}

TEST_F(exchange, BodyKeepsExactlyTheReceivedBytes) {
  std::string reply = fake_cim::method_reply("NVRead", "0", {{"Data", "YWJj"}});
  server.reply("NVRead", reply);
  walked enumeration(fake_cim::instances_reply({"nvapi"}));
  xmlNodePtr call = nullptr;
  xmlDocPtr doc = xmlReqPrepareMethodCall(0, "tarnwick/cimv2", enumeration.resp.inst_list, "NVRead", &call);
  cim_response resp;
  ASSERT_EQ(processXmlRequest(curl.get(), doc, "NVRead", &resp), 0);
  EXPECT_EQ(std::string(curl_data, static_cast<size_t>(curl_data_len)), reply);
  EXPECT_STREQ(get_named_value(resp.out_params_list, "Data"), "YWJj");
}

TEST_F(exchange, WrongPasswordPageIsReportedAndEchoed) {
  curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, "wrong");
  cim_response resp;
  std::string out, err;
  int rc = enumerate(&resp, &out, &err);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, report("Response have wrong root element html") + report("Failed to parse CIM response"));
  EXPECT_EQ(out, "<html><body><h1>401 Unauthorized</h1></body></html>\n");
}

TEST_F(exchange, TransferErrorLeavesTheRecordAlone) {
  std::string url;
  {
    fake_cim::server gone;
    url = gone.url();
  }
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  response_descr resp{};
  resp.inst_count = 42;  // a record the exchange must not touch
  std::string out, err;
  int rc = enumerate(&resp, &out, &err);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, "File cim_client.cpp, Line N: curl_easy_perform() failed: Couldn't connect to server\n");
  EXPECT_EQ(resp.inst_count, 42);
}

TEST_F(exchange, HugeBodyFailsWithoutHarm) {
  std::string huge(4 << 20, 'x');
  server.raw(500, huge);
  cim_response resp;
  std::string out, err;
  int rc = enumerate(&resp, &out, &err);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, report("Failed to parse CIM server response XML") + report("Failed to parse CIM response"));
  EXPECT_EQ(out.size(), huge.size() + 1);
}

// --- Reply accumulator -----------------------------------------------------------------

TEST(CurlWrite, AppendsExactlyAndCounts) {
  curl_data_free();
  char a[] = "abc", b[] = "defgh";
  EXPECT_EQ(curl_write(a, 1, 3, nullptr), 3u);
  EXPECT_EQ(curl_write(b, 5, 1, nullptr), 5u);
  EXPECT_EQ(curl_data_len, 8);
  EXPECT_EQ(std::string(curl_data, 8), "abcdefgh");
  curl_data_free();
  EXPECT_EQ(curl_data, nullptr);
  EXPECT_EQ(curl_data_len, 0);
}

TEST(CurlWrite, RefusesALengthThatWouldOverflow) {
  curl_data_free();
  char a[] = "x";
  testing::internal::CaptureStderr();
  EXPECT_EQ(curl_write(a, SIZE_MAX / 2, 4, nullptr), 0u);
  EXPECT_EQ(curl_write(a, 1u << 31, 1, nullptr), 0u);
  std::string err = without_line_numbers(testing::internal::GetCapturedStderr());
  EXPECT_EQ(err, "File curl_aux.cpp, Line N: curl_write(): out of memory\n"
                 "File curl_aux.cpp, Line N: curl_write(): out of memory\n");
  EXPECT_EQ(curl_data_len, 0);
}

} // namespace
