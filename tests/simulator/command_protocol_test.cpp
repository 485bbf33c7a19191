// The command protocol of qvsim: binary and text messages, binary replies, the encoding probe
// and resynchronisation after bytes it cannot parse.
#include <gtest/gtest.h>

#include <ostream>

#include "raw_client.h"
#include "support/sim_process.h"

namespace simtest {
namespace {

using qvtest::SimProcess;

// Copies the characters as raw byte values with no terminator, so "01" becomes 0x30 0x31, which is
// what qvsim logs as rx=3031 for the probe.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct EncodingCase {
    const char* name;
    Bytes writeMessage;  // writes 0xABCD to register 4 (word 0x8004)
    Bytes readMessage;   // reads register 4
    // Must be the word that stands directly before "write" or "read" in the log line, because the
    // test glues it to the rest of the expected text.
    const char* logTag;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as EncodingCase.
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class QvsimEncodings : public ::testing::TestWithParam<EncodingCase> {};

// Sends the same write and read in the case's encoding. The expected replies are written out once
// for all cases, because a text message is answered in binary too.
TEST_P(QvsimEncodings, WriteThenReadRegisterFourWithBinaryReplies) {
    const EncodingCase& param = GetParam();
    SimProcess sim({"--no-frame", "--verbose"});
    QVTEST_REQUIRE_SIM(sim);
    auto client = RawClient::connect(sim.address(), qvtest::kCommandPort);
    ASSERT_TRUE(client);

    ASSERT_TRUE(client->send(param.writeMessage));
    EXPECT_EQ(client->receive(2, 2000), (Bytes{0x02, 0xBA}));
    ASSERT_TRUE(client->send(param.readMessage));
    // The value comes back low byte first between the kind byte 0x03 and the closing 0xBA, so
    // 0xABCD arrives as CD AB.
    EXPECT_EQ(client->receive(4, 2000), (Bytes{0x03, 0xCD, 0xAB, 0xBA}));

    // The read is the last request, so once its line has arrived the write's line is there as
    // well. That is why the log checks below can use a timeout of 0.
    ASSERT_TRUE(sim.waitForLine("read word=0x0004", 2000));
    // The log must show the bytes as they were received, so text messages are expected as
    // characters, not as decoded values.
    EXPECT_EQ(sim.rxOf("command"), (std::vector<Bytes>{param.writeMessage, param.readMessage}));
    EXPECT_TRUE(sim.waitForLine(std::string(param.logTag) + " write word=0x8004 value=0xabcd", 0));
    EXPECT_TRUE(sim.waitForLine(std::string(param.logTag) + " read word=0x0004 value=0xabcd", 0));
}

// The two text cases differ just in the case of the value's hex digits, since the read message
// contains no letters.
INSTANTIATE_TEST_SUITE_P(AllForms, QvsimEncodings,
                         ::testing::Values(EncodingCase{"Binary",
                                                        {0x02, 0x04, 0x80, 0xCD, 0xAB},
                                                        {0x03, 0x04, 0x00},
                                                        "binary"},
                                           EncodingCase{"Text",
                                                        bytesOf("02"
                                                                "0480"
                                                                "cdab"),
                                                        bytesOf("030400"), "text"},
                                           EncodingCase{"UpperCaseText",
                                                        bytesOf("02"
                                                                "0480"
                                                                "CDAB"),
                                                        bytesOf("030400"), "text"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QvsimCommand, TextFormPutsTheLowByteFirst) {
    SimProcess sim({"--no-frame", "--verbose"});
    QVTEST_REQUIRE_SIM(sim);
    auto client = RawClient::connect(sim.address(), qvtest::kCommandPort);
    ASSERT_TRUE(client);

    // 0x0ABC in text is "bc0a": written as text, read back in binary.
    ASSERT_TRUE(client->send("02" + textForm(0x8123) + "bc0a"));
    EXPECT_EQ(client->receive(2, 2000), (Bytes{0x02, 0xBA}));
    // The write word 0x8123 is the register 0x0123 with bit 15 set, so the read uses 0x0123.
    // Taking the text high byte first would give 0xBC0A here.
    EXPECT_EQ(commandRead(*client, 0x0123), 0x0ABC);
    EXPECT_TRUE(sim.waitForLine("text write word=0x8123 value=0x0abc", 2000));
}

struct ProbeCase {
    // Serves both as the value of --encoding and as the generated test name, so it may hold only
    // characters allowed in a GoogleTest name.
    const char* encoding;
    // Empty means that the probe must stay unanswered.
    Bytes reply;
    const char* logged;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.encoding; }

class QvsimProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(QvsimProbe, ProbeIsAnsweredByTheEncodingOptionAndBothEncodingsStillWork) {
    const ProbeCase& param = GetParam();
    SimProcess sim({"--no-frame", "--verbose", "--encoding", param.encoding});
    QVTEST_REQUIRE_SIM(sim);
    auto client = RawClient::connect(sim.address(), qvtest::kCommandPort);
    ASSERT_TRUE(client);

    ASSERT_TRUE(client->send("01"));
    // Silence can only be shown by letting the wait run out, so the empty case waits a short 300
    // ms, while 2000 ms is merely an upper limit for a reply that should come.
    EXPECT_EQ(client->receive(1, param.reply.empty() ? 300 : 2000), param.reply);
    EXPECT_TRUE(sim.waitForLine(std::string("probe rx=3031 reply=") + param.logged, 2000));

    // Reads register 9 in binary and then in text ("030900" is kind 03 and word 0x0009, low byte
    // first). Both must work after any probe answer, even none.
    EXPECT_EQ(commandRead(*client, 9), 0x0105);
    ASSERT_TRUE(client->send("030900"));
    EXPECT_EQ(client->receive(4, 2000), (Bytes{0x03, 0x05, 0x01, 0xBA}));
}

INSTANTIATE_TEST_SUITE_P(AllEncodings, QvsimProbe,
                         ::testing::Values(ProbeCase{"binary", {0x00}, "00"},
                                           ProbeCase{"text", {0x01}, "01"},
                                           ProbeCase{"none", {}, "none"}),
                         [](const auto& info) { return std::string(info.param.encoding); });

// Pins the default: without --encoding the answer is the same 0x00 as with "binary".
TEST(QvsimCommand, DefaultProbeAnswerIsBinary) {
    SimProcess sim({"--no-frame"});
    QVTEST_REQUIRE_SIM(sim);
    auto client = RawClient::connect(sim.address(), qvtest::kCommandPort);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("01"));
    EXPECT_EQ(client->receive(1, 2000), Bytes{0x00});
}

TEST(QvsimCommand, UnparseableBytesAreDroppedOneAtATimeUntilAMessageStarts) {
    SimProcess sim({"--no-frame", "--verbose"});
    QVTEST_REQUIRE_SIM(sim);
    auto client = RawClient::connect(sim.address(), qvtest::kCommandPort);
    ASSERT_TRUE(client);

    // "0x" cannot start a message, nor can "x" or 'g' inside a text read; the parser skips
    // byte by byte and finds the binary read behind them.
    Bytes stream = bytesOf("0x03g9");
    // These bytes follow the junk in the same send, so the parser has to find the message start by
    // itself, without help from a pause.
    const Bytes read = binaryRead(9);
    stream.insert(stream.end(), read.begin(), read.end());
    ASSERT_TRUE(client->send(stream));
    EXPECT_EQ(client->receive(4, 2000), (Bytes{0x03, 0x05, 0x01, 0xBA}));
    EXPECT_TRUE(sim.waitForLine("error=unparseable", 2000));
    ASSERT_TRUE(sim.waitForLine("binary read word=0x0009", 2000));
    // The last logged message must be exactly the three-part read, with none of the dropped bytes
    // attached to it.
    EXPECT_EQ(sim.rxOf("command").back(), read);
}

TEST(QvsimCommand, MessagesAreFoundWhateverTheirSegmentation) {
    SimProcess sim({"--no-frame"});
    QVTEST_REQUIRE_SIM(sim);
    auto client = RawClient::connect(sim.address(), qvtest::kCommandPort);
    ASSERT_TRUE(client);

    // Three messages in one send, then one message a byte at a time.
    Bytes batch = bytesOf("01");
    const Bytes write = binaryWrite(0x8030, 0xBEEF);
    batch.insert(batch.end(), write.begin(), write.end());
    const Bytes textRead = bytesOf("033000");
    batch.insert(batch.end(), textRead.begin(), textRead.end());
    ASSERT_TRUE(client->send(batch));
    // The replies come in request order: 00 for the probe, 02 BA for the write, then 03 EF BE BA
    // for the text read of 0x0030, which already sees the value 0xBEEF.
    EXPECT_EQ(client->receive(7, 2000), (Bytes{0x00, 0x02, 0xBA, 0x03, 0xEF, 0xBE, 0xBA}));

    // Ten characters in ten sends: kind 02, word 0x8030 and value 0x0001, both low byte first. The
    // message must not be answered or dropped while it is still incomplete.
    for (std::uint8_t byte : bytesOf("02"
                                     "3080"
                                     "0100"))
        ASSERT_TRUE(client->send(Bytes{byte}));
    EXPECT_EQ(client->receive(2, 2000), (Bytes{0x02, 0xBA}));
    EXPECT_EQ(commandRead(*client, 0x0030), 0x0001);
}

}  // namespace
}  // namespace simtest
