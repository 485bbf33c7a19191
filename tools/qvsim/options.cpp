#include "options.h"

#include "hex.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <optional>

namespace qvsim {
namespace {

constexpr std::uint64_t kDefaultMac = 0x025156000001ULL;
constexpr std::uint32_t kDefaultMask = 0xFFFFFF00;
constexpr std::uint16_t kDefaultBoardId = 0x2711;
constexpr std::uint16_t kDefaultFirmwareRevision = 0x0105;

std::optional<std::uint32_t> parseIpv4(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

// Decimal, or hexadecimal with a 0x prefix; must fit in 16 bits.
std::optional<std::uint16_t> parseNumber16(const std::string& text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, hex ? 16 : 10);
    if (*end != '\0' || value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint64_t> parseMac(const std::string& text) {
    // Exactly six two-digit groups separated by colons.
    if (text.size() != 17) return std::nullopt;
    std::uint64_t mac = 0;
    for (std::size_t group = 0; group < 6; ++group) {
        const std::size_t at = group * 3;
        const int high = hexDigitValue(text[at]);
        const int low = hexDigitValue(text[at + 1]);
        if (high < 0 || low < 0 || (group < 5 && text[at + 2] != ':')) return std::nullopt;
        mac = mac << 8 | static_cast<std::uint64_t>(high << 4 | low);
    }
    return mac;
}

class ArgumentReader {
  public:
    ArgumentReader(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

    bool next() {
        if (++index_ >= argc_) return false;
        const std::string argument = argv_[index_];
        const std::size_t equals = argument.find('=');
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            name_ = argument.substr(0, equals);
            inlineValue_ = argument.substr(equals + 1);
        } else {
            name_ = argument;
            inlineValue_.reset();
        }
        return true;
    }

    const std::string& name() const { return name_; }
    bool hasInlineValue() const { return inlineValue_.has_value(); }

    // The option's value, from "--name=value" or the following argument.
    std::optional<std::string> value() {
        if (inlineValue_) return inlineValue_;
        if (index_ + 1 >= argc_) return std::nullopt;
        return std::string(argv_[++index_]);
    }

  private:
    int argc_;
    const char* const* argv_;
    int index_ = 0;
    std::string name_;
    std::optional<std::string> inlineValue_;
};

ParsedCommandLine failure(std::string message) {
    ParsedCommandLine result;
    result.outcome = ParsedCommandLine::Outcome::Error;
    result.error = std::move(message);
    return result;
}

}  // namespace

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
    ParsedCommandLine result;
    Options& options = result.options;
    std::optional<std::uint32_t> ip, mask, gateway;
    std::optional<std::uint64_t> mac;
    std::optional<std::uint16_t> boardId, firmwareRevision;

    ArgumentReader reader(argc, argv);
    while (reader.next()) {
        const std::string name = reader.name();
        const bool isFlag = name == "--help" || name == "-h" || name == "--no-frame" ||
                            name == "--no-command" || name == "--verbose" || name == "--blackhole";
        if (isFlag) {
            if (reader.hasInlineValue()) return failure("option " + name + " takes no value");
            if (name == "--help" || name == "-h") {
                result.outcome = ParsedCommandLine::Outcome::Help;
                return result;
            }
            if (name == "--no-frame") options.frameEnabled = false;
            if (name == "--no-command") options.commandEnabled = false;
            if (name == "--verbose") options.verbose = true;
            if (name == "--blackhole") options.blackhole = true;
            continue;
        }

        const bool takesValue = name == "--address" || name == "--encoding" || name == "--fault" ||
                                name == "--ip" || name == "--mask" || name == "--gateway" ||
                                name == "--mac" || name == "--board-id" || name == "--fw-rev";
        if (!takesValue) return failure("unknown option '" + name + "' (see --help)");
        const std::optional<std::string> value = reader.value();
        if (!value) return failure("option " + name + " needs a value");
        const std::string bad = "invalid value '" + *value + "' for " + name;

        if (name == "--address") {
            const auto parsed = parseIpv4(*value);
            if (!parsed) return failure(bad + " (expected an IPv4 address such as 127.0.0.5)");
            options.address = *value;
            options.addressValue = *parsed;
        } else if (name == "--encoding") {
            if (*value == "binary") {
                options.probeAnswer = ProbeAnswer::Binary;
            } else if (*value == "text") {
                options.probeAnswer = ProbeAnswer::Text;
            } else if (*value == "none") {
                options.probeAnswer = ProbeAnswer::None;
            } else {
                return failure(bad + " (expected text, binary or none)");
            }
        } else if (name == "--fault") {
            std::string error;
            auto rule = parseFaultRule(*value, &error);
            if (!rule) return failure(error);
            options.faults.push_back(*rule);
        } else if (name == "--ip" || name == "--mask" || name == "--gateway") {
            const auto parsed = parseIpv4(*value);
            if (!parsed) return failure(bad + " (expected A.B.C.D)");
            (name == "--ip" ? ip : name == "--mask" ? mask : gateway) = parsed;
        } else if (name == "--mac") {
            mac = parseMac(*value);
            if (!mac) return failure(bad + " (expected aa:bb:cc:dd:ee:ff)");
        } else {
            const auto parsed = parseNumber16(*value);
            if (!parsed) return failure(bad + " (expected 0..65535, decimal or 0x hex)");
            (name == "--board-id" ? boardId : firmwareRevision) = parsed;
        }
    }

    if (!options.frameEnabled && !options.commandEnabled) {
        return failure("--no-frame and --no-command together leave nothing to serve");
    }

    InstrumentIdentity& identity = options.identity;
    identity.ip = ip.value_or(options.addressValue);
    identity.mask = mask.value_or(kDefaultMask);
    identity.gateway = gateway.value_or((identity.ip & 0xFFFFFF00) | 1);
    identity.mac = mac.value_or(kDefaultMac);
    identity.boardId = boardId.value_or(kDefaultBoardId);
    identity.firmwareRevision = firmwareRevision.value_or(kDefaultFirmwareRevision);
    return result;
}

std::string usageText() {
    return R"(Usage: qvsim [options]
Simulates one laboratory instrument on TCP: the frame protocol on port 6653 and the command
protocol on port 7 (binding port 7 needs root). Stops on SIGINT or SIGTERM.

Listening:
  --address A          IPv4 address to listen on (default 127.0.0.1); any 127.x.y.z works
                       on Linux without configuration, so several simulators can run at once
  --no-frame           do not listen on port 6653 (connections to it are refused)
  --no-command         do not listen on port 7 (connections to it are refused)
  --blackhole          listen but never accept, with the accept queue kept full, so that a
                       client's connection attempt gets no answer at all and stays pending
                       until the client gives up (for testing connect time limits)

Instrument state (the register defaults; writes over the network change them):
  --ip A.B.C.D         address in registers 3/4 (default: the --address value)
  --mask A.B.C.D       netmask in registers 5/6 (default 255.255.255.0)
  --gateway A.B.C.D    gateway in registers 7/8 (default: the ip with last octet 1)
  --mac aa:bb:cc:dd:ee:ff   MAC address in registers 26-28 (default 02:51:56:00:00:01)
  --board-id N         register 20 (default 0x2711); N decimal or 0x hex
  --fw-rev N           register 9 (default 0x0105)

Behaviour:
  --encoding E         answer to the command port's encoding probe "01": binary (default,
                       replies 0x00), text (replies 0x01) or none (no reply). Both encodings
                       are accepted for requests whatever this says.
  --verbose            log every request, connection and apply step on stdout, one line each
  --fault RULE         misbehave on purpose; repeatable. RULE is one of
                         silent          never reply to requests
                         delay:MS        reply after MS milliseconds
                         split           send the first three bytes of each reply one at a
                                         time, then the rest, 20 ms apart
                         short           send only the first byte of each reply
                         bad-kind        command replies start with 0x04
                         bad-marker      command replies end with 0x00 instead of 0xBA
                         close-after:N   close the connection after answering request N
                       optionally followed by @K[,L...] to affect only those register
                       requests, counted over all connections (1-based; the probe does not
                       count),
                       e.g. silent@2 or delay:2500@1,3
  -h, --help           show this text

Exit status: 0 after a signal, 2 for a bad command line, 3 when a port cannot be bound.
)";
}

}  // namespace qvsim
