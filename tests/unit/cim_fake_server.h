// A scripted CIM server for transport tests: answers each extrinsic method
// with the reply a test installs, records every request it receives, and
// checks HTTP basic authentication. Replies are built with the helpers below.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>

namespace fake_cim {

// One parameter of a recorded request: the NAME attribute, the PARAMTYPE attribute (empty when the
// element has none) and the text of all its descendants joined together.
struct param {
    std::string name;
    std::string type;
    std::string value;
};

// One request as the server received it.
struct call {
    std::string method; // NAME of METHODCALL or IMETHODCALL
    // Set only when the call element is IMETHODCALL; a body that does not parse leaves it false
    // with an empty method, so such requests count as extrinsic in method_calls().
    bool intrinsic = false;
    std::vector<param> params;
    // Filled by serve() from the HTTP request; a header that arrives more than once keeps only its
    // last value, because each copy overwrites the map entry.
    std::map<std::string, std::string> headers;
    // The raw request text, kept even when it fails to parse, so the fixture's teardown can check
    // every body against the DTD.
    std::string body;

    // Returns the first parameter with this name, or nullptr when there is none; tests that
    // dereference the result rely on the parameter being present.
    const param* find(const std::string& name) const {
        for (const param& p : params)
            if (p.name == name)
                return &p;
        return nullptr;
    }
    // Names in document order with duplicates kept, so a test can check both which parameters were
    // sent and in what order.
    std::vector<std::string> param_names() const {
        std::vector<std::string> names;
        for (const param& p : params)
            names.push_back(p.name);
        return names;
    }
};

// Escapes the four characters that would break element text or a double-quoted attribute; the
// apostrophe is left as is. The reply builders pass only values and descriptions through here.
inline std::string escape(const std::string& text) {
    std::string out;
    for (char ch : text) {
        switch (ch) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += ch;
        }
    }
    return out;
}

// Standard base64 (with the usual '=' padding), for the Authorization header.
inline std::string base64(const std::string& text) {
    static const char symbols[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each pass packs up to three bytes into 24 bits and emits four symbols, with '=' for each
    // absent byte. For example, the default credentials "admin:secret" are 12 bytes, so there are
    // four full groups, 16 symbols and no padding.
    for (size_t i = 0; i < text.size(); i += 3) {
        // The cast keeps bytes of 0x80 and above from being sign-extended into the high bits.
        unsigned bits = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size())
            bits |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size())
            bits |= static_cast<unsigned char>(text[i + 2]);
        // Shifts of 18, 12, 6 and 0 take the four 6-bit slices from the top down.
        out += symbols[bits >> 18 & 63];
        out += symbols[bits >> 12 & 63];
        out += i + 1 < text.size() ? symbols[bits >> 6 & 63] : '=';
        out += i + 2 < text.size() ? symbols[bits & 63] : '=';
    }
    return out;
}

// Wraps a response element in the CIM, MESSAGE and SIMPLERSP elements. The message ID is fixed and
// is not copied from the request.
inline std::string envelope(const std::string& response) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1001\" "
           "PROTOCOLVERSION=\"1.0\">"
           "<SIMPLERSP>" +
           response + "</SIMPLERSP></MESSAGE></CIM>\n";
}

// A METHODRESPONSE with a return value and out parameters, in this order.
inline std::string method_reply(const std::string& method, const std::string& returned,
                                const std::vector<std::pair<std::string, std::string>>& out = {}) {
    // The return value is always declared uint32, but its text is whatever the test passes, such
    // as "6 " or a control character, so the client's handling of odd return texts can be
    // exercised.
    std::string body = "<METHODRESPONSE NAME=\"" + method +
                       "\">"
                       "<RETURNVALUE PARAMTYPE=\"uint32\"><VALUE>" +
                       escape(returned) + "</VALUE></RETURNVALUE>";
    // Out parameters carry no PARAMTYPE and keep the order the test gives.
    for (const auto& [name, value] : out)
        body +=
            "<PARAMVALUE NAME=\"" + name + "\"><VALUE>" + escape(value) + "</VALUE></PARAMVALUE>";
    return envelope(body + "</METHODRESPONSE>");
}

// The intrinsic flag picks IMETHODRESPONSE, which a failed EnumerateInstances needs; the
// description is escaped, while the code and method go in as given.
inline std::string error_reply(const std::string& method, const std::string& code,
                               const std::string& description, bool intrinsic = false) {
    const char* kind = intrinsic ? "IMETHODRESPONSE" : "METHODRESPONSE";
    return envelope(std::string("<") + kind + " NAME=\"" + method + "\"><ERROR CODE=\"" + code +
                    "\" DESCRIPTION=\"" + escape(description) + "\"/></" + kind + ">");
}

// The instance path an extrinsic call must target: the class is fixed, and the key is the only
// binding.
inline std::string instance_name(const std::string& key) {
    return "<INSTANCENAME CLASSNAME=\"TW_NVAPI\"><KEYBINDING NAME=\"Name\">"
           "<KEYVALUE VALUETYPE=\"string\">" +
           key + "</KEYVALUE></KEYBINDING></INSTANCENAME>";
}

// An EnumerateInstances reply with one named instance per key.
inline std::string instances_reply(const std::vector<std::string>& keys) {
    // With no keys the IRETURNVALUE is empty, which is how a test produces a lookup that finds no
    // instances.
    std::string body = "<IMETHODRESPONSE NAME=\"EnumerateInstances\"><IRETURNVALUE>";
    for (const std::string& key : keys)
        body += "<VALUE.NAMEDINSTANCE>" + instance_name(key) +
                "<INSTANCE CLASSNAME=\"TW_NVAPI\"><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>" +
                key + "</VALUE></PROPERTY></INSTANCE></VALUE.NAMEDINSTANCE>";
    return envelope(body + "</IRETURNVALUE></IMETHODRESPONSE>");
}

// Never fails: when libxml cannot parse the body, the result holds only the body. The NOERROR and
// NOWARNING options keep libxml from printing on stderr, which the tests capture and compare
// exactly; NONET stops any network fetch.
inline call parse_request(const std::string& body) {
    call c;
    c.body = body;
    xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        return c;
    // xmlGetProp hands back an allocated copy or null; it is copied into a std::string and freed,
    // and a missing attribute gives "".
    auto attr = [](xmlNodePtr n, const char* name) {
        xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
        std::string s = v ? reinterpret_cast<const char*>(v) : "";
        xmlFree(v);
        return s;
    };
    // A std::function, so the lambda can call itself. It visits siblings and then descends into
    // every element. A later call element overwrites the method, and parameters are appended in
    // document order wherever they appear.
    std::function<void(xmlNodePtr)> walk = [&](xmlNodePtr n) {
        for (; n != nullptr; n = n->next) {
            if (n->type != XML_ELEMENT_NODE)
                continue;
            std::string name = reinterpret_cast<const char*>(n->name);
            if (name == "METHODCALL" || name == "IMETHODCALL") {
                c.method = attr(n, "NAME");
                c.intrinsic = name == "IMETHODCALL";
            } else if (name == "PARAMVALUE" || name == "IPARAMVALUE") {
                // The concatenated text of all descendants. For a VALUE child this is the value's
                // text; for an element-only child such as CLASSNAME it is "", which is what the
                // lookup test checks.
                xmlChar* v = xmlNodeGetContent(n);
                c.params.push_back({attr(n, "NAME"), attr(n, "PARAMTYPE"),
                                    v ? reinterpret_cast<const char*>(v) : ""});
                xmlFree(v);
            }
            walk(n->children);
        }
    };
    // Starts from the root element, so the XML declaration and any text before the root are
    // skipped.
    walk(xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
    return c;
}

// Whether `doc_text` is valid against the CIM-XML DTD at `dtd_path`.
inline bool valid_against_dtd(const std::string& doc_text, const char* dtd_path) {
    // Both the DTD and the document are parsed on every call; if either fails to parse, the result
    // stays false without any validation.
    xmlDtdPtr dtd = xmlParseDTD(nullptr, reinterpret_cast<const xmlChar*>(dtd_path));
    xmlDocPtr doc = xmlReadMemory(doc_text.data(), static_cast<int>(doc_text.size()), nullptr,
                                  "UTF-8", XML_PARSE_NONET);
    bool valid = false;
    if (dtd != nullptr && doc != nullptr) {
        xmlValidCtxtPtr ctxt = xmlNewValidCtxt();
        // xmlValidateDtd returns 1 only for a valid document; any other result counts as invalid.
        valid = xmlValidateDtd(ctxt, doc, dtd) == 1;
        xmlFreeValidCtxt(ctxt);
    }
    xmlFreeDoc(doc);
    xmlFreeDtd(dtd);
    return valid;
}

// Each instance listens on its own loopback port and answers POSTs on httplib's threads. The
// replies, statuses and recorded calls are shared with the test thread under mutex_.
class server {
  public:
    using handler = std::function<std::string(const call&)>;

    // `user` and `password` empty: no authentication is asked for.
    explicit server(std::string user = "admin", std::string password = "secret")
        : user_(std::move(user)), password_(std::move(password)) {
        // A default provider lookup with the single key "nvapi", so operations find an instance
        // without any setup; tests replace it with reply() or status().
        on("EnumerateInstances", [](const call&) { return instances_reply({"nvapi"}); });
        // Every path is accepted; url() only chooses which one the client uses.
        http_.Post(
            ".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        // Headers and body leave in separate writes; without this each reply
        // waits for the client's delayed acknowledgement.
        http_.set_tcp_nodelay(true);
        // The OS picks a free port, which url() reports; this must happen before listening starts
        // on the thread.
        port_ = http_.bind_to_any_port("127.0.0.1");
        // The thread blocks in listen_after_bind() until stop() is called from the destructor.
        thread_ = std::thread([this] { http_.listen_after_bind(); });
        // Waits until the server accepts connections, so a request made right after construction
        // cannot race the listener.
        while (!http_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop() makes listen_after_bind() return, so the join cannot hang; destroying a server
    // therefore closes its port, which the transfer-failure test uses.
    ~server() {
        http_.stop();
        thread_.join();
    }
    // Copying is disabled because the listening thread and the request handler hold this pointer.
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Loopback address with the chosen port; the default path is "/cimom".
    std::string url(const std::string& path = "/cimom") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Installs the reply to `method` (an intrinsic or extrinsic method name).
    void on(const std::string& method, handler reply) {
        // Replaces any earlier handler for the same method. Handlers run inside serve() with
        // mutex_ held, so a handler must not call back into on(), calls() or another locking
        // member.
        std::lock_guard<std::mutex> lock(mutex_);
        handlers_[method] = std::move(reply);
    }
    // Answers `method` with a fixed text.
    void reply(const std::string& method, std::string text) {
        // The text is moved into the handler, so every later request for the method gets the same
        // body.
        on(method, [text = std::move(text)](const call&) { return text; });
    }
    // Sends the replies to `method` with this HTTP status.
    void status(const std::string& method, int code) {
        // Applies only to replies from handlers or the built-in error reply, not to raw, endless
        // or 401 answers, and stays in effect until it is overwritten; methods without an entry
        // keep httplib's default status.
        std::lock_guard<std::mutex> lock(mutex_);
        statuses_[method] = code;
    }
    // Answers every request with this raw body and HTTP status instead.
    void raw(int status, std::string body) {
        // A status of 0 turns this off. When on, it takes over from handlers and statuses, but
        // authentication and endless mode are still checked first.
        std::lock_guard<std::mutex> lock(mutex_);
        raw_status_ = status;
        raw_body_ = std::move(body);
    }

    // Answers every request with an endless body (chunked, or announced with a
    // Content-Length of `announced` bytes when that is not 0) of this status,
    // until the client stops reading. bytes_sent() tells how far it got.
    void endless(int status, size_t announced = 0) {
        // A status of 0 turns this off; while it is set it takes precedence over raw().
        std::lock_guard<std::mutex> lock(mutex_);
        endless_status_ = status;
        endless_announced_ = announced;
    }
    // Read without the lock: the counter is atomic because the server thread writes it during
    // streaming.
    size_t bytes_sent() const { return bytes_sent_; }
    // Every request waits this long before it is answered.
    void delay(std::chrono::milliseconds pause) {
        // Serve() records the request before it waits and releases the lock while sleeping, so
        // calls() already shows a delayed request and other requests are not held up.
        std::lock_guard<std::mutex> lock(mutex_);
        delay_ = pause;
    }

    // A copy taken under the lock, holding intrinsic calls and requests that failed
    // authentication, in arrival order.
    std::vector<call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Extrinsic calls only, in order.
    std::vector<call> method_calls() const {
        // Goes through calls(), so the lock is taken once and the filtering works on a copy.
        std::vector<call> out;
        for (const call& c : calls())
            if (!c.intrinsic)
                out.push_back(c);
        return out;
    }
    // Only the record is cleared; handlers, statuses and modes stay as they were.
    void clear_calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

  private:
    // The order matters: parse, record, wait, check credentials, then endless, raw and finally the
    // per-method handler. Because recording comes first, rejected and unparsable requests are
    // still listed for the tests and for DTD validation.
    void serve(const httplib::Request& req, httplib::Response& res) {
        call c = parse_request(req.body);
        for (const auto& [name, value] : req.headers)
            c.headers[name] = value;
        std::unique_lock<std::mutex> lock(mutex_);
        calls_.push_back(c);
        if (delay_.count() > 0) {
            auto pause = delay_;
            lock.unlock();
            std::this_thread::sleep_for(pause);
            lock.lock();
        }
        // An empty user turns authentication off, whatever the password is.
        if (!user_.empty() && !authorised(req)) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"cimom\"");
            // An HTML page rather than CIM-XML, which is what makes the client complain about the
            // root element in the wrong-password test.
            res.set_content("<html><body><h1>401 Unauthorized</h1></body></html>", "text/html");
            return;
        }
        if (endless_status_ != 0) {
            serve_endless(res);
            return;
        }
        if (raw_status_ != 0) {
            res.status = raw_status_;
            res.set_content(raw_body_, "application/xml");
            return;
        }
        // An unknown method gets CIM error 17 in the request's own kind of response, so a test
        // that installs no reply still receives a well-formed answer.
        auto found = handlers_.find(c.method);
        std::string body = found != handlers_.end()
                               ? found->second(c)
                               : error_reply(c.method, "17", "no such method", c.intrinsic);
        // Set only when the test asked for one; otherwise httplib's default is kept.
        if (auto code = statuses_.find(c.method); code != statuses_.end())
            res.status = code->second;
        res.set_content(body, "application/xml; charset=\"utf-8\"");
    }

    // Streams 64 KiB chunks of 'x' until the sink refuses a write, which happens once the client
    // stops reading; bytes_sent_ counts only the chunks that were accepted.
    void serve_endless(httplib::Response& res) {
        res.status = endless_status_;
        auto provide = [this](size_t, httplib::DataSink& sink) {
            // Built once and shared by every call and every request.
            static const std::string chunk(64 * 1024, 'x');
            if (!sink.write(chunk.data(), chunk.size()))
                return false;
            bytes_sent_ += chunk.size();
            return true;
        };
        // A non-zero announced length sends a Content-Length header and adapts the provider to the
        // offset-taking signature, ignoring the offset; otherwise the reply is chunked.
        if (endless_announced_ != 0)
            res.set_content_provider(endless_announced_, "application/xml",
                                     [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                         return provide(offset, sink);
                                     });
        else
            res.set_chunked_content_provider("application/xml", provide);
    }

    // An exact string comparison with "Basic " plus the encoded "user:password"; a missing header
    // counts as unauthorised, and any other scheme or spacing fails the comparison.
    bool authorised(const httplib::Request& req) const {
        auto header = req.headers.find("Authorization");
        if (header == req.headers.end())
            return false;
        return header->second == "Basic " + base64(user_ + ":" + password_);
    }

    std::string user_, password_;
    httplib::Server http_;
    // Set once in the constructor, before the listening thread starts.
    int port_ = 0;
    std::thread thread_;
    // Mutable so the const calls() can lock it; it guards every field below except bytes_sent_.
    mutable std::mutex mutex_;
    std::map<std::string, handler> handlers_;
    std::map<std::string, int> statuses_;
    std::vector<call> calls_;
    // 0 means raw mode is off.
    int raw_status_ = 0;
    std::string raw_body_;
    // 0 means endless mode is off; endless_announced_ 0 selects a chunked body.
    int endless_status_ = 0;
    size_t endless_announced_ = 0;
    std::atomic<size_t> bytes_sent_{0};
    // 0 means requests are answered without waiting.
    std::chrono::milliseconds delay_{0};
};

} // namespace fake_cim
