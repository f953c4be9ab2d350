// twsim's command line.
#include <gtest/gtest.h>

#include "options.h"

namespace {

using namespace twsim;

// A listen address needs both a host and a port; an IPv6 host goes in brackets, which are dropped
// from the result. Refused: bare "::1:80", a missing host or port, a port outside 0 to 65535, and
// a port with a non-digit.
TEST(SimOptions, ListenAddresses) {
    struct listen_case {
        const char* text;
        bool ok;
        const char* address;
        int port;
    };
    const listen_case cases[] = {
        {"127.0.0.1:0", true, "127.0.0.1", 0},
        {"[::1]:5989", true, "::1", 5989},
        {"localhost:65535", true, "localhost", 65535},
        {"127.0.0.1", false, "", 0},
        {"::1:80", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {":80", false, "", 0},
        {"127.0.0.1:8o", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string address;
        // port starts at -1, so a success that left it unset would show.
        int port = -1;
        EXPECT_EQ(parse_listen_address(c.text, address, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(SimOptions, DefaultsAndChoices) {
    std::string error;
    auto o = parse_options({}, error);
    ASSERT_TRUE(o) << error;
    // TLS is on by default with port 5989; --http turns it off and moves the default port to 5988.
    EXPECT_TRUE(o->server.tls);
    EXPECT_EQ(o->server.port, 5989);
    EXPECT_EQ(o->preset, "default");
    EXPECT_EQ(o->server.user, "admin");
    EXPECT_GE(o->server.max_clients, 64u) << "a lab of clients at once";
    EXPECT_EQ(o->server.idle_timeout_s, 5u);

    // A value may follow as the next argument or after "=".
    o = parse_options({"--max-clients", "200", "--idle-timeout=1"}, error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->server.max_clients, 200u);
    EXPECT_EQ(o->server.idle_timeout_s, 1u);

    o = parse_options({"--http", "--preset=cedar", "--state", "/tmp/s", "--reset-state", "--user",
                       "u", "--password=p", "--log", "l.jsonl", "--faults", "f.json"},
                      error);
    ASSERT_TRUE(o) << error;
    EXPECT_FALSE(o->server.tls);
    EXPECT_EQ(o->server.port, 5988);
    EXPECT_EQ(o->preset, "cedar");
    EXPECT_EQ(o->state_dir, "/tmp/s");
    EXPECT_TRUE(o->reset_state);
    EXPECT_EQ(o->server.password, "p");
    EXPECT_EQ(o->faults_file, "f.json");

    // --cert-out is accepted with the default TLS, but the usage cases below refuse it with
    // --http.
    o = parse_options({"--cert-out", "served.pem"}, error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->cert_out, "served.pem");
}

TEST(SimOptions, ActionsThatPrintAndExit) {
    // "--vers" is accepted as a shortened --version, and -V wins even after other options.
    const std::pair<std::vector<std::string>, options::action> cases[] = {
        {{"-V"}, options::action::version},     {{"--version"}, options::action::version},
        {{"--vers"}, options::action::version}, {{"--http", "-V"}, options::action::version},
        {{"--help"}, options::action::help},    {{"--list-presets"}, options::action::list_presets},
    };
    for (const auto& [args, what] : cases) {
        std::string error;
        const auto o = parse_options(args, error);
        ASSERT_TRUE(o) << args.back() << ": " << error;
        EXPECT_EQ(o->what, what) << args.back();
    }
}

TEST(SimOptions, UsageErrors) {
    // Refused: options missing their value, unknown options, --http with --https, --host with
    // --preset, and --reset-state, --cert or --key on their own. Also refused: a listen value
    // without host, values given to flags, lower-case -v, a bare argument, 0 or 4097 clients, idle
    // timeouts of 0 or 3601, and counts that are not plain digits.
    const std::vector<std::vector<std::string>> bad = {
        {"--preset"},
        {"--colour", "red"},
        {"--http", "--https"},
        {"--host", "h.json", "--preset", "cedar"},
        {"--reset-state"},
        {"--cert", "c.pem"},
        {"--key", "k.pem"},
        {"--listen", "5989"},
        {"--http=yes"},
        {"-V=1"},
        {"-v"},
        {"extra"},
        {"--max-clients", "0"},
        {"--max-clients", "4097"},
        {"--max-clients", "8x"},
        {"--max-clients", "-1"},
        {"--max-clients"},
        {"--idle-timeout", "0"},
        {"--idle-timeout", "3601"},
        {"--idle-timeout="},
        {"--cert-out"},
        {"--http", "--cert-out", "c.pem"},
    };
    for (const auto& args : bad) {
        std::string error;
        EXPECT_FALSE(parse_options(args, error)) << args.front();
        EXPECT_FALSE(error.empty()) << args.front();
    }
}

} // namespace
