// The enumerated port list of the run and the lookups by interface name and
// MAC address. The list is process-wide, so these tests share one server; the
// first one declared must run before any other in its process (as it does in
// declaration order, and alone) to see the list before it exists.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "current_objects.h"
#include "device_shared.h"
#include "nvapi/cim_nv.h"
#include "unit/cim_fake_server.h"

namespace {

// Three records in the count-then-NEXT text form. The first and third ports share the name eth0,
// so exact-name lookup must take the first. The second name is 15 characters, which fills a
// 16-byte name buffer with its terminator.
const std::string device_list =
    "3\n"
    "netif_name:eth0\nmac_addr:02-00-5E-10-20-3A\nmaster_port:0\nNEXT\n"
    "netif_name:a-name-of-15-ch\nmac_addr:02-00-5E-10-20-3B\nmaster_port:0\nNEXT\n"
    "netif_name:eth0\nmac_addr:02-00-5E-10-20-3C\nmaster_port:2\nNEXT\n";

// One server and one API setup serve the whole suite, because the enumerated list lives for the
// whole process. Tests after the first rely on the list already being there.
struct lookup : testing::Test {
    static fake_cim::server* server;

    static void SetUpTestSuite() {
        server = new fake_cim::server;
        serve_devices();
        twutils_cim_api_init(C(), "tarnwick/cimv2", server->url().c_str(), "admin", "secret");
    }
    static void TearDownTestSuite() {
        twutils_cim_api_fini(C());
        delete server;
    }
    // Counts every GetTWUDevices call the server has recorded since the suite began, not just
    // those of one test.
    static size_t enumerations() {
        size_t n = 0;
        for (const auto& c : server->calls())
            n += c.method == "GetTWUDevices";
        return n;
    }
    // Installs the success reply carrying the encoded list. Calling it again replaces whatever
    // reply a test installed before.
    static void serve_devices() {
        std::string encoded = cim_data_encode(
            {reinterpret_cast<const uint8_t*>(device_list.data()), device_list.size()});
        server->reply("GetTWUDevices",
                      fake_cim::method_reply("GetTWUDevices", "0", {{"Devices", encoded}}));
    }
};

fake_cim::server* lookup::server = nullptr;

// A failed enumeration is not kept. Both get_devices and the name lookup ask again, giving two
// calls. After the list is served, one more call fills it, and the next get_devices returns the
// same array without asking.
TEST_F(lookup, FailedEnumerationIsAskedAgainUntilAListArrives) {
    server->reply("GetTWUDevices", fake_cim::method_reply("GetTWUDevices", "6"));
    twu_device* devs = nullptr;
    ASSERT_EQ(enumerations(), 0u) << "the list was already enumerated in this process";
    EXPECT_EQ(get_devices(C(), &devs), -1);
    EXPECT_EQ(get_device_by_ifname(C(), "eth0"), nullptr);
    EXPECT_EQ(enumerations(), 2u);
    serve_devices();
    ASSERT_EQ(get_devices(C(), &devs), 3);
    ASSERT_NE(devs, nullptr);
    twu_device* again = nullptr;
    EXPECT_EQ(get_devices(C(), &again), 3);
    EXPECT_EQ(again, devs);
    EXPECT_EQ(enumerations(), 3u);
}

// Matching is exact: case, prefixes, longer names and the empty name all miss with ENOENT. No
// lookup enumerates again.
TEST_F(lookup, ByNameIsExactAndReturnsTheListsOwnRecord) {
    twu_device* devs = nullptr;
    ASSERT_EQ(get_devices(C(), &devs), 3);
    size_t before = enumerations();
    EXPECT_EQ(get_device_by_ifname(C(), "eth0"), &devs[0]); // the first of two with that name
    EXPECT_EQ(get_device_by_ifname(C(), "a-name-of-15-ch"), &devs[1]);
    struct {
        const char* name;
    } missing[] = {{"ETH0"}, {"eth"}, {"eth00"}, {""}, {"a-name-of-15-ch-and-more"}};
    for (const auto& m : missing) {
        errno = 0;
        EXPECT_EQ(get_device_by_ifname(C(), m.name), nullptr) << m.name;
        EXPECT_EQ(errno, ENOENT) << m.name;
    }
    EXPECT_EQ(enumerations(), before);
}

// index -1 expects no match, and error is then the expected errno.
struct mac_case {
    const char* text;
    int index; // -1: none
    int error;
};

class ByMac : public lookup, public testing::WithParamInterface<mac_case> {};

// Octets may be split by colons, by dashes or not at all, in either case, with single-digit octets
// allowed. So 2:0:5e:10:20:3b matches the record 02-00-5E-10-20-3B. A bad hex digit or a count
// other than six octets gives EINVAL; a well-formed address that is not listed gives ENOENT.
TEST_P(ByMac, NormalisesBeforeComparing) {
    twu_device* devs = nullptr;
    ASSERT_EQ(get_devices(C(), &devs), 3);
    errno = 0;
    twu_device* found = get_device_by_mac(C(), GetParam().text);
    EXPECT_EQ(found, GetParam().index < 0 ? nullptr : &devs[GetParam().index]);
    if (GetParam().index < 0) {
        EXPECT_EQ(errno, GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, ByMac,
    testing::Values(mac_case{"02:00:5e:10:20:3a", 0, 0}, mac_case{"02-00-5E-10-20-3A", 0, 0},
                    mac_case{"2:0:5e:10:20:3b", 1, 0}, mac_case{"02005E10203C", 2, 0},
                    mac_case{"02:00:5e:10:20:3d", -1, ENOENT},
                    mac_case{"02:00:5g:10:20:3a", -1, EINVAL},
                    mac_case{"02:00:5e:10:20", -1, EINVAL},
                    mac_case{"02:00:5e:10:20:3a:01", -1, EINVAL}, mac_case{"", -1, EINVAL}));

// The name is copied into the caller's 16-byte buffer. An unknown address gives ENOENT, and text
// that is not an address gives EINVAL.
TEST_F(lookup, InterfaceNameByMac) {
    char name[16];
    ASSERT_EQ(get_ifname_by_mac(C(), "02-00-5e-10-20-3b", name, sizeof name), 0);
    EXPECT_STREQ(name, "a-name-of-15-ch");
    errno = 0;
    EXPECT_EQ(get_ifname_by_mac(C(), "02-00-5e-10-20-3f", name, sizeof name), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(get_ifname_by_mac(C(), "zz", name, sizeof name), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Each line is the name padded to 18 columns followed by the MAC address. The call needs one byte
// beyond the terminator, so expected+1 fails and expected+2 succeeds, leaving the last byte
// untouched.
TEST_F(lookup, AdapterListLinesAndTheirRoom) {
    const std::string expected = "eth0              02-00-5E-10-20-3A\n"
                                 "a-name-of-15-ch   02-00-5E-10-20-3B\n"
                                 "eth0              02-00-5E-10-20-3C\n";
    std::string buf(expected.size() + 1, '#');
    ASSERT_EQ(get_all_adapters_list(C(), buf.data(), buf.size()), -1)
        << "a last line that needs the final byte for its terminator does not fit";
    buf.assign(expected.size() + 2, '#');
    ASSERT_EQ(get_all_adapters_list(C(), buf.data(), buf.size()), 0);
    EXPECT_STREQ(buf.c_str(), expected.c_str());
    EXPECT_EQ(buf.back(), '#');
    std::string small(10, '#');
    EXPECT_EQ(get_all_adapters_list(C(), small.data(), small.size()), -1);
    EXPECT_EQ(small[9], '\0'); // cut within the buffer
}

} // namespace
