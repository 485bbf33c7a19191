// Fuzzes qvctl's command-line parser, which has no side effects: the input is split into words at
// zero bytes and parsed as qvctl's arguments. Beyond what AddressSanitizer and
// UndefinedBehaviorSanitizer catch, and no exception leaving the parser, each run checks that
// the result is coherent: either something to run or something to print with a known exit code,
// a register range in order, addresses of a scan no more than a /16 holds, and the same words
// always giving the same result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

qvctl::CommandLine parse(const std::vector<std::string>& words) {
    std::vector<const char*> argv{"qvctl"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    return qvctl::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

bool same(const qvctl::CommandLine& a, const qvctl::CommandLine& b) {
    return a.finished == b.finished && a.message == b.message && a.exitCode == b.exitCode &&
           a.command == b.command && a.target.text == b.target.text && a.target.ip == b.target.ip &&
           a.target.hostName == b.target.hostName && a.timeoutMs == b.timeoutMs &&
           a.firstRegister == b.firstRegister && a.lastRegister == b.lastRegister &&
           a.value == b.value && a.scanAddresses == b.scanAddresses;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size && words.size() < 16; ++i) {
        if (data[i] == 0) {
            words.emplace_back();
        } else {
            words.back() += static_cast<char>(data[i]);
        }
    }
    qvctl::CommandLine line;
    try {
        line = parse(words);
    } catch (...) {
        fail("an exception left the parser");
    }
    if (line.finished) {
        if (line.exitCode != qvctl::kExitOk && line.exitCode != qvctl::kExitFailed &&
            line.exitCode != qvctl::kExitUsage) {
            fail("an unknown exit code");
        }
        if (line.exitCode != qvctl::kExitOk && line.message.empty()) fail("a failure with no text");
    } else {
        if (line.command == qvctl::Command::None) fail("nothing to run and nothing to print");
        if (line.firstRegister > line.lastRegister) fail("a register range out of order");
        if (line.scanAddresses.size() > 65534) fail("a scan larger than a /16");
    }
    if (!same(line, parse(words))) fail("the same words parsed differently");
    return 0;
}
