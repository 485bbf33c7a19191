/*
 * Runs a simulator and an instance against each other and turns the simulator's log into data that
 * tests can compare. SimLinkTest::start launches the simulator, then opens an instance on its
 * address; after the operations, closeAndCollect ends the connection, waits for the log to catch
 * up and parses it into Access records. The raw bytes from loggedRequests are checked against
 * those requestBytes builds, and should be read only after that wait.
 */
#include "ops_fixture.h"

#include <cstdio>
#include <cstdlib>

namespace opstest {
namespace {

constexpr std::size_t kFrameRequestSize = 256;
constexpr int kLogWaitMs = 3000;

// Four hex digits after `key` in line, or -1.
long hexFieldAfter(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos || at + key.size() + 4 > line.size()) return -1;
    const std::string digits = line.substr(at + key.size(), 4);
    char* end = nullptr;
    const long value = std::strtol(digits.c_str(), &end, 16);
    // The parse must consume all four characters; "12g4" stops after two and gives -1.
    return end == digits.c_str() + 4 ? value : -1;
}

// Two lower-case hex digits per byte, low byte first.
std::string textForm(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x", value & 0xFF, value >> 8);
    return text;
}

}  // namespace

// The Instance owns what createInstance returns and is empty if that is null, so callers check it
// before use.
Instance makeInstance(std::int32_t kind) {
    const ConnectorConfig config{kind, 0, 0};
    return Instance(qvconnector_createInstance(&config));
}

bool operator==(const Access& a, const Access& b) {
    return a.write == b.write && a.word == b.word && a.value == b.value;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Access.
// A mismatch then prints as "write word=0x8004 value=0x0102".
void PrintTo(const Access& access, std::ostream* out) {
    char text[48];
    std::snprintf(text, sizeof text, "%s word=0x%04x value=0x%04x", access.write ? "write" : "read",
                  access.word, access.value);
    *out << text;
}

Access readOf(std::uint16_t reg, std::uint16_t answered) { return {false, reg, answered}; }

// Bit 15 of the register word marks a write, so register 4 becomes 0x8004. The flag is kept in
// word because the log shows the word in that form.
Access writeOf(std::uint16_t reg, std::uint16_t value) {
    return {true, static_cast<std::uint16_t>(0x8000 | reg), value};
}

// Encodes an access as the given link sends it. For writeOf(4, 0x0102) the binary command is 02 04
// 80 02 01, the text command is the characters "0204800201", and the frame has 04 80 02 01 at
// offsets 4 to 7.
Bytes requestBytes(Link link, const Access& access) {
    const auto low = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
    const auto high = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
    switch (link) {
        case Link::Frame: {
            Bytes frame(kFrameRequestSize, 0);
            frame[0] = 0xF0;
            frame[4] = low(access.word);
            frame[5] = high(access.word);
            // For a read, value is the instrument's answer and no part of the request, so these
            // bytes stay zero.
            if (access.write) {
                frame[6] = low(access.value);
                frame[7] = high(access.value);
            }
            return frame;
        }
        case Link::CommandBinary:
            if (access.write) {
                return {0x02, low(access.word), high(access.word), low(access.value),
                        high(access.value)};
            }
            return {0x03, low(access.word), high(access.word)};
        case Link::CommandText: {
            const std::string text = access.write
                                         ? "02" + textForm(access.word) + textForm(access.value)
                                         : "03" + textForm(access.word);
            return Bytes(text.begin(), text.end());
        }
    }
    return {};
}

std::vector<Access> loggedAccesses(const qvtest::SimProcess& sim) {
    std::vector<Access> accesses;
    for (const std::string& line : sim.lines()) {
        // rfind with position 0 tests for a prefix, so only lines that begin with a received frame
        // or command count.
        if (line.rfind("frame rx=", 0) != 0 && line.rfind("command rx=", 0) != 0) continue;
        const bool write = line.find(" write word=0x") != std::string::npos;
        const long word = hexFieldAfter(line, write ? " write word=0x" : " read word=0x");
        const long value = hexFieldAfter(line, " value=0x");
        if (word < 0 || value < 0) continue;  // bytes the simulator could not use
        accesses.push_back(
            {write, static_cast<std::uint16_t>(word), static_cast<std::uint16_t>(value)});
    }
    return accesses;
}

std::vector<Bytes> loggedRequests(const qvtest::SimProcess& sim, Link link) {
    // Both command links share one log tag. Unlike loggedAccesses, this does not drop requests the
    // simulator could not use.
    return sim.rxOf(isCommand(link) ? "command" : "frame");
}

std::unique_ptr<qvtest::SimProcess> launchSim(Link link, std::vector<std::string> extra,
                                              const std::string& salt) {
    return std::make_unique<qvtest::SimProcess>(qvtest::simArgsFor(link, extra), salt);
}

Instance openOn(const qvtest::SimProcess& sim) {
    Instance instance = makeInstance();
    EXPECT_NE(instance, nullptr);
    // EXPECT_NE records a failure but carries on, so null needs its own exit before the open
    // below.
    if (!instance) return nullptr;
    const bool opened = qvconnector_openConnection(instance.get(), sim.address().c_str()) != 0;
    EXPECT_TRUE(opened) << "cannot open " << sim.address();
    return opened ? std::move(instance) : nullptr;
}

// Closing comes first because the wait is for the disconnect lines it causes. connections is the
// total the log must show, so a test that opened more than one passes a higher count. On a timeout
// the test fails but still gets the accesses logged so far.
std::vector<Access> closeAndCollect(ConnectorInstance* instance, const qvtest::SimProcess& sim,
                                    std::size_t connections) {
    qvconnector_closeConnection(instance);
    // The simulator's log can lag behind the test (under Wine by tens of milliseconds), so the
    // count of connections to wait for comes from the test, not from the log.
    EXPECT_TRUE(sim.waitForLineCount(" disconnect ", connections, kLogWaitMs))
        << "the simulator did not see " << connections << " connection(s) end";
    return loggedAccesses(sim);
}

// A fatal assertion returns only from this function, so the caller must check for failure before
// using the instance.
void SimLinkTest::start(std::vector<std::string> extra) {
    sim_ = launchSim(link(), std::move(extra));
    QVTEST_REQUIRE_SIM(*sim_);
    instance_ = openOn(*sim_);
    ASSERT_NE(instance_, nullptr) << "over " << linkName(link());
}

}  // namespace opstest
