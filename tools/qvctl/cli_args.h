// Parsing qvctl's command line: positional words, --name VALUE options and flags.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvctl {

// Thrown for bad usage; main prints the message and exits with code 2.
struct UsageError {
    std::string message;
};

class CliArgs {
  public:
    // valueOptions: options that take a value; flags: options that do not.
    CliArgs(const std::vector<std::string>& words, const std::vector<std::string>& valueOptions,
            const std::vector<std::string>& flags);

    const std::vector<std::string>& positional() const { return positional_; }
    std::optional<std::string> option(const std::string& name) const;
    bool flag(const std::string& name) const;

    // The positional words must number exactly `count`; `usage` names them in the message.
    void expectPositional(std::size_t count, const std::string& usage) const;

  private:
    std::vector<std::string> positional_;
    std::map<std::string, std::string> options_;
    std::vector<std::string> flags_;
};

// Decimal, or hexadecimal with 0x; must fit [0, max].
std::uint32_t parseNumber(const std::string& text, std::uint32_t max, const std::string& what);

// Strict dotted-decimal IPv4 text ("192.168.1.2") to the value with the first octet high.
std::optional<std::uint32_t> parseDotted(const std::string& text);

std::string formatDotted(std::uint32_t value);

// The compatible-mode address has the first dotted octet in its low byte: 192.168.1.20 is
// 0x1401A8C0 there, against 0xC0A80114 for the normal address.
std::uint32_t toCompatibleForm(std::uint32_t dottedValue);
std::string formatCompatibleDotted(std::uint32_t compatibleValue);

// 48-bit MAC as aa:bb:cc:dd:ee:ff.
std::string formatMac(std::uint64_t mac);
std::string formatHex16(std::uint16_t value);

}  // namespace qvctl
