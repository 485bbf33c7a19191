/*
 * Runs the instrument as a child process, steered by its command line and observed through its
 * output. The constructor turns the script into arguments, spawns the program and waits for a line
 * starting with "ready "; reports() later decodes the "report " lines printed so far. The script
 * is passed only at the start, so it must be complete by then. When setup fails, ready_ stays
 * false and failure_ is the place to look.
 */
#include "pty_instrument.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wintest {
namespace {

constexpr const char* kReportPrefix = "report ";

std::string hex(const Bytes& bytes) {
    std::string out;
    char digits[3];
    for (const std::uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        out += digits;
    }
    return out;
}

// Reads pairs of digits, so "f900" gives F9 00. An odd last digit is dropped, and a pair that is
// not hex becomes 0 without an error.
Bytes fromHex(const std::string& text) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

std::size_t reportCount(const std::vector<std::string>& lines) {
    std::size_t count = 0;
    for (const std::string& line : lines) count += line.rfind(kReportPrefix, 0) == 0;
    return count;
}

}  // namespace

PtyInstrument::PtyInstrument(const std::string& interfacePath, const PtyScript& script) {
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || *prefix != '/') {
        failure_ = "WINEPREFIX is not set to the prefix's native path";
        return;
    }
    // "\\?\NAME" is resolved through the prefix's DOS device entry NAME.
    const std::string name = interfacePath.rfind("\\\\?\\", 0) == 0 ? interfacePath.substr(4) : "";
    // The name becomes a single entry under dosdevices, so a path that goes on, such as
    // "\\?\NAME\MCHP_EP1", is refused.
    if (name.empty() || name.find('\\') != std::string::npos) {
        failure_ = "not a plain interface path: " + interfacePath;
        return;
    }
    std::vector<std::string> argv = {QVTEST_PTY_INSTRUMENT, "--link",
                                     std::string(prefix) + "/dosdevices/" + name};
    for (const Bytes& stray : script.unaskedAtStart) {
        argv.push_back("--unasked");
        argv.push_back(hex(stray));
    }
    for (std::size_t i = 0; i < script.answers.size(); ++i) {
        argv.push_back("--reply");
        // An empty answer still takes its place as "-", so later answers keep their position.
        argv.push_back(script.answers[i].empty() ? "-" : hex(script.answers[i]));
        // unaskedAfter may be shorter than answers; its entries past the last answer are ignored.
        if (i >= script.unaskedAfter.size()) continue;
        for (const Bytes& stray : script.unaskedAfter[i]) {
            argv.push_back("--then");
            argv.push_back(hex(stray));
        }
    }
    if (script.splitMs > 0) {
        argv.push_back("--split-ms");
        argv.push_back(std::to_string(script.splitMs));
    }
    if (!child_.spawn(argv, &failure_)) return;
    ready_ = child_.output().waitUntil(5000, [](const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            if (line.rfind("ready ", 0) == 0) return true;
        }
        return false;
    });
    if (!ready_) failure_ = "usb_pty_instrument did not get ready: " + child_.output().errText();
}

PtyInstrument::~PtyInstrument() { child_.terminate(2000); }

// A count of 0 is met at once. After a timeout the result may hold fewer than count reports, so
// callers check its size.
std::vector<Bytes> PtyInstrument::reports(std::size_t count, int timeoutMs) const {
    child_.output().waitUntil(timeoutMs, [count](const std::vector<std::string>& lines) {
        return reportCount(lines) >= count;
    });
    std::vector<Bytes> out;
    for (const std::string& line : child_.output().lines()) {
        if (line.rfind(kReportPrefix, 0) == 0) {
            out.push_back(fromHex(line.substr(std::strlen(kReportPrefix))));
        }
    }
    return out;
}

Bytes report(std::initializer_list<std::uint8_t> head) {
    Bytes bytes(head);
    bytes.resize(64, 0);
    return bytes;
}

}  // namespace wintest
