// qvconnector.hpp against qvsim: each operation's value, each write read back, and each kind of
// failure thrown as Error with the operation's name.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <qvconnector.hpp>
#include <string>

#include "support/sim_process.h"

namespace {

using qvconnector::Error;
using qvconnector::Instrument;

// The instrument qvsim makes of these options.
const std::vector<std::string> kInstrument = {
    "--no-command", "--ip",  "192.168.7.9",       "--mask",     "255.255.0.0", "--gateway",
    "192.168.7.1",  "--mac", "02:51:56:0a:0b:0c", "--board-id", "0x2711",      "--fw-rev",
    "0x0105"};

// Runs the call and returns the operation of the Error it throws ("" when it throws none);
// what: its what() without the ": REASON" that ends it.
std::string thrownOperation(const std::function<void()>& call, std::string* what = nullptr,
                            std::string* kind = nullptr) {
    // Only Error is caught; an exception of another type passes through to the calling test.
    try {
        call();
    } catch (const Error& error) {
        const std::string text = error.what();
        const std::string tail = ": " + error.reason();
        EXPECT_FALSE(error.reason().empty()) << text;
        // The min keeps the start position from wrapping below zero, which would make substr
        // throw. With a text of 5 characters and a tail of 9 it starts at 0 and compares the whole
        // text, so the mismatch is reported as a failed expectation.
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail);
        // The expectations above do not stop the function, so this runs after a mismatch too. For
        // a text shorter than the tail the unsigned difference wraps to a huge count and the whole
        // text is handed back.
        if (what != nullptr) *what = text.substr(0, text.size() - tail.size());
        if (kind != nullptr) *kind = error.kind();
        return error.operation();
    }
    return "";
}

// Pairs a call with the operation name its Error must carry. The instrument is a parameter rather
// than a capture, so one table serves both an open instrument and one that was moved from.
struct Operation {
    const char* operation;
    std::function<void(Instrument&)> call;
};

// Every operation of an open instrument, with the name its failure carries.
const std::vector<Operation>& operations() {
    // Built on the first call and shared by reference afterwards. Values the calls return are
    // discarded, since the table is used for failures. The numbers in a name must match what its
    // lambda passes: readRegister(20) gives no page and is named page 0, writeRegister(40, 7, 3)
    // writes 7 to register 40 of page 3.
    static const std::vector<Operation> table = {
        {"reading the IP address", [](Instrument& i) { i.ip(); }},
        {"reading the netmask", [](Instrument& i) { i.netmask(); }},
        {"reading the gateway", [](Instrument& i) { i.gateway(); }},
        {"reading the MAC address", [](Instrument& i) { i.mac(); }},
        {"reading the board id", [](Instrument& i) { i.boardId(); }},
        {"reading the firmware revision", [](Instrument& i) { i.firmwareRevision(); }},
        {"reading the compatible-mode address", [](Instrument& i) { i.compatibleIp(); }},
        {"setting the IP address", [](Instrument& i) { i.setIp(0x0A000001); }},
        {"setting the netmask", [](Instrument& i) { i.setNetmask(0xFFFFFF00); }},
        {"setting the gateway", [](Instrument& i) { i.setGateway(0x0A0000FE); }},
        {"setting the compatible-mode address",
         [](Instrument& i) { i.setCompatibleIp(0x0A000002); }},
        {"reading register 20 of page 0", [](Instrument& i) { i.readRegister(20); }},
        {"writing register 40 of page 3", [](Instrument& i) { i.writeRegister(40, 7, 3); }},
        {"passing a value to the boot loader", [](Instrument& i) { i.bootLoader(1, 0, 40, 7); }},
    };
    return table;
}

// The expected numbers follow from the options in kInstrument, so the two must be changed
// together.
TEST(CppInstrument, ReadsTheInstrumentsValues) {
    qvtest::SimProcess sim(kInstrument);
    QVTEST_REQUIRE_SIM(sim);
    auto instrument = Instrument::ethernet(sim.address());
    // The first part of the dotted address is the highest byte: 192 is 0xC0, 168 is 0xA8, then 7
    // and 9 give 0xC0A80709.
    EXPECT_EQ(instrument.ip(), 0xC0A80709u);
    EXPECT_EQ(qvconnector::dotted(instrument.ip()), "192.168.7.9");
    EXPECT_EQ(instrument.netmask(), 0xFFFF0000u);
    EXPECT_EQ(instrument.gateway(), 0xC0A80701u);
    EXPECT_EQ(instrument.mac(), 0x0251560A0B0CULL);
    // The board id is not the raw word: for the option 0x2711 the test expects 3917 here, while
    // register 20, read at the end, gives 0x2711 itself.
    EXPECT_EQ(instrument.boardId(), 3917);
    EXPECT_EQ(instrument.firmwareRevision(), 0x0105);
    // The compatible-mode address comes the same way round as ip().
    EXPECT_EQ(instrument.compatibleIp(), 0xC0A80709u);
    EXPECT_EQ(instrument.readRegister(20), 0x2711);
}

TEST(CppInstrument, WritesAreReadBack) {
    qvtest::SimProcess sim(kInstrument);
    QVTEST_REQUIRE_SIM(sim);
    auto instrument = Instrument::ethernet(sim.address());
    // One write with the read that must show it. The read returns 64 bits so that addresses and
    // register words fit the same table, and the lambdas refer to the test's instrument, which
    // outlives them.
    struct Write {
        const char* what;
        std::function<void()> write;
        std::function<std::uint64_t()> read;
        std::uint64_t expected;
    };
    // The order matters for register 40: page 0 gets 0x1234 first and page 3 gets 0xBEEF after it,
    // so a write that ignored its page would overwrite the earlier value and show in the check
    // after the loop.
    const std::vector<Write> writes = {
        {"netmask", [&] { instrument.setNetmask(0xFFFFFF00); },
         [&] { return instrument.netmask(); }, 0xFFFFFF00},
        {"gateway", [&] { instrument.setGateway(0x0A0000FE); },
         [&] { return instrument.gateway(); }, 0x0A0000FE},
        {"register of page 0", [&] { instrument.writeRegister(40, 0x1234); },
         [&] { return instrument.readRegister(40); }, 0x1234},
        {"register of page 3", [&] { instrument.writeRegister(40, 0xBEEF, 3); },
         [&] { return instrument.readRegister(40, 3); }, 0xBEEF},
        {"compatible-mode address", [&] { instrument.setCompatibleIp(0xC0A80114); },
         [&] { return instrument.compatibleIp(); }, 0xC0A80114},
        {"ip", [&] { instrument.setIp(0x0A000001); }, [&] { return instrument.ip(); }, 0x0A000001},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(write.what);
        // A write that throws ends the test here, so its old value is not then compared as if it
        // had been written.
        ASSERT_NO_THROW(write.write());
        EXPECT_EQ(write.read(), write.expected);
    }
    EXPECT_EQ(instrument.readRegister(40), 0x1234) << "page 3's write reached page 0";
    // Nothing is read back for this call; the check is that it does not throw.
    EXPECT_NO_THROW(instrument.bootLoader(1, 0, 41, 0x5678));
}

TEST(CppInstrument, EveryOperationThrowsItsNameWhenTheReplyIsNoAnswer) {
    // 300 bytes of noise for each request: more than one frame, so each access fails at once.
    qvtest::SimProcess sim({"--no-command", "--fault", "garbage:300"});
    QVTEST_REQUIRE_SIM(sim);
    auto instrument = Instrument::ethernet(sim.address());
    for (const Operation& operation : operations()) {
        // The skip compares the full text of the table's entry, so both must be changed together.
        // Otherwise the entry would run, throw nothing and give an empty string where its name is
        // expected.
        if (std::string(operation.operation) == "passing a value to the boot loader") {
            continue;  // a frame boot-loader write awaits no answer, so noise cannot fail it
        }
        std::string what;
        std::string kind;
        EXPECT_EQ(thrownOperation([&] { operation.call(instrument); }, &what, &kind),
                  operation.operation);
        EXPECT_EQ(what, std::string(operation.operation) + " failed on Ethernet instrument " +
                            sim.address());
        EXPECT_EQ(kind, "garbled") << operation.operation;
    }
}

// The boot-loader entry is not skipped here: unlike with a noisy reply, a moved-from instrument is
// expected to fail it as well.
TEST(CppInstrument, EveryOperationOfAMovedFromInstrumentThrowsItsName) {
    qvtest::SimProcess sim(kInstrument);
    QVTEST_REQUIRE_SIM(sim);
    auto instrument = Instrument::ethernet(sim.address());
    Instrument other = std::move(instrument);
    for (const Operation& operation : operations()) {
        std::string what;
        EXPECT_EQ(thrownOperation([&] { operation.call(instrument); }, &what), operation.operation);
        EXPECT_EQ(what, std::string(operation.operation) + " failed on an instrument moved from");
    }
    // The new owner must still have a working connection after all the failed calls on the old
    // one.
    EXPECT_EQ(other.boardId(), 3917);
}

TEST(CppInstrument, OpeningFailuresThrowTheirOperation) {
    // Nothing listens on this test's own address, so both ports refuse.
    const std::string refusing = qvtest::loopbackAddressFor(qvtest::currentTestName());
    struct Case {
        std::string address;
        std::string what;
    };
    // The message repeats the address as given, even when it is empty or the short form 127.1,
    // which some parsers take for 127.0.0.1. The last address needs its explicit length of 12 (9
    // characters, a zero byte, 2 more): without it the string would end at the zero byte and be
    // the valid 127.0.0.1. The message shows that byte as a question mark.
    const std::vector<Case> cases = {
        {refusing, "opening the connection failed on Ethernet instrument " + refusing},
        {"127.1", "opening the connection failed on Ethernet instrument 127.1"},
        {"", "opening the connection failed on Ethernet instrument "},
        {std::string("127.0.0.1\0.5", 12),
         "opening the connection failed on Ethernet instrument 127.0.0.1?.5"},
    };
    for (const Case& c : cases) {
        std::string what;
        EXPECT_EQ(thrownOperation([&] { Instrument::ethernet(c.address); }, &what),
                  "opening the connection");
        EXPECT_EQ(what, c.what);
    }
}

TEST(CppInstrument, ArgumentsOutOfRangeThrowWithoutTraffic) {
    qvtest::SimProcess sim(kInstrument);
    QVTEST_REQUIRE_SIM(sim);
    auto instrument = Instrument::ethernet(sim.address());
    const std::string bound;
    const std::string on = " failed on Ethernet instrument " + sim.address();
    // Each call goes with the operation its Error must name, including the rejected number. 2048
    // and 16 are one past the highest register and page, -1 is one below the lowest.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { instrument.readRegister(2048); }, "reading register 2048 of page 0"},
        {[&] { instrument.readRegister(-1); }, "reading register -1 of page 0"},
        {[&] { instrument.readRegister(1, 16); }, "reading register 1 of page 16"},
        {[&] { instrument.writeRegister(1, 5, -1); }, "writing register 1 of page -1"},
        {[&] { instrument.bootLoader(1, 16, 1, 5); }, "passing a value to the boot loader"},
    };
    for (const auto& c : cases) {
        std::string what;
        EXPECT_EQ(thrownOperation(c.first, &what), c.second);
        EXPECT_EQ(what, c.second + on + bound);
    }
    EXPECT_NO_THROW(instrument.readRegister(2047, 15)) << "the highest register and page are taken";
}

TEST(CppInstrument, UsbPositionsOutsideTheBusOrEmptyThrow) {
    // The two values just outside the valid positions 0 to 31.
    for (int position : {-1, 32}) {
        std::string what;
        EXPECT_EQ(thrownOperation([&] { Instrument::usb(position, 1); }, &what),
                  "finding the instrument");
        EXPECT_EQ(what,
                  "finding the instrument failed on USB position " + std::to_string(position));
    }
    // Without USB instruments here, a position listed as empty or an instrument that is not
    // there fails as the Python package does.
    std::vector<int> types;
    try {
        types = qvconnector::listUsb();
    } catch (const Error& error) {
        EXPECT_EQ(error.operation(), "listing USB instruments");
        return;
    }
    // Fatal, because the loop below indexes 32 entries.
    ASSERT_EQ(types.size(), 32u);
    for (int position = 0; position < 32; ++position) {
        if (types[static_cast<std::size_t>(position)] != 0) continue;
        // An empty position fails under two names: without a type the instrument cannot be found,
        // while with type 7 given the failure is reported by the open. One empty position is
        // enough, so the loop stops after it.
        EXPECT_EQ(thrownOperation([&] { Instrument::usb(position); }), "finding the instrument");
        EXPECT_EQ(thrownOperation([&] { Instrument::usb(position, 7); }), "opening the connection");
        break;
    }
}

// Without a setting of the caller's the header reads private reasons of its own, named to the
// library only for its first call: no child process inherits the name.
TEST(CppInstrument, APrivateTraceGivesReasonsAndNoChildInheritsIt) {
    if (const char* setting = std::getenv("QVCONNECTOR_REASONS"); setting && *setting) {
        GTEST_SKIP() << "QVCONNECTOR_REASONS is set";
    }
    const std::string refusing = qvtest::loopbackAddressFor(qvtest::currentTestName());
    try {
        Instrument::ethernet(refusing);
        // Reached when the open succeeds, which would otherwise let the test pass without checking
        // a reason.
        ADD_FAILURE() << "nothing listens at " << refusing;
    } catch (const Error& error) {
        EXPECT_EQ(error.reason(), "port 6653 refused, port 7 refused");
        EXPECT_EQ(error.kind(), "unreachable");
    }
    // A child process inherits the environment as it stands, so the name must be gone once the
    // first call has returned.
    EXPECT_EQ(std::getenv("QVCONNECTOR_REASONS"), nullptr);
}

// When another part of the program created the library's first instance through the C
// interface, the library read its settings then: the header's file gets no lines, and the
// reason says so rather than guessing. (In a child, so that this process's first instance is
// the C interface's.)
TEST(CppInstrument, ATraceSetUpByAnotherUserFirstGivesNoReason) {
    if (const char* setting = std::getenv("QVCONNECTOR_REASONS"); setting && *setting) {
        GTEST_SKIP() << "QVCONNECTOR_REASONS is set";
    }
    const std::string refusing = qvtest::loopbackAddressFor(qvtest::currentTestName());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // This C-interface instance has to come before the header's first use, since the case
        // depends on which of them is first in the process.
        const ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
        ConnectorInstance* first = qvconnector_createInstance(&config);
        // The exit code carries the result to the parent: 1 when no Error was thrown, 0 for the
        // expected reason and kind, 2 for an Error with others.
        int code = 1;
        try {
            Instrument::ethernet(refusing);
        } catch (const Error& error) {
            code = error.reason() ==
                               "no reason: another user of the library in this process set up its "
                               "trace before this program could" &&
                           error.kind() == "unknown"
                       ? 0
                       : 2;
        }
        qvconnector_destroyInstance(first);
        // Ends the child at once, without exit handlers or a flush of output buffers copied from
        // the parent, and keeps it from returning into the test runner.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Checked first because the exit status has a meaning only for a child that exited, not for
    // one ended by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// 0xC0, 0xA8, 0x01 and 0x02 become 192, 168, 1 and 2; the other two values cover the lowest and
// highest number in every place.
TEST(CppInstrument, DottedPutsTheHighByteFirst) {
    EXPECT_EQ(qvconnector::dotted(0xC0A80102), "192.168.1.2");
    EXPECT_EQ(qvconnector::dotted(0), "0.0.0.0");
    EXPECT_EQ(qvconnector::dotted(0xFFFFFFFF), "255.255.255.255");
}

}  // namespace
