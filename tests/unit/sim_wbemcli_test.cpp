// An independent CIM client, Debian's wbemcli, talks to twsim over HTTP and HTTPS.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

#include "data_text.h"
#include "support/twsim_runner.h"

namespace {

using twtest::twsim_config;
using twtest::twsim_process;

// wbemcli cannot name a port above 32767, so the server listens below that.
std::unique_ptr<twsim_process> start_below_32768(bool https) {
    // Seeding from the process id gives each test process its own port sequence, and the extra 1
    // for HTTPS gives the two parameter runs of one process different sequences.
    std::mt19937 random(static_cast<unsigned>(::getpid()) * 7919u + (https ? 1 : 0));
    std::string last_error;
    // Up to 20 ports are tried. A runtime_error from the twsim_process constructor moves on to the
    // next port, and after the twentieth failure the last message is carried in a new error.
    for (int attempt = 0; attempt < 20; ++attempt) {
        twsim_config config;
        config.https = https;
        // random() % 12000 gives 0 to 11999, so ports run from 20000 to 31999: a draw of 25000
        // gives 20000 + 1000 = 21000.
        config.listen = "127.0.0.1:" + std::to_string(20000 + random() % 12000);
        try {
            return std::make_unique<twsim_process>(std::move(config));
        } catch (const std::runtime_error& e) {
            last_error = e.what();
        }
    }
    throw std::runtime_error("no free port below 32768: " + last_error);
}

std::string run(const std::string& command) {
    std::string output;
    // stderr is merged into stdout so wbemcli's error messages land in the returned text, which
    // every assertion prints on failure. The pclose deleter closes the pipe and waits for the
    // shell. A failed popen yields an empty string.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
    if (!pipe)
        return output;
    std::array<char, 4096> chunk;
    // Reads 4096-byte chunks until fread returns 0, which happens at end of output or on a read
    // error.
    while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe.get()))
        output.append(chunk.data(), n);
    return output;
}

bool have_wbemcli() {
    // Asks the shell whether wbemcli resolves on PATH, so the test skips instead of failing where
    // the client is absent.
    return std::system("command -v wbemcli >/dev/null 2>&1") == 0;
}

// The value wbemcli prints after "NAME (TYPE): ".
std::string printed_value(const std::string& output, const std::string& name) {
    // Only the first "NAME (" is used. Its value runs from just after the next "): " to the next
    // comma or newline, or to the end of the output if neither follows: "Devices (string): abc,\n"
    // gives "abc". An absent name gives an empty string.
    const size_t at = output.find(name + " (");
    if (at == std::string::npos)
        return {};
    const size_t begin = output.find("): ", at) + 3;
    return output.substr(begin, output.find_first_of(",\n", begin) - begin);
}

class SimWbemcli : public ::testing::TestWithParam<bool> {};

TEST_P(SimWbemcli, EnumeratesAndCallsMethods) {
    if (!have_wbemcli())
        GTEST_SKIP() << "wbemcli is not installed (scripts/install-deps.sh installs it)";
    const bool https = GetParam();
    auto sim = start_below_32768(https);
    const std::string port = sim->url().substr(sim->url().rfind(':') + 1, 5);
    const std::string base = std::string("wbemcli ") + (https ? "-noverify " : "") + "-nl ";
    const std::string target = std::string(https ? "https" : "http") +
                               "://admin:twsim@localhost:" + port.substr(0, port.find('/')) +
                               "/tarnwick/cimv2:TW_NVAPI";
    // Selects the instance whose key Name is "twsim", single-quoted so the shell passes the double
    // quotes through to wbemcli.
    const std::string instance = "'" + target + ".Name=\"twsim\"'";

    const std::string instances = run(base + "ei '" + target + "'");
    EXPECT_NE(instances.find("-AdapterCount=3"), std::string::npos) << instances;
    EXPECT_NE(instances.find("-PortCount=7"), std::string::npos) << instances;

    const std::string devices = run(base + "cm " + instance + " GetTWUDevices");
    // The Devices output is data_text encoded; a failed decode stops the test with the raw wbemcli
    // output.
    const auto list = twsim::decode_data_text(printed_value(devices, "Devices"));
    ASSERT_TRUE(list) << devices;
    const std::string text(list->begin(), list->end());
    // rfind with start 0 is a prefix test: the list starts with the count 7, then the first
    // device, eth0.
    EXPECT_EQ(text.rfind("7\nnetif_name:eth0\n", 0), 0u) << text;
    EXPECT_NE(text.find("netif_name:eth6\nmac_addr:02-1D-5A-0B-00-38\nserial_number:\n"),
              std::string::npos)
        << text;

    const std::string opened =
        run(base + "cm " + instance + " NVOpen.Device=eth4,Type=1,Subtype=0");
    const std::string handle = printed_value(opened, "NVContext");
    ASSERT_FALSE(handle.empty()) << opened;
    const std::string size = run(base + "cm " + instance + " NVPartSize.NVContext=" + handle);
    EXPECT_EQ(printed_value(size, "PartSize"), "65536") << size;
    // "NVPartSize: 0" is the method's own return value, checked separately from the PartSize
    // output.
    EXPECT_NE(size.find("NVPartSize: 0"), std::string::npos) << size;

    const std::string missing =
        run(base + "cm " + instance + " NVOpen.Device=eth9,Type=1,Subtype=0");
    // eth9 is not among the seven devices eth0 to eth6, so NVOpen returns 6.
    EXPECT_NE(missing.find("NVOpen: 6"), std::string::npos) << missing;
    // The failing call still reached the server, so twsim counts both NVOpen calls.
    EXPECT_EQ(sim->count("NVOpen"), 2u);
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, SimWbemcli, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "https" : "http"; });

} // namespace
