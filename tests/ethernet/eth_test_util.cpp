/*
 * Gives the Ethernet tests their addresses, instances, expected wire bytes and descriptor counts.
 * Addresses come from hashing the running test's name plus a salt, and frame bytes from the shared
 * qvtest builders, so a test compares readable hex against one definition of a frame.
 */
#include "eth_test_util.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace ethtest {

std::string testAddress(const std::string& salt) {
    std::string key = "ethernet-suite/";
    // Outside a running test there is no info, and the salt alone tells keys apart.
    if (const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info()) {
        key += std::string(info->test_suite_name()) + "." + info->name();
    }
    key += "/" + salt;
    return loopbackAddress(key);
}

Instance makeInstance(std::int32_t kind) {
    const ConnectorConfig config{kind, 0, 0};
    return Instance(qvconnector_createInstance(&config));
}

Bytes frameRequest(std::uint16_t word, std::uint16_t data) {
    return qvtest::frameRequestBytes(word, data);
}

Bytes frameReply(std::uint16_t value) { return qvtest::frameReplyBytes(value); }

Bytes asciiBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string hex(const Bytes& bytes) {
    std::string out;
    // Two digits and the terminator take three of these bytes.
    char digits[4];
    for (const std::uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        out += digits;
    }
    return out;
}

int openDescriptorCount() { return net::openSocketCount(); }

int descriptorCountSettledAt(int expected, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int count = openDescriptorCount();
    // Polls every 10 ms; on timeout the last count is returned, so the caller's comparison shows
    // the difference.
    while (count != expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = openDescriptorCount();
    }
    return count;
}

}  // namespace ethtest
