// Error's reason() and kind() for each kind of failure, produced for real against qvsim and a
// peer that streams bytes nobody asked for: the words and the kind of the library's own `fail`
// line for the call. This program names the trace file itself (QVCONNECTOR_TRACE, set before
// its first instance), so the header reads the caller's file and the test reads the same lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <qvconnector.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "cpp/trace_file.h"
#include "support/sim_process.h"

namespace {

using qvconnector::Error;
using qvconnector::Instrument;
using qvtest::expectReason;
using qvtest::lastFailLine;
using qvtest::traceText;

// A peer on port 6653 of its own address that sends bytes without pause once it accepts.
class StreamingPeer {
  public:
    explicit StreamingPeer(const std::string& address) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(qvtest::kFramePort);
        inet_pton(AF_INET, address.c_str(), &where.sin_addr);
        const int yes = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
                     listen(listener_, 4) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~StreamingPeer() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    bool listening() const { return listening_; }

  private:
    void serve() {
        const int peer = accept(listener_, nullptr, nullptr);
        if (peer < 0) return;
        // Pieces longer than a frame: a receive that meets one has more than a frame, never
        // exactly one. Frame-sized pieces would now and then be taken whole for an answer, which
        // nothing in a frame reply can tell apart (the header says so).
        const std::string noise(300, '\x55');
        while (!stop_ && send(peer, noise.data(), noise.size(), MSG_NOSIGNAL) > 0) {
        }
        close(peer);
    }

    int listener_ = -1;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void readTwice(const std::string& address) {
    auto instrument = Instrument::ethernet(address);
    for (int i = 0; i < 2; ++i) instrument.readRegister(20);
}

TEST(CppReasons, EachKindOfFailureOnEthernet) {
    struct Case {
        const char* name;
        std::vector<std::string> options;  // empty: nothing listens
        bool opening;
        const char* kind;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"refused", {}, true, "unreachable", "port 6653 refused, port 7 refused"},
        {"blackholed",
         {"--no-command", "--blackhole"},
         true,
         "timeout",
         "port 6653 timed out after 5.0 s, port 7 refused"},
        {"silent", {"--no-command", "--fault", "silent"}, false, "timeout", "no reply within 2 s"},
        {"garbling",
         {"--no-command", "--fault", "garbage:3"},
         false,
         "garbled",
         "reply of 3 bytes, not one frame"},
        {"closing",
         {"--no-command", "--fault", "close-after:1"},
         false,
         "closed",
         "closed by the instrument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<qvtest::SimProcess> sim;
        std::string address = qvtest::loopbackAddressFor(qvtest::currentTestName() + c.name);
        if (!c.options.empty()) {
            sim.emplace(c.options, c.name);
            QVTEST_REQUIRE_SIM(*sim);
            address = sim->address();
        }
        expectReason([&] { readTwice(address); }, c.opening ? "openConnection" : "accessRegister",
                     c.kind, c.reason);
    }
}

TEST(CppReasons, FailuresFoundBeforeAnyTraffic) {
    // Address text the library refuses, a USB instrument that is not there, a moved-from
    // instrument (a null instance, whose lines are the process's).
    expectReason([] { Instrument::ethernet("127.1"); }, "openConnection", "address");
    expectReason([] { Instrument::usb(0, 7); }, "openConnection", "usb",
                 "USB not found (type 7, position 0)");
    qvtest::SimProcess sim({"--no-command"});
    QVTEST_REQUIRE_SIM(sim);
    auto instrument = Instrument::ethernet(sim.address());
    Instrument other = std::move(instrument);
    const std::size_t start = traceText().size();
    try {
        instrument.ip();
        ADD_FAILURE() << "a moved-from instrument read its address";
    } catch (const Error& error) {
        const auto line = lastFailLine(start, "ipReader");
        ASSERT_TRUE(line);
        EXPECT_EQ(error.reason(), line->reason);
        EXPECT_EQ(error.kind(), line->kind);
    }
    EXPECT_EQ(other.boardId(), 3917);
}

TEST(CppReasons, ArgumentsOutOfRangeAreTheHeadersOwn) {
    qvtest::SimProcess sim({"--no-command"});
    QVTEST_REQUIRE_SIM(sim);
    auto instrument = Instrument::ethernet(sim.address());
    const std::size_t start = traceText().size();
    try {
        instrument.readRegister(2048);
        ADD_FAILURE() << "register 2048 was read";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), "argument");
        EXPECT_EQ(error.reason(), "the register must be 0 to 2047 and the page 0 to 15");
    }
    EXPECT_FALSE(lastFailLine(start, "accessRegister")) << "the library was called";
}

TEST(CppReasons, ACallWhileAnotherThreadIsInsideIsBusy) {
    qvtest::SimProcess sim({"--no-command", "--fault", "silent"});
    QVTEST_REQUIRE_SIM(sim);
    auto instrument = Instrument::ethernet(sim.address());
    std::atomic<bool> started{false};
    std::thread slow([&] {
        started = true;
        EXPECT_THROW(instrument.readRegister(20), Error);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside its 2 s
    expectReason([&] { instrument.readRegister(21); }, "accessRegister", "busy");
    slow.join();
}

TEST(CppReasons, AStreamOfUnaskedBytes) {
    const std::string address = qvtest::loopbackAddressFor(qvtest::currentTestName());
    StreamingPeer peer(address);
    ASSERT_TRUE(peer.listening());
    const std::size_t start = traceText().size();
    try {
        auto instrument = Instrument::ethernet(address);
        // The stream is under way before the first request, so each request meets noise.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int i = 0; i < 2; ++i) instrument.readRegister(20);
        ADD_FAILURE() << "a streaming peer answered";
    } catch (const Error& error) {
        const std::string call =
            error.operation() == "opening the connection" ? "openConnection" : "accessRegister";
        const auto line = lastFailLine(start, call);
        ASSERT_TRUE(line) << "the library wrote no fail line for " << call;
        EXPECT_EQ(error.reason(), line->reason);
        EXPECT_EQ(error.kind(), line->kind);
    }
}

}  // namespace
