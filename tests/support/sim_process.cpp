/*
 * Runs qvsim as a child process, either to its end with all output gathered, or in the background
 * on a loopback address hashed from the test's name. A background start waits for the listening
 * line and settles the state, address and failure text once, in the constructor. Later calls only
 * search the child's growing log or end the process. Searches look at raw lines, and the timestamp
 * is cut off before a line reaches a test.
 */
#include "support/sim_process.h"

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace qvtest {
namespace {

constexpr int kListenTimeoutMs = 5000;
constexpr int kAddressAttempts = 4;
constexpr int kExitBindFailed = 3;
constexpr const char* kListeningPrefix = "qvsim: listening on ";

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // Reading bytes as unsigned keeps values above 127 from being sign-extended into the upper
    // bits of the hash.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// With --verbose qvsim starts each line with a monotonic timestamp ("12.345678 "); tests read
// the lines without it.
std::string withoutTimestamp(const std::string& line) {
    std::size_t at = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    // Only digits, a dot, digits and a space count as a timestamp. "12.345678 frame rx=01" becomes
    // "frame rx=01", while "12 frames" comes back unchanged.
    if (at == 0 || at >= line.size() || line[at] != '.') return line;
    const std::size_t fraction = ++at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == fraction || at >= line.size() || line[at] != ' ') return line;
    return line.substr(at + 1);
}

std::vector<std::string> withoutTimestamps(const std::vector<std::string>& lines) {
    std::vector<std::string> result;
    result.reserve(lines.size());
    for (const std::string& line : lines) result.push_back(withoutTimestamp(line));
    return result;
}

}  // namespace

// ---- Addresses ---------------------------------------------------------------------------------

std::string loopbackAddressFor(const std::string& key) {
    std::uint64_t hash = fnv1a(key);
    std::string address = "127";
    for (int i = 0; i < 3; ++i) {
        // Takes the hash apart in base 254 and adds 1, so no part is 0 or 255. A hash of 1000
        // gives 239, then 4, then 1: 127.239.4.1.
        address += "." + std::to_string(1 + hash % 254);
        hash /= 254;
    }
    return address;
}

std::string currentTestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return "qvtest";
    return std::string(info->test_suite_name()) + "." + info->name();
}

// ---- Running qvsim -----------------------------------------------------------------------------

SimExit runSimToExit(const std::vector<std::string>& args, int timeoutMs) {
    std::vector<std::string> argv = {QVSIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    SimExit result;
    ChildProcess child;
    // When the spawn fails, exited stays false and exitCode stays -1, with the reason in err.
    if (!child.spawn(argv, &result.err)) return result;
    const std::optional<int> code = child.waitExit(timeoutMs);
    if (!code) child.terminate(0);
    // The last output can arrive after the process has ended, so it gets up to a second before the
    // log is copied.
    child.output().waitEnded(1000);
    result.exited = code.has_value();
    result.exitCode = code.value_or(-1);
    for (const std::string& line : child.output().lines()) result.out += line + "\n";
    result.err += child.output().errText();
    return result;
}

SimProcess::SimProcess(std::vector<std::string> args, const std::string& salt) {
    const std::string baseKey = currentTestName() + (salt.empty() ? "" : "#" + salt);
    // The first try uses the plain key, later ones "key@1" to "key@3", so a test gets the same
    // sequence of addresses on every run. If all four are taken, the state stays Failed with the
    // last failure text.
    for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
        address_ =
            loopbackAddressFor(attempt == 0 ? baseKey : baseKey + "@" + std::to_string(attempt));
        if (!start(args)) return;
    }
}

SimProcess::SimProcess(const FixedAddress& address, std::vector<std::string> args) {
    address_ = address.address;
    // The result is ignored because a fixed address has no alternative to try.
    start(args);
}

bool SimProcess::start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QVSIM_PATH, "--address", address_};
    argv.insert(argv.end(), args.begin(), args.end());

    // Each attempt gets a new child, so output of an earlier failed one cannot be mistaken for
    // this one's.
    child_ = std::make_unique<ChildProcess>();
    std::string error;
    if (!child_->spawn(argv, &error)) {
        failure_ = error;
        return false;
    }
    const OutputLog& output = child_->output();
    const bool listening =
        output.waitUntil(kListenTimeoutMs, [](const std::vector<std::string>& lines) {
            for (const std::string& line : lines) {
                if (withoutTimestamp(line).rfind(kListeningPrefix, 0) == 0) return true;
            }
            return false;
        });
    if (listening) {
        state_ = State::Running;
        return false;
    }

    // The wait fails either because the output ended or because time ran out. Ended output
    // suggests an exiting process, which gets a second to deliver its code; otherwise the five
    // seconds are spent and it is only polled.
    const std::optional<int> code = child_->waitExit(output.ended() ? 1000 : 0);
    const std::string err = output.errText();
    if (!code) {
        child_->terminate(0);
        failure_ = "qvsim did not report listening within 5 s; stderr: " + err;
        return false;
    }
    failure_ = "qvsim exited with code " + std::to_string(*code) + ": " + err;
    // The exit code alone does not say why the bind failed, so the stderr text decides. Missing
    // privilege would fail on another address too and ends the attempts; only an address in use
    // returns true.
    if (*code == kExitBindFailed && err.find("Permission denied") != std::string::npos) {
        state_ = State::NeedsRoot;
        return false;
    }
    return *code == kExitBindFailed && err.find("Address already in use") != std::string::npos;
}

// Defined here because unique_ptr needs the complete ChildProcess type to delete it, and the
// header only declares it.
SimProcess::~SimProcess() = default;

pid_t SimProcess::pid() const { return child_ ? static_cast<pid_t>(child_->pid()) : -1; }

std::vector<std::string> SimProcess::lines() const { return withoutTimestamps(rawLines()); }

std::vector<std::string> SimProcess::rawLines() const {
    return child_ ? child_->output().lines() : std::vector<std::string>{};
}

std::string SimProcess::stderrText() const { return child_ ? child_->output().errText() : ""; }

std::optional<std::string> SimProcess::waitForLine(const std::string& substring,
                                                   int timeoutMs) const {
    if (!child_) return std::nullopt;
    // Filled by the predicate just before it returns true, so a timeout leaves it nullopt.
    std::optional<std::string> found;
    child_->output().waitUntil(timeoutMs, [&](const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            if (line.find(substring) != std::string::npos) {
                found = withoutTimestamp(line);
                return true;
            }
        }
        return false;
    });
    return found;
}

bool SimProcess::waitForLineCount(const std::string& substring, std::size_t count,
                                  int timeoutMs) const {
    if (!child_) return false;
    return child_->output().waitUntil(timeoutMs, [&](const std::vector<std::string>& lines) {
        // Starts from zero on each call, since the predicate is handed the whole list of lines and
        // not just the new ones.
        std::size_t matches = 0;
        for (const std::string& line : lines) {
            if (line.find(substring) != std::string::npos) ++matches;
        }
        return matches >= count;
    });
}

std::vector<std::vector<std::uint8_t>> SimProcess::rxOf(const std::string& kind) const {
    const std::string prefix = kind + " rx=";
    std::vector<std::vector<std::uint8_t>> messages;
    for (const std::string& line : lines()) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::vector<std::uint8_t> bytes;
        // Reads two hex digits per byte up to a space, a non-hex character or an unpaired last
        // digit. "frame rx=0A1B error=x" gives 0x0A, 0x1B. A line without usable digits still adds
        // an empty message, so the result has one entry per matching line.
        for (std::size_t i = prefix.size(); i + 1 < line.size() && line[i] != ' '; i += 2) {
            const int high = hexValue(line[i]);
            const int low = hexValue(line[i + 1]);
            if (high < 0 || low < 0) break;
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
        }
        messages.push_back(std::move(bytes));
    }
    return messages;
}

std::optional<int> SimProcess::stop(int timeoutMs, int signal) {
    return child_ ? child_->terminate(timeoutMs, signal) : std::nullopt;
}

}  // namespace qvtest
