// The command protocol on the wire: messages in both encodings, how the register word is formed
// (bit 0 of the direction, four page bits, eleven address bits), which replies are accepted, the
// boot-loader write, and the encoding probe that picks the encoding for each connection.
#include <gtest/gtest.h>

#include <atomic>

#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "eth_test_util.h"

namespace ethtest {
namespace {

// A starting value that none of the scripted replies carry. If a variable still holds it after an
// access, nothing was stored in it.
constexpr std::uint16_t kUntouched = 0xBEEF;
// One-byte answers to the probe: 01 selects text. The tests use 00 as the ordinary binary answer,
// though kProbeCases shows that FF and 02 select binary as well.
constexpr std::uint8_t kProbeBinary = 0x00;
constexpr std::uint8_t kProbeText = 0x01;

enum class Encoding { Binary, Text };

const char* encodingName(Encoding encoding) {
    return encoding == Encoding::Text ? "Text" : "Binary";
}

// Builds a valid read reply: kind 03, the value low byte first, then the marker BA.
// readReply(0xC0A8) gives 03 A8 C0 BA.
Bytes readReply(std::uint16_t value) {
    return {0x03, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), 0xBA};
}

// A write is acknowledged by kind and marker alone. No value comes back, so the caller's variable
// must keep what it held.
const Bytes kWriteAck = {0x02, 0xBA};

// A command-port instrument: answers the probe with `probeAnswer`, every write with 02 BA and
// every read with `readValue`.
Script commandInstrument(std::uint8_t probeAnswer, std::uint16_t readValue = 0xC0A8) {
    // The script runs long after this function has returned, so it captures both parameters by
    // copy. Capturing by reference would leave it reading dead stack variables.
    return [=](const Request& request) {
        if (request.probe) return Answer::reply({probeAnswer});
        // Length alone tells writes from reads in both encodings: a write is 5 bytes in binary or
        // 10 characters in text, a read is 3 or 6.
        const bool write = request.bytes.size() == 5 || request.bytes.size() == 10;
        if (write) return Answer::reply(kWriteAck);
        return Answer::reply(readReply(readValue));
    };
}

std::string textForm(std::uint16_t number) {
    // Four digits and the terminating zero that snprintf writes.
    char out[5];
    // The low byte goes first and each byte is padded to two digits, so 0x0ABC becomes "bc0a".
    // Without the padding a small byte would shorten the message and shift the digits after it.
    std::snprintf(out, sizeof out, "%02x%02x", number & 0xFF, number >> 8);
    return out;
}

// Builds the expected message for a finished register word. The write bit must already be in the
// word, because the write flag here sets just the kind byte and whether a value follows. Word
// 0x8004 with value 0x1234 gives 02 04 80 34 12 in binary and "0204803412" in text. For a read the
// value is ignored.
Bytes message(Encoding encoding, bool write, std::uint16_t word, std::uint16_t value) {
    if (encoding == Encoding::Text) {
        return asciiBytes((write ? "02" : "03") + textForm(word) + (write ? textForm(value) : ""));
    }
    Bytes bytes = {static_cast<std::uint8_t>(write ? 0x02 : 0x03), static_cast<std::uint8_t>(word),
                   static_cast<std::uint8_t>(word >> 8)};
    if (write) {
        bytes.push_back(static_cast<std::uint8_t>(value));
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    return bytes;
}

// The register requests that reached the instrument, without the probe.
std::vector<Request> registerRequests(const ScriptedPeer& peer) {
    std::vector<Request> out;
    for (const Request& request : peer.requests(kCommandPort)) {
        // The peer's order is kept, so tests that make several accesses can match request i with
        // access i.
        if (!request.probe) out.push_back(request);
    }
    return out;
}

// Opens over the command protocol: the peer listens on port 7 only, so the frame attempt is
// refused.
class CommandLink {
  public:
    explicit CommandLink(Script script)
        : peer_(testAddress(), {kCommandPort}, std::move(script)), instance_(makeInstance()) {}

    ScriptedPeer& peer() { return peer_; }
    ConnectorInstance* instance() { return instance_.get(); }
    // Can be called again on the same instance after a close, which the test of the kept encoding
    // relies on.
    bool open() { return qvconnector_openConnection(instance(), peer_.address().c_str()) != 0; }

  private:
    // Declared before the instance, so the peer is constructed first and destroyed last. The
    // instance can then close its connection while the peer still exists.
    ScriptedPeer peer_;
    Instance instance_;
};

// ---- Messages ---------------------------------------------------------------------------------

TEST(CommandMessages, LiteralMessagesInBothEncodings) {
    struct Literal {
        Encoding encoding;
        std::int32_t rw;
        std::int32_t address;
        std::uint16_t value;
        Bytes expected;
    };
    // These bytes are written out by hand instead of coming from message(), so a mistake in that
    // helper cannot hide here. Register 4 as a write is word 0x8004, sent as 04 80.
    const Literal literals[] = {
        {Encoding::Binary, 1, 4, 0x1234, {0x02, 0x04, 0x80, 0x34, 0x12}},
        {Encoding::Text, 1, 4, 0x1234, asciiBytes("0204803412")},
        {Encoding::Binary, 0, 0x1A, 0, {0x03, 0x1A, 0x00}},
        {Encoding::Text, 0, 0x1A, 0, asciiBytes("031a00")},
    };
    for (const Literal& literal : literals) {
        SCOPED_TRACE(std::string(encodingName(literal.encoding)) + " rw " +
                     std::to_string(literal.rw));
        CommandLink link(
            commandInstrument(literal.encoding == Encoding::Text ? kProbeText : kProbeBinary));
        ETHTEST_REQUIRE_LISTENING(link.peer());
        ASSERT_TRUE(link.open());
        // The access takes a pointer to a modifiable value and a read stores through it, so it
        // gets a copy of the constant table entry.
        std::uint16_t value = literal.value;
        EXPECT_TRUE(
            qvconnector_accessRegister(link.instance(), literal.rw, 0, literal.address, &value));
        const std::vector<Request> requests = registerRequests(link.peer());
        // The count is asserted before indexing, and it also shows that one access sends exactly
        // one register request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(hex(requests[0].bytes), hex(literal.expected));
    }
}

TEST(CommandMessages, TextFormIsFourLowerCaseDigitsLowByteFirst) {
    // The values cover leading zeros in either byte, letters that must be lower case, and bytes
    // whose swap would show. All are written to page 0, register 0, so each message starts with
    // "02" and word 0x8000 as "0080".
    const std::pair<std::uint16_t, const char*> forms[] = {
        {0x000F, "0f00"}, {0x00AB, "ab00"}, {0x0ABC, "bc0a"},
        {0xABCD, "cdab"}, {0x0000, "0000"}, {0x8004, "0480"},
    };
    CommandLink link(commandInstrument(kProbeText));
    ETHTEST_REQUIRE_LISTENING(link.peer());
    ASSERT_TRUE(link.open());
    for (const auto& form : forms) {
        std::uint16_t value = form.first;
        EXPECT_TRUE(qvconnector_accessRegister(link.instance(), 1, 0, 0, &value));
    }
    const std::vector<Request> requests = registerRequests(link.peer());
    ASSERT_EQ(requests.size(), std::size(forms));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(std::string(requests[i].bytes.begin(), requests[i].bytes.end()),
                  std::string("020080") + forms[i].second);
    }
}

// One access and the register word it must produce. The word includes the write bit, and writes
// says whether rw has to count as a write.
struct WordCase {
    const char* name;
    std::int32_t rw;
    std::int32_t page;
    std::int32_t address;
    std::uint16_t word;
    bool writes;
};

// GoogleTest finds these overloads by argument type and prints the name in failure messages.
// Without them it would dump the raw bytes of the struct.
void PrintTo(const WordCase& wordCase, std::ostream* out) { *out << wordCase.name; }
void PrintTo(Encoding encoding, std::ostream* out) { *out << encodingName(encoding); }

class CommandWord : public testing::TestWithParam<std::tuple<WordCase, Encoding>> {};

TEST_P(CommandWord, MessageCarriesTheWordAndReadsTakeBothBytes) {
    const WordCase& c = std::get<0>(GetParam());
    const Encoding encoding = std::get<1>(GetParam());
    CommandLink link(commandInstrument(encoding == Encoding::Text ? kProbeText : kProbeBinary));
    ETHTEST_REQUIRE_LISTENING(link.peer());
    ASSERT_TRUE(link.open());

    // The two bytes differ, so sending them in the wrong order would be noticed.
    const std::uint16_t written = 0x0102;
    // A write must leave its value alone, while a read starts from the marker value so that a
    // missing store is seen.
    std::uint16_t value = c.writes ? written : kUntouched;
    EXPECT_TRUE(qvconnector_accessRegister(link.instance(), c.rw, c.page, c.address, &value));
    // No register is 8 bits wide on this protocol: both reply bytes count.
    EXPECT_EQ(value, c.writes ? written : 0xC0A8);

    const std::vector<Request> requests = registerRequests(link.peer());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(hex(requests[0].bytes), hex(message(encoding, c.writes, c.word, written)));
}

// The word is the write bit at 0x8000, plus the page's low four bits shifted left by 11, plus the
// address's low eleven bits. Page 0x13 keeps 3, which gives 0x1800, and address 5 makes it 0x1805.
// Address 0x800B keeps 0x00B, so the top bit in its expected word comes from the direction, not
// from the address.
const WordCase kWordCases[] = {
    {"WriteRegister4", 1, 0, 4, 0x8004, true},
    {"ReadPage2Address0x10", 0, 2, 0x10, 0x1010, false},
    {"ReadPage15Address2047", 0, 15, 2047, 0x7FFF, false},
    {"WritePage15Address2047", 1, 15, 2047, 0xFFFF, true},
    // Bit 0 of the direction alone decides.
    {"Rw2Reads", 2, 0, 4, 0x0004, false},
    {"Rw3Writes", 3, 0, 4, 0x8004, true},
    {"Rw0x10001Writes", 0x10001, 0, 4, 0x8004, true},
    // Four page bits and eleven address bits; everything above is cut off.
    {"Page0x13IsPage3", 0, 0x13, 5, 0x1805, false},
    {"Page0x103IsPage3", 0, 0x103, 5, 0x1805, false},
    {"Page16IsPage0", 0, 16, 5, 0x0005, false},
    {"Address0x0FFFIs0x7FF", 0, 0, 0x0FFF, 0x07FF, false},
    {"Address0x0800IsAddress0", 0, 0, 0x0800, 0x0000, false},
    {"WriteAddress0x800BIsRegister11", 1, 0, 0x800B, 0x800B, true},
    {"ReadRegister11", 0, 0, 11, 0x000B, false},
    {"ReadRegister16", 0, 0, 16, 0x0010, false},
};

// Runs each word case once in binary and once in text.
INSTANTIATE_TEST_SUITE_P(Cases, CommandWord,
                         testing::Combine(testing::ValuesIn(kWordCases),
                                          testing::Values(Encoding::Binary, Encoding::Text)),
                         [](const testing::TestParamInfo<CommandWord::ParamType>& info) {
                             // Test names must be unique and may hold only letters, digits and
                             // underscores here, so the encoding is appended, as in
                             // WriteRegister4Text.
                             return std::string(std::get<0>(info.param).name) +
                                    encodingName(std::get<1>(info.param));
                         });

// ---- Replies ----------------------------------------------------------------------------------

struct ReplyCase {
    // One scripted reply to a single access, with whether the access must succeed and what the
    // caller's variable must hold afterwards.
    const char* name;
    bool write;
    Bytes reply;
    bool accepted;
    std::uint16_t value;  // after the access
};

void PrintTo(const ReplyCase& replyCase, std::ostream* out) { *out << replyCase.name; }

class CommandReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(CommandReply, OnlyTheRightKindAndMarkerAreAccepted) {
    const ReplyCase& c = GetParam();
    // The probe gets a fixed binary answer, so the reply under test reaches the register access
    // and not the open.
    CommandLink link([&c](const Request& request) {
        return request.probe ? Answer::reply({kProbeBinary}) : Answer::reply(c.reply);
    });
    ETHTEST_REQUIRE_LISTENING(link.peer());
    ASSERT_TRUE(link.open());

    // For the write cases this is also the value sent, and it must still be there whether or not
    // the reply is accepted.
    std::uint16_t value = kUntouched;
    const Stopwatch clock;
    EXPECT_EQ(qvconnector_accessRegister(link.instance(), c.write ? 1 : 0, 0, 3, &value) != 0,
              c.accepted);
    EXPECT_EQ(value, c.value);
    EXPECT_LT(clock.seconds(), 1.0) << "a complete reply is judged at once";
}

// Each refused reply breaks the kind, the marker or both, and leaves the variable untouched. The
// value is read low byte first, so 34 12 is 0x1234, and extra bytes after a marker in the right
// place do no harm. A read reply to a write is refused although it is valid for a read.
const ReplyCase kReplyCases[] = {
    {"ReadValid", false, {0x03, 0xA8, 0xC0, 0xBA}, true, 0xC0A8},
    {"ReadBadMarker", false, {0x03, 0xA8, 0xC0, 0x00}, false, kUntouched},
    {"ReadWriteKind", false, {0x02, 0xA8, 0xC0, 0xBA}, false, kUntouched},
    {"ReadBytesAfterMarkerIgnored", false, {0x03, 0x34, 0x12, 0xBA, 0x99, 0x98}, true, 0x1234},
    {"WriteValid", true, {0x02, 0xBA}, true, kUntouched},
    {"WriteBadMarker", true, {0x02, 0x00}, false, kUntouched},
    {"WriteReadKind", true, {0x03, 0xBA}, false, kUntouched},
    {"WriteGivenAReadReply", true, {0x03, 0xA8, 0xC0, 0xBA}, false, kUntouched},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommandReply, testing::ValuesIn(kReplyCases),
                         [](const testing::TestParamInfo<ReplyCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Boot loader ------------------------------------------------------------------------------

TEST(CommandBootLoader, AlwaysAWriteWithTheWriteBitFromBitZeroOfTheFlag) {
    // Here the flag sets just the top bit of the word; the message kind stays a write.
    struct BootCase {
        std::int32_t flag;
        std::int32_t page;
        std::int32_t address;
        std::uint16_t word;
    };
    // The last row cuts both fields: page 0x13 keeps 3 (0x1800), address 0x0FFF keeps 0x7FF, and
    // the write bit makes 0x9FFF. Flags 2 and 3 show that bits above bit 0 are ignored.
    const BootCase cases[] = {
        {1, 1, 5, 0x8805}, {0, 1, 5, 0x0805},         {3, 1, 5, 0x8805},
        {2, 1, 5, 0x0805}, {1, 0x13, 0x0FFF, 0x9FFF},
    };
    for (const Encoding encoding : {Encoding::Binary, Encoding::Text}) {
        SCOPED_TRACE(encodingName(encoding));
        CommandLink link(commandInstrument(encoding == Encoding::Text ? kProbeText : kProbeBinary));
        ETHTEST_REQUIRE_LISTENING(link.peer());
        ASSERT_TRUE(link.open());
        // The two data bytes go out in the order given, which equals the value 0x1234 sent low
        // byte first.
        const std::uint8_t data[2] = {0x34, 0x12};
        for (const BootCase& c : cases) {
            EXPECT_TRUE(qvconnector_bootLoader(link.instance(), c.flag, c.page, c.address, data));
        }
        const std::vector<Request> requests = registerRequests(link.peer());
        ASSERT_EQ(requests.size(), std::size(cases));
        for (std::size_t i = 0; i < requests.size(); ++i) {
            // The write form is expected even for flag 0: word 0x0805 in binary is 02 05 08 34 12,
            // with kind 02 but the top bit of the word clear.
            EXPECT_EQ(hex(requests[i].bytes), hex(message(encoding, true, cases[i].word, 0x1234)))
                << "flag " << cases[i].flag << " page " << cases[i].page;
        }
    }
}

TEST(CommandBootLoader, ResultIsTheInstrumentsAcknowledgement) {
    // A good acknowledgement, then one with a wrong marker, then one with the read kind. The
    // script refers to this array, so it is declared before the link and outlives it.
    const Bytes replies[] = {{0x02, 0xBA}, {0x02, 0x00}, {0x03, 0xBA}};
    CommandLink link([&replies](const Request& request) {
        // Relies on the first write arriving as request number 1: (1 - 1) % 3 picks 02 BA, and
        // numbers 2 and 3 pick the two refusals. An additional request in between would shift the
        // replies against the expectations below.
        return request.probe ? Answer::reply({kProbeBinary})
                             : Answer::reply(replies[(request.number - 1) % 3]);
    });
    ETHTEST_REQUIRE_LISTENING(link.peer());
    ASSERT_TRUE(link.open());
    const std::uint8_t data[2] = {0x34, 0x12};
    EXPECT_TRUE(qvconnector_bootLoader(link.instance(), 1, 1, 5, data));
    EXPECT_FALSE(qvconnector_bootLoader(link.instance(), 1, 1, 5, data));
    EXPECT_FALSE(qvconnector_bootLoader(link.instance(), 1, 1, 5, data));
}

// ---- Encoding probe ---------------------------------------------------------------------------

struct ProbeCase {
    // One answer to the probe and the encoding the following read must use.
    const char* name;
    Answer answer;
    bool text;     // encoding of the read that follows
    double slowS;  // the open takes at least this long (the probe's 2 s wait), or 0
};

void PrintTo(const ProbeCase& probeCase, std::ostream* out) { *out << probeCase.name; }

class EncodingProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(EncodingProbe, FirstReplyByteDecidesAndTheConnectionStands) {
    const ProbeCase& c = GetParam();
    CommandLink link([&c](const Request& request) {
        if (request.probe) return c.answer;
        return Answer::reply(readReply(0x0042));
    });
    ETHTEST_REQUIRE_LISTENING(link.peer());

    const Stopwatch clock;
    ASSERT_TRUE(link.open()) << "the probe's outcome never fails the open";
    const double openS = clock.seconds();
    // A silent probe must be waited for, yet the open has to end within 4 s. An answered probe
    // must not use up the wait, hence the 1 s limit in the other branch.
    if (c.slowS > 0) {
        EXPECT_GT(openS, c.slowS);
        EXPECT_LT(openS, 4.0);
    } else {
        EXPECT_LT(openS, 1.0);
    }

    std::uint16_t value = 0;
    EXPECT_TRUE(qvconnector_accessRegister(link.instance(), 0, 0, 0x1A, &value));
    EXPECT_EQ(value, 0x0042);
    const std::vector<Request> requests = link.peer().requests(kCommandPort);
    // Exactly the probe and the read. For the silent case this also shows that the reconnect
    // before the read sends no second probe.
    ASSERT_EQ(requests.size(), 2u);
    // The probe is the two characters "01", not a byte of value 1, whatever encoding is chosen
    // afterwards.
    EXPECT_EQ(requests[0].bytes, asciiBytes("01"));
    EXPECT_EQ(hex(requests[1].bytes), hex(c.text ? asciiBytes("031a00") : Bytes{0x03, 0x1A, 0x00}));
}

// Just a first byte of exactly 01 selects text. 02 01 stays binary although a 01 follows, and 01
// 00 00 is text despite the bytes after it. The silent case expects at least 1.5 s, a margin below
// the 2 s wait.
const ProbeCase kProbeCases[] = {
    {"Answer01IsText", Answer::reply({0x01}), true, 0},
    {"Answer00IsBinary", Answer::reply({0x00}), false, 0},
    {"AnswerFFIsBinary", Answer::reply({0xFF}), false, 0},
    {"OnlyTheFirstByteCounts", Answer::reply({0x01, 0x00, 0x00}), true, 0},
    {"FirstByteNot01", Answer::reply({0x02, 0x01}), false, 0},
    // A new link speaks binary until a probe says otherwise.
    {"SilentStartsBinary", Answer::silent(), false, 1.5},
};

INSTANTIATE_TEST_SUITE_P(Answers, EncodingProbe, testing::ValuesIn(kProbeCases),
                         [](const testing::TestParamInfo<ProbeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(EncodingProbe, InstrumentThatClosesOnTheProbeStillCountsAsConnected) {
    // The script closes on register requests too, so the access below has to fail even if it
    // connects again.
    CommandLink link([](const Request&) { return Answer::closeConnection(); });
    ETHTEST_REQUIRE_LISTENING(link.peer());
    const Stopwatch clock;
    EXPECT_TRUE(link.open());
    EXPECT_LT(clock.seconds(), 1.0) << "a closed connection is not a silent one";
    std::uint16_t value = kUntouched;
    EXPECT_FALSE(qvconnector_accessRegister(link.instance(), 0, 0, 3, &value));
    EXPECT_EQ(value, kUntouched);
}

TEST(EncodingProbe, ConnectionWithoutProbeAnswerKeepsThePreviousEncoding) {
    // Probe n is answered by probeAnswers[n - 1]; silent where empty. (After a silent probe the
    // first access reconnects, without probing again, so probes and connections differ.)
    const std::vector<Bytes> probeAnswers = {{kProbeText}, {}, {kProbeBinary}, {}};
    // Connection 1 learns text and silent connection 2 keeps it; connection 3 learns binary and
    // silent connection 4 keeps that. Both encodings are carried over once, so falling back to a
    // fixed default would fail one of the two.
    const bool expectText[] = {true, true, false, false};
    // The script advances this while the test is inside a library call, so it is atomic. It is
    // declared before the link because the script holds a reference to it.
    std::atomic<int> probes{0};
    CommandLink link([&probeAnswers, &probes](const Request& request) {
        if (!request.probe) return Answer::reply(readReply(0x0042));
        // The count before the increment is the index, so the first probe takes entry 0. Each open
        // may probe just once, since a fifth probe would read past the four entries.
        const Bytes& answer = probeAnswers[static_cast<std::size_t>(probes++)];
        return answer.empty() ? Answer::silent() : Answer::reply(answer);
    });
    ETHTEST_REQUIRE_LISTENING(link.peer());

    // The same instance is opened and closed four times, because the encoding to be kept lives in
    // it; a new instance would start with binary.
    for (std::size_t connection = 0; connection < probeAnswers.size(); ++connection) {
        SCOPED_TRACE("connection " + std::to_string(connection + 1));
        ASSERT_TRUE(link.open());
        std::uint16_t value = 0;
        EXPECT_TRUE(qvconnector_accessRegister(link.instance(), 0, 0, 0x1A, &value));
        EXPECT_TRUE(qvconnector_closeConnection(link.instance()));
        const std::vector<Request> requests = registerRequests(link.peer());
        // The peer's list covers all connections so far, so it grows by one read per round and the
        // last entry belongs to this connection.
        ASSERT_EQ(requests.size(), connection + 1);
        EXPECT_EQ(hex(requests.back().bytes),
                  hex(expectText[connection] ? asciiBytes("031a00") : Bytes{0x03, 0x1A, 0x00}));
    }
}

}  // namespace
}  // namespace ethtest
