// Network-boot settings: decoding blocks (hostile ones included), encoding records
// byte for byte, the text forms of the value types, and round trips.
#include "gpxecfg/gpxecfg.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a settings block: items appended after the checksum byte, then the end tag and
// a checksum over the bytes through the end tag.
struct BlockBuilder {
    // Byte 0 is a placeholder for the checksum that finish computes.
    Bytes bytes{0x00};

    // Appends one tag byte, one length byte and the value. The length is stored in a single byte.
    BlockBuilder& item(uint8_t tag, const Bytes& value) {
        bytes.push_back(tag);
        bytes.push_back(static_cast<uint8_t>(value.size()));
        bytes.insert(bytes.end(), value.begin(), value.end());
        return *this;
    }
    // Appends bytes with no framing. Used for filler bytes, a bare end tag or headers made broken
    // on purpose.
    BlockBuilder& raw(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    // End tag, checksum, then `padding` zero bytes.
    Bytes finish(size_t padding = 16) {
        // The end tag is counted in the checksum.
        bytes.push_back(0xFF);
        unsigned sum = 0;
        for (uint8_t b : bytes)
            sum += b;
        // Sets byte 0 so that all bytes through the end tag sum to a multiple of 256. Example:
        // item(1, {1,2,3,4}) gives 00 01 04 01 02 03 04 FF; those bytes sum to 270, 270 & 0xFF is
        // 14, and 0x100 - 14 = 0xF2. The cast turns 0x100 into 0 when the low byte is already 0.
        bytes[0] = static_cast<uint8_t>(0x100 - (sum & 0xFF));
        // Padding lies after the block and is not covered by the checksum.
        bytes.resize(bytes.size() + padding, 0);
        return bytes;
    }
};

// Raw characters with no terminator, as string values sit in a block.
Bytes text_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// 300 bytes hold any string value, since values are cut to 255 characters, plus the terminator.
std::string text_of(const gpxe_value& v) {
    char buf[300];
    v.setting->type->to_string(&v, buf, sizeof buf);
    return buf;
}

// Walks the record's value chain from head. True only if no value is present.
bool all_absent(const gpxe_device& dev) {
    for (const gpxe_value* v = dev.head; v != nullptr; v = v->next)
        if (v->present)
            return false;
    return true;
}

// A failed ASSERT returns from this helper only; the calling test keeps running.
void set_text(gpxe_value& v, const char* text) {
    ASSERT_EQ(v.setting->type->from_string(&v, text), 0) << v.setting->name << "=" << text;
}

// The chain from gpxe_setting_head lists these twelve settings in this order and then ends. Tags
// above 0xFF have 0xAF as their high byte, and the write tests show such values going inside a
// single item with tag 0xAF, under the low byte.
TEST(GpxeSettingsChain, DescriptionsAndRecordOrder) {
    struct Row {
        const gpxe_setting* setting;
        const char* name;
        const char* description;
        const gpxe_setting_type* type;
        int tag;
    };
    const Row rows[] = {
        {&gpxe_setting_ipv4, "ip", "IPv4 address", &gpxe_setting_type_ipv4, 0xAF02},
        {&gpxe_setting_netmask, "netmask", "IPv4 subnet mask", &gpxe_setting_type_ipv4, 1},
        {&gpxe_setting_gateway, "gateway", "Default gateway", &gpxe_setting_type_ipv4, 3},
        {&gpxe_setting_dns, "dns", "DNS server", &gpxe_setting_type_ipv4, 6},
        {&gpxe_setting_hostname, "hostname", "Host name", &gpxe_setting_type_string, 12},
        {&gpxe_setting_filename, "filename", "Boot filename", &gpxe_setting_type_string, 67},
        {&gpxe_setting_root_path, "root-path", "NFS/iSCSI root path", &gpxe_setting_type_string,
         17},
        {&gpxe_setting_username, "username", "User name", &gpxe_setting_type_string, 0xAFBE},
        {&gpxe_setting_password, "password", "Password", &gpxe_setting_type_string, 0xAFBF},
        {&gpxe_setting_priority, "priority", "Priority of these settings", &gpxe_setting_type_int8,
         0xAF01},
        {&gpxe_setting_iqn, "initiator-iqn", "iSCSI initiator name", &gpxe_setting_type_string,
         203},
        {&gpxe_setting_next_server, "next-server", "TFTP server", &gpxe_setting_type_string,
         0xAF03},
    };
    const gpxe_setting* s = gpxe_setting_head;
    for (const Row& r : rows) {
        ASSERT_EQ(s, r.setting) << r.name;
        EXPECT_STREQ(s->name, r.name);
        EXPECT_STREQ(s->description, r.description);
        EXPECT_EQ(s->type, r.type);
        EXPECT_EQ(s->tag, r.tag);
        s = s->next;
    }
    EXPECT_EQ(s, nullptr);
    EXPECT_STREQ(gpxe_setting_type_ipv4.name, "ipv4");
    EXPECT_STREQ(gpxe_setting_type_int8.name, "int8");
    EXPECT_STREQ(gpxe_setting_type_string.name, "str");

    // The record holds the first ten settings, chained in the same order.
    gpxe_device dev;
    // The record links only the first ten settings, ip through priority, and all start absent.
    // initiator-iqn and next-server have no value in it.
    gpxe_init_device(&dev);
    const gpxe_value* v = dev.head;
    for (size_t i = 0; i < 10; ++i, v = v->next) {
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->setting, rows[i].setting);
        EXPECT_EQ(v->present, 0);
    }
    // The chain ends after priority, the tenth setting.
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(dev.head, &dev.ipv4);
    EXPECT_EQ(dev.priority.setting, &gpxe_setting_priority);
}

// IPv4 text needs exactly four dot-separated decimal fields of 0 to 255. Leading zeros are
// accepted up to three digits: "010" gives 10, but "0004" is refused. Spaces, signs and letters
// are refused. int8 text covers -128 to 127, refuses a leading zero before other digits and a plus
// sign, and needs digits after a minus. Strings longer than 255 characters are cut to 255.
TEST(GpxeSettingTypes, TextConversions) {
    struct Case {
        const gpxe_setting* setting;
        const char* input;
        int status;
        const char* shown; // text form afterwards, when accepted
    };
    const std::string long_text(300, 'x');
    const Case cases[] = {
        {&gpxe_setting_netmask, "255.255.255.0", 0, "255.255.255.0"},
        {&gpxe_setting_netmask, "0.0.0.0", 0, "0.0.0.0"},
        {&gpxe_setting_netmask, "010.001.0.9", 0, "10.1.0.9"},
        {&gpxe_setting_netmask, "256.0.0.1", -EINVAL, nullptr},
        {&gpxe_setting_netmask, "1.2.3", -EINVAL, nullptr},
        {&gpxe_setting_netmask, "1.2.3.4.5", -EINVAL, nullptr},
        {&gpxe_setting_netmask, "1.2.3.0004", -EINVAL, nullptr},
        {&gpxe_setting_netmask, "1..3.4", -EINVAL, nullptr},
        {&gpxe_setting_netmask, "1.2.3.4 ", -EINVAL, nullptr},
        {&gpxe_setting_netmask, "-1.2.3.4", -EINVAL, nullptr},
        {&gpxe_setting_netmask, "a.b.c.d", -EINVAL, nullptr},
        {&gpxe_setting_priority, "0", 0, "0"},
        {&gpxe_setting_priority, "127", 0, "127"},
        {&gpxe_setting_priority, "-128", 0, "-128"},
        {&gpxe_setting_priority, "-5", 0, "-5"},
        {&gpxe_setting_priority, "128", -EINVAL, nullptr},
        {&gpxe_setting_priority, "-129", -EINVAL, nullptr},
        {&gpxe_setting_priority, "0127", -EINVAL, nullptr},
        {&gpxe_setting_priority, "-", -EINVAL, nullptr},
        {&gpxe_setting_priority, "1x", -EINVAL, nullptr},
        {&gpxe_setting_priority, "+1", -EINVAL, nullptr},
        {&gpxe_setting_hostname, "boot-host", 0, "boot-host"},
        {&gpxe_setting_hostname, long_text.c_str(), 0, nullptr}, // checked below: cut to 255
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting->name) + "=" + c.input);
        gpxe_value v{};
        v.setting = c.setting;
        EXPECT_EQ(c.setting->type->from_string(&v, c.input), c.status);
        // present becomes 1 only when the conversion succeeds.
        EXPECT_EQ(v.present, c.status == 0 ? 1 : 0);
        if (c.shown != nullptr) {
            EXPECT_EQ(text_of(v), c.shown);
        }
    }

    // The 300-character hostname is accepted and keeps its first 255 characters.
    gpxe_value host{};
    host.setting = &gpxe_setting_hostname;
    set_text(host, long_text.c_str());
    EXPECT_EQ(text_of(host), std::string(255, 'x'));
}

// Empty text succeeds and makes a present value absent. An absent value prints as "" and to_string
// returns 1, just the room for the terminator.
TEST(GpxeSettingTypes, EmptyTextMakesAValueAbsent) {
    const gpxe_setting* settings[] = {&gpxe_setting_netmask, &gpxe_setting_priority,
                                      &gpxe_setting_hostname};
    const char* values[] = {"10.0.0.1", "3", "name"};
    for (size_t i = 0; i < std::size(settings); ++i) {
        SCOPED_TRACE(settings[i]->name);
        gpxe_value v{};
        v.setting = settings[i];
        ASSERT_EQ(v.setting->type->from_string(&v, values[i]), 0);
        ASSERT_EQ(v.present, 1);
        EXPECT_EQ(v.setting->type->from_string(&v, ""), 0);
        EXPECT_EQ(v.present, 0);
        char buf[8] = "junk";
        EXPECT_EQ(v.setting->type->to_string(&v, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "");
    }
}

TEST(GpxeSettingTypes, TextOutputIsCutToTheBuffer) {
    gpxe_value v{};
    v.setting = &gpxe_setting_gateway;
    ASSERT_EQ(v.setting->type->from_string(&v, "192.168.100.200"), 0);
    char buf[8];
    std::memset(buf, 'Z', sizeof buf);
    // The result is the room the whole text needs.
    EXPECT_EQ(v.setting->type->to_string(&v, buf, sizeof buf), 16);
    EXPECT_STREQ(buf, "192.168");
    char untouched = 'Z';
    EXPECT_EQ(v.setting->type->to_string(&v, &untouched, 0), 16);
    EXPECT_EQ(untouched, 'Z');
}

// Block lengths are checked per type: IPv4 needs exactly 4 bytes and int8 exactly 1. Strings
// accept anything from 0 to 255.
TEST(GpxeSettingTypes, BlockFormLengths) {
    struct Case {
        const gpxe_setting* setting;
        size_t length;
        int status;
    };
    const Case cases[] = {
        {&gpxe_setting_netmask, 4, 0},        {&gpxe_setting_netmask, 3, -EINVAL},
        {&gpxe_setting_netmask, 5, -EINVAL},  {&gpxe_setting_priority, 1, 0},
        {&gpxe_setting_priority, 0, -EINVAL}, {&gpxe_setting_priority, 2, -EINVAL},
        {&gpxe_setting_hostname, 0, 0},       {&gpxe_setting_hostname, 255, 0},
    };
    // 255 bytes cover the longest length any case reads.
    const Bytes bytes(255, '7');
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting->name) + " of " + std::to_string(c.length));
        gpxe_value v{};
        v.setting = c.setting;
        EXPECT_EQ(c.setting->type->read(&v, bytes.data(), c.length), c.status);
    }
}

// Decoding: each block either decodes to the listed texts or fails with the status and
// leaves every value absent.
TEST(GpxeReadDevice, DecodesOrRefuses) {
    // Names a record value through a pointer to member, paired with its expected text.
    struct Expect {
        gpxe_value gpxe_device::*member;
        const char* text;
    };
    struct Case {
        const char* what;
        Bytes block;
        int status;
        std::vector<Expect> values;
    };
    const Case cases[] = {
        {"blank memory", Bytes(64, 0xFF), -ENOENT, {}},
        {"blank memory of two bytes", Bytes{0xFF, 0xFF}, -ENOENT, {}},
        {"one byte", Bytes{0x01}, -ENOENT, {}},
        {"no byte", Bytes{}, -ENOENT, {}},
        {"empty list", Bytes{0x01, 0xFF}, 0, {}},
        {"top-level and inner values",
         BlockBuilder()
             .item(1, {255, 255, 255, 0})
             .item(12, text_bytes("host"))
             .raw({0x00, 0x00})
             .item(0xAF, {0x02, 0x04, 10, 0, 0, 1, 0x01, 0x01, 0xFE})
             .finish(),
         0,
         {{&gpxe_device::netmask, "255.255.255.0"},
          {&gpxe_device::hostname, "host"},
          {&gpxe_device::ipv4, "10.0.0.1"},
          {&gpxe_device::priority, "-2"},
          {&gpxe_device::gateway, ""}}},
        {"filler inside the encapsulating value",
         BlockBuilder().item(0xAF, {0x00, 0x01, 0x01, 0x05, 0x00}).finish(),
         0,
         {{&gpxe_device::priority, "5"}}},
        {"end tag inside the encapsulating value ends the list",
         BlockBuilder().raw({0xAF, 0x04, 0x01, 0x01, 0x07}).finish(),
         0,
         {{&gpxe_device::priority, "7"}}},
        {"initiator name has no value in the record",
         BlockBuilder().item(203, text_bytes("iqn.x")).finish(),
         -EINVAL,
         {}},
        {"next server has no value in the record",
         BlockBuilder().item(0xAF, {0x03, 0x01, 'x'}).finish(),
         -EINVAL,
         {}},
        {"unknown top-level tag", BlockBuilder().item(0x50, {1}).finish(), -EINVAL, {}},
        {"address of three bytes",
         BlockBuilder().item(0xAF, {0x02, 0x03, 1, 2, 3}).finish(),
         -EINVAL,
         {}},
        {"priority of two bytes",
         BlockBuilder().item(0xAF, {0x01, 0x02, 1, 2}).finish(),
         -EINVAL,
         {}},
        {"bad checksum",
         [] {
             Bytes b = BlockBuilder().item(1, {1, 2, 3, 4}).finish();
             b[0] ^= 1;
             return b;
         }(),
         -EINVAL,
         {}},
        {"earlier values are dropped on failure",
         BlockBuilder().item(1, {1, 2, 3, 4}).item(0x50, {}).finish(),
         -EINVAL,
         {}},
        {"no end tag", BlockBuilder().item(1, {1, 2, 3, 4}).raw({0, 0, 0}).bytes, -EAGAIN, {}},
        {"no end tag, nothing but filler", Bytes{0x00, 0x00, 0x00}, -EAGAIN, {}},
        {"header cut by the block end", Bytes{0x00, 0x01}, -EINVAL, {}},
        {"value runs past the block", Bytes{0x00, 0x0C, 0x09, 'a', 'b'}, -EINVAL, {}},
        {"inner value runs past its encapsulating item",
         BlockBuilder().item(0xAF, {0x01, 0x03, 0x05}).raw({0x00, 0x00}).finish(),
         -EINVAL,
         {}},
        {"inner header cut by its encapsulating item",
         BlockBuilder().item(0xAF, {0x01, 0x01, 0x05, 0x01}).finish(),
         -EINVAL,
         {}},
        {"encapsulating item runs past the block",
         Bytes{0x00, 0xAF, 0x40, 0x01, 0x01, 0x05},
         -EINVAL,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gpxe_device dev;
        // Stale contents must not survive a decode.
        gpxe_init_device(&dev);
        // dns appears in no block. Finding it absent after a successful decode shows the decode
        // resets every value first.
        set_text(dev.dns, "9.9.9.9");
        // An exactly sized copy, so that the sanitizer sees any read past its end.
        std::vector<uint8_t> block(c.block);
        EXPECT_EQ(gpxe_read_device(&dev, block.data(), block.size()), c.status);
        if (c.status != 0) {
            // On any failure every value is absent, including dns, the one set before decoding.
            EXPECT_TRUE(all_absent(dev));
            continue;
        }
        EXPECT_EQ(dev.dns.present, 0);
        for (const Expect& e : c.values)
            EXPECT_EQ(text_of(dev.*e.member), e.text) << (dev.*e.member).setting->name;
    }
}

TEST(GpxeWriteDevice, NetmaskOnly) {
    gpxe_device dev;
    gpxe_init_device(&dev);
    set_text(dev.netmask, "255.255.255.0");

    Bytes out(32, 0xAA);
    ASSERT_EQ(gpxe_write_device(&dev, out.data(), out.size()), 8);
    Bytes want{0xFF, 0x01, 0x04, 0xFF, 0xFF, 0xFF, 0x00, 0xFF};
    want.resize(32, 0);
    EXPECT_EQ(out, want);

    // A checksum of 0xFF is not blank memory: the block decodes again.
    gpxe_device back;
    ASSERT_EQ(gpxe_read_device(&back, out.data(), out.size()), 0);
    EXPECT_EQ(text_of(back.netmask), "255.255.255.0");

    // The unused room of the encapsulating item is not needed: 8 bytes suffice.
    Bytes exact(8, 0xAA);
    EXPECT_EQ(gpxe_write_device(&dev, exact.data(), exact.size()), 8);
    EXPECT_EQ(exact, Bytes(want.begin(), want.begin() + 8));
}

// Top-level items follow the chain order: netmask, gateway, dns, hostname, filename, root-path.
// ip, username, password and priority share one 0xAF item in that order, even though ip heads the
// chain. The inner length 0x10 is 6 + 3 + 4 + 3 = 16, and the whole block is 51 bytes.
TEST(GpxeWriteDevice, FullRecordOrderAndFit) {
    gpxe_device dev;
    gpxe_init_device(&dev);
    set_text(dev.ipv4, "10.1.2.3");
    set_text(dev.netmask, "255.0.0.0");
    set_text(dev.gateway, "10.0.0.254");
    set_text(dev.dns, "10.0.0.53");
    set_text(dev.hostname, "h");
    set_text(dev.filename, "f.efi");
    set_text(dev.root_path, "r");
    set_text(dev.username, "u");
    set_text(dev.password, "pw");
    set_text(dev.priority, "-1");

    const Bytes body{0x01, 0x04, 255,  0,   0,   0,        // netmask
                     0x03, 0x04, 10,   0,   0,   254,      // gateway
                     0x06, 0x04, 10,   0,   0,   53,       // dns
                     0x0C, 0x01, 'h',                      // hostname
                     0x43, 0x05, 'f',  '.', 'e', 'f', 'i', // filename
                     0x11, 0x01, 'r',                      // root-path
                     0xAF, 0x10,                           // encapsulating item
                     0x02, 0x04, 10,   1,   2,   3,        // ip
                     0xBE, 0x01, 'u',                      // username
                     0xBF, 0x02, 'p',  'w',                // password
                     0x01, 0x01, 0xFF,                     // priority
                     0xFF};
    Bytes want{0x00};
    want.insert(want.end(), body.begin(), body.end());
    unsigned sum = 0;
    for (uint8_t b : want)
        sum += b;
    want[0] = static_cast<uint8_t>(0x100 - (sum & 0xFF));
    const int used = static_cast<int>(want.size());

    Bytes out(used, 0xAA);
    ASSERT_EQ(gpxe_write_device(&dev, out.data(), out.size()), used);
    EXPECT_EQ(out, want);

    // One byte short: refused, and the destination is left as it was.
    for (size_t size : {static_cast<size_t>(used - 1), size_t{30}, size_t{2}, size_t{1}}) {
        SCOPED_TRACE(size);
        Bytes small(size, 0xAA);
        // Every size below the 51 bytes needed is refused before any byte is written.
        EXPECT_EQ(gpxe_write_device(&dev, small.data(), small.size()), -EINVAL);
        EXPECT_EQ(small, Bytes(size, 0xAA));
    }

    // back skips gpxe_init_device; the decode sets up the record, whose chain is then walked
    // beside the original's.
    gpxe_device back;
    ASSERT_EQ(gpxe_read_device(&back, out.data(), out.size()), 0);
    for (const gpxe_value *a = dev.head, *b = back.head; a != nullptr; a = a->next, b = b->next)
        EXPECT_EQ(text_of(*a), text_of(*b)) << a->setting->name;
}

// Two 200-character inner strings need 404 bytes in one 0xAF item, above its 255-byte limit. The
// write is refused and the buffer is untouched.
TEST(GpxeWriteDevice, EncapsulatedValuesOverOneItemAreRefused) {
    gpxe_device dev;
    gpxe_init_device(&dev);
    const std::string long_text(200, 'a');
    set_text(dev.username, long_text.c_str());
    set_text(dev.password, long_text.c_str());
    Bytes out(4096, 0xAA);
    EXPECT_EQ(gpxe_write_device(&dev, out.data(), out.size()), -EINVAL);
    EXPECT_EQ(out, Bytes(4096, 0xAA));

    // 253 value bytes in one inner item is the most an encapsulating item holds.
    set_text(dev.password, "");
    set_text(dev.username, std::string(253, 'b').c_str());
    // One checksum byte, the 0xAF header, 255 inner bytes (tag, length and 253 characters), and
    // the end tag: 259.
    ASSERT_EQ(gpxe_write_device(&dev, out.data(), out.size()), 1 + 2 + 255 + 1);
    gpxe_device back;
    ASSERT_EQ(gpxe_read_device(&back, out.data(), out.size()), 0);
    EXPECT_EQ(text_of(back.username), std::string(253, 'b'));
}

// The fixed seed makes every round reproducible. Each value is left absent one time in three.
// Characters are drawn from '!' through 'z', so none is a terminator. Inner strings stay at 60 or
// fewer: 62 + 62 + 6 + 3 = 133 bytes, which always fits one 0xAF item. A refusal can therefore
// come only from the 200-byte buffer, and that round is skipped.
TEST(GpxeRoundTrip, RandomRecordsSurviveEncodeAndDecode) {
    std::mt19937 rng(42);
    auto random_text = [&rng](size_t max) {
        std::string s(rng() % (max + 1), ' ');
        for (char& ch : s)
            ch = static_cast<char>('!' + rng() % 90);
        return s;
    };
    for (int round = 0; round < 500; ++round) {
        gpxe_device dev;
        gpxe_init_device(&dev);
        for (gpxe_value* v = dev.head; v != nullptr; v = v->next) {
            if (rng() % 3 == 0)
                continue;
            std::string text;
            if (v->setting->type == &gpxe_setting_type_ipv4)
                text = std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
                       std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
            else if (v->setting->type == &gpxe_setting_type_int8)
                text = std::to_string(static_cast<int>(rng() % 256) - 128);
            else
                text = random_text(v->setting->tag > 0xFF ? 60 : 255);
            set_text(*v, text.c_str());
        }
        Bytes out(rng() % 2 ? 4096 : 200);
        int used = gpxe_write_device(&dev, out.data(), out.size());
        if (used < 0) {
            EXPECT_EQ(used, -EINVAL);
            continue;
        }
        gpxe_device back;
        ASSERT_EQ(gpxe_read_device(&back, out.data(), out.size()), 0) << "round " << round;
        // Text forms are compared across the whole chain, so absent values must also stay absent.
        for (const gpxe_value *a = dev.head, *b = back.head; a != nullptr; a = a->next, b = b->next)
            ASSERT_EQ(text_of(*a), text_of(*b)) << a->setting->name << " round " << round;
    }
}

} // namespace
