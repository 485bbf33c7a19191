// The text qvctl and qvsim read (tools/common) and what qvctl makes of an ADDRESS word, called
// directly: no process, no network, no name looked up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "target_address.h"
#include "text_numbers.h"
#include "value_text.h"

namespace {

// Each row gives a text, the largest value allowed and the expected result, where nullopt means
// refused. The limit is inclusive: with 15, the text 15 passes and 16 does not. The whole text has
// to be a number, so signs, spaces on either side and an exponent are all refused.
TEST(ToolsText, NumbersAreDecimalOrHexAndWithinTheirLimit) {
    struct Case {
        const char* text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    // The 64-bit rows pin overflow: 18446744073709551615 is 2^64 - 1 and passes, while one more
    // must be refused rather than wrap round to 0. Length alone is no reason to refuse, as the
    // zero-padded 42 shows.
    const std::vector<Case> cases = {
        {"0", 15, 0},
        {"15", 15, 15},
        {"16", 15, std::nullopt},
        {"010", 15, 10},  // leading zeros are decimal
        {"0x0f", 15, 15},
        {"0XF", 15, 15},
        {"0x10", 15, std::nullopt},
        {"0x", 15, std::nullopt},
        {"", 15, std::nullopt},
        {"-1", 15, std::nullopt},
        {"+1", 15, std::nullopt},
        {" 1", 15, std::nullopt},
        {"1 ", 15, std::nullopt},
        {"1e3", 9999, std::nullopt},
        {"0x1g", 0xFFFF, std::nullopt},
        {"5", 1, std::nullopt},  // one digit beyond a limit below ten
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"0xffffffffffffffff", UINT64_MAX, UINT64_MAX},
        {"0x10000000000000000", UINT64_MAX, std::nullopt},
        {"0000000000000000000000000042", 42, 42},
        {"4294967296", 0xFFFFFFFF, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qvtools::parseNumber(c.text, c.max), c.value)
            << "'" << c.text << "' max " << c.max;
    }
}

TEST(ToolsText, DottedAddressesAreTheLibrarysForm) {
    const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> cases = {
        {"192.168.1.2", 0xC0A80102},
        {"192.168.001.010", 0xC0A8010A},  // decimal, never octal
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFF},  // a netmask may be all ones
        {"255.255.255.256", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..2.3", std::nullopt},
        {"127.1", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"1.2.3.0400", std::nullopt},
        {"1234.1.1.1", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"1.2.3.4/24", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(qvtools::parseDotted(text), value) << "'" << text << "'";
    }
}

// Host names are told apart from address text before anything is looked up: what a resolver
// would read as a number in some other form never counts as a name.
TEST(QvctlTarget, HostNamesAndAddressesAreToldApart) {
    struct Case {
        const char* text;
        // An empty string means the word was taken as an address; in an accepted row exactly one
        // of hostName and dotted has text.
        const char* hostName;  // nullptr: refused
        const char* dotted;    // the library's text, for an address
    };
    const std::vector<Case> cases = {
        {"192.168.001.010", "", "192.168.1.10"},
        {"localhost", "localhost", ""},
        {"lab-7.example.org", "lab-7.example.org", ""},
        {"lab-7.example.org.", "lab-7.example.org.", ""},
        {"7up", "7up", ""},
        {"10.0.0.lab", "10.0.0.lab", ""},
        {"0xbeef", nullptr, nullptr},
        {"0x7f.1", nullptr, nullptr},
        {"127.1", nullptr, nullptr},
        {"256.1.1.1", nullptr, nullptr},
        {"255.255.255.255", nullptr, nullptr},
        {"lab_7", nullptr, nullptr},
        {"-lab", nullptr, nullptr},
        {"lab-", nullptr, nullptr},
        {"lab..example", nullptr, nullptr},
        {".lab", nullptr, nullptr},
        {"lab example", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Fresh for each row, so a message left by an earlier refusal cannot satisfy the search
        // below.
        std::string why;
        const auto target = qvctl::parseTarget(c.text, &why);
        if (c.hostName == nullptr) {
            EXPECT_FALSE(target);
            EXPECT_NE(why.find(std::string("'") + c.text + "'"), std::string::npos) << why;
            // Refused rows hold no target and a null dotted, so the checks below must not run for
            // them.
            continue;
        }
        ASSERT_TRUE(target) << why;
        EXPECT_FALSE(target->usb);
        EXPECT_EQ(target->hostName, c.hostName);
        EXPECT_EQ(target->text, c.dotted);
    }
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 is 253 characters. One more d makes 254 while its last label
    // has only 62, so the total length alone causes that refusal; the 64 letters after it break
    // only the limit of 63 per label.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');
    std::string why;
    EXPECT_TRUE(qvctl::parseTarget(longest, &why)) << why;
    EXPECT_FALSE(qvctl::parseTarget(longest + "d", &why));
    EXPECT_FALSE(qvctl::parseTarget(std::string(64, 'a'), &why));

    qvctl::Target named = *qvctl::parseTarget("lab-7", &why);
    EXPECT_EQ(named.shown(), "lab-7");
    // Filled in by hand, since parsing a name leaves text empty; shown() then adds the address in
    // brackets.
    named.text = "10.1.2.3";
    EXPECT_EQ(named.shown(), "lab-7 (10.1.2.3)");
}

TEST(QvctlText, TimestampsAreUtcInRfc3339) {
    using namespace std::chrono;
    // 2026-12-24T01:02:03.456Z
    const system_clock::time_point time{milliseconds{1798074123456LL}};
    EXPECT_EQ(qvctl::utcTimestamp(time), "2026-12-24T01:02:03.456+00:00");
    // The milliseconds keep their three digits even when they are zero, and the offset is written
    // as +00:00, not Z.
    EXPECT_EQ(qvctl::utcTimestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000+00:00");
}

}  // namespace
