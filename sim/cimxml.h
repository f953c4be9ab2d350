// CIM-XML documents of CIM operations over HTTP: reading a request, writing the replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twsim {

// CIM status codes used in ERROR replies.
enum cim_status : int {
    CIM_ERR_FAILED = 1,
    CIM_ERR_INVALID_NAMESPACE = 3,
    CIM_ERR_INVALID_PARAMETER = 4,
    CIM_ERR_INVALID_CLASS = 5,
    CIM_ERR_NOT_FOUND = 6,
    CIM_ERR_NOT_SUPPORTED = 7,
    CIM_ERR_METHOD_NOT_FOUND = 17,
};

// One PARAMVALUE or IPARAMVALUE. `value` is the text of its VALUE (or the NAME of its
// CLASSNAME); nothing for a null value or content other than those two.
struct cim_param {
    std::string name;
    std::optional<std::string> type;
    std::optional<std::string> value;
};

using key_binding = std::pair<std::string, std::string>;

struct cim_request {
    std::string message_id;
    std::string protocol_version;
    bool intrinsic = false;
    std::string method;
    std::vector<std::string> namespace_parts; // NAMESPACE components in order
    // Target of an extrinsic call: the class of its instance or class path, and the instance
    // path's key bindings (none for a class path).
    std::string class_name;
    std::vector<key_binding> keys;
    std::vector<cim_param> params;
};

enum class request_problem { none, not_xml, not_valid, multiple_requests };

struct parsed_request {
    request_problem problem = request_problem::none;
    std::string detail; // what was wrong, for the log and the reply
    cim_request request;
};

parsed_request parse_cim_request(std::string_view body);

// Namespace components joined with '/'.
std::string namespace_text(const std::vector<std::string>& parts);

struct out_param {
    std::string name;
    std::string type;
    std::string value;
};

struct cim_property {
    std::string name;
    std::string type;
    std::string value;
};

struct cim_instance {
    std::string class_name;
    std::vector<key_binding> keys; // string-valued key bindings
    std::vector<cim_property> properties;
};

struct cim_method_parameter {
    std::string name;
    std::string type;
    bool in = false;
    bool out = false;
};

struct cim_method_decl {
    std::string name;
    std::string return_type;
    std::vector<cim_method_parameter> parameters;
};

struct cim_class_decl {
    std::string name;
    std::vector<cim_property> properties; // `value` unused; the first one is the key
    std::vector<cim_method_decl> methods;
};

// Replies; each is a whole document with its XML declaration.
std::string method_response_xml(const std::string& message_id, const std::string& method,
                                const std::string& return_value, const std::vector<out_param>& out);
std::string error_response_xml(const std::string& message_id, const std::string& method,
                               bool intrinsic, int code, const std::string& description);
std::string instances_response_xml(const std::string& message_id, const std::string& method,
                                   bool names_only, const std::vector<cim_instance>& instances);
std::string class_response_xml(const std::string& message_id, const cim_class_decl& decl);

} // namespace twsim
