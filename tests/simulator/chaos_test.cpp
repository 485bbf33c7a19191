// Chaos mode: seeded faults that repeat exactly for the same seed and the same requests, and
// that cover every kind of misbehaviour on each protocol.
#include <gtest/gtest.h>

#include <set>

#include "raw_client.h"
#include "support/sim_process.h"

namespace simtest {
namespace {

using qvtest::SimProcess;

constexpr int kRequests = 60;

// The fault of each request ("" for none), in order, for one seed on one protocol. The client
// makes one request at a time, reading them as qvsim logs them, and reconnects when qvsim
// closes the connection.
std::vector<std::string> faultsDrawn(const std::string& seed, bool frame, const std::string& salt) {
    SimProcess sim({frame ? "--no-command" : "--no-frame", "--verbose", "--chaos", seed,
                    "--chaos-rate", "0.7", "--chaos-delay", "20"},
                   salt);
    if (!sim.running()) {
        ADD_FAILURE() << "qvsim did not start: " << sim.failure();
        return {};
    }
    const std::string rx = frame ? "frame rx=" : "command rx=";
    std::vector<std::string> faults;
    std::optional<RawClient> client;
    for (int i = 0; i < kRequests; ++i) {
        if (!client) {
            auto connected = RawClient::connect(sim.address(),
                                                frame ? qvtest::kFramePort : qvtest::kCommandPort);
            if (!connected) break;
            client.emplace(std::move(*connected));
            if (!frame) {
                client->send("01");
                client->receive(1, 2000);
            }
        }
        client->send(frame ? frameRequest(9) : binaryRead(9));
        if (!sim.waitForLineCount(rx, faults.size() + 1, 2000)) break;
        std::vector<std::string> logged;
        for (const std::string& line : sim.lines()) {
            if (line.rfind(rx, 0) == 0) logged.push_back(line);
        }
        const std::string& line = logged[faults.size()];
        const std::size_t at = line.find(" fault=");
        faults.push_back(at == std::string::npos ? "" : line.substr(at + 7));
        if (faults.back().find("close") != std::string::npos) {
            client->closedByPeer(2000);
            client.reset();
        }
    }
    EXPECT_EQ(faults.size(), static_cast<std::size_t>(kRequests));
    return faults;
}

// "delay:12" -> "delay", "split:2:7" -> "split", "close-after" stays.
std::string kindOf(const std::string& fault) { return fault.substr(0, fault.find(':')); }

class QvsimChaos : public ::testing::TestWithParam<bool> {};

TEST_P(QvsimChaos, SameSeedSameFaultsAndEveryKindAppears) {
    const bool frame = GetParam();
    const auto first = faultsDrawn("7", frame, "first");
    const auto again = faultsDrawn("7", frame, "again");
    const auto other = faultsDrawn("8", frame, "other");
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);

    std::set<std::string> kinds;
    for (const std::string& fault : first) kinds.insert(kindOf(fault));
    std::set<std::string> expected = {"",          "delay",   "split",  "short", "oversized",
                                      "duplicate", "garbage", "silent", "close", "close-after"};
    if (!frame) expected.insert({"bad-kind", "bad-marker"});
    EXPECT_EQ(kinds, expected);
}

INSTANTIATE_TEST_SUITE_P(Protocols, QvsimChaos, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Frame" : "Command"; });

}  // namespace
}  // namespace simtest
