#include "state_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "hex.h"
#include "text_numbers.h"
#include "unique_fd.h"

namespace qvsim {
namespace {

using Json = nlohmann::json;
using Values = std::vector<std::pair<std::size_t, std::uint16_t>>;

// The registers whose power-on value (RegisterFile's constructor) may be other than zero.
bool hasIdentityDefault(std::size_t index) {
    return (index >= reg::kIpHigh && index <= reg::kFirmwareRevision) || index == reg::kBoardId ||
           (index >= reg::kMacHigh && index <= reg::kMacLow);
}

// A state file is three levels deep; anything far deeper is refused before it is parsed, so that
// neither the parse nor a message quoting a value can run out of stack.
constexpr int kMaxDepth = 32;
// A pipe whose writer has not finished by then is given up.
constexpr int kReadTimeoutMs = 5000;

// "line 3, column 7" of a byte offset into the text.
std::string positionOf(const std::string& text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The offset at which the text's brackets nest deeper than kMaxDepth, outside strings.
std::optional<std::size_t> tooDeepAt(const std::string& text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return i;
        }
        if (c == ']' || c == '}') --depth;
    }
    return std::nullopt;
}

// A value as a message quotes it: short, whatever its size.
std::string quoted(const Json& value) {
    std::string text = value.dump();
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return text;
}

// What a parsed document that is not an object is, for the message.
const char* kindOf(const Json& value) {
    if (value.is_array()) return "a list";
    if (value.is_string()) return "a string";
    if (value.is_number()) return "a number";
    if (value.is_boolean()) return "true or false";
    return "null";
}

// The values of one "registers" object; false with *error on the first bad entry.
bool readRegisters(const Json& object, const std::string& where, Values* out, std::string* error) {
    if (!object.is_object()) {
        *error = where + " must be an object of register: value";
        return false;
    }
    for (const auto& [key, value] : object.items()) {
        const auto word = qvtools::parseNumber(key, 0xFFFF);
        std::optional<std::uint64_t> number;
        if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFF) {
            number = value.get<std::uint64_t>();
        } else if (value.is_string()) {
            number = qvtools::parseNumber(value.get<std::string>(), 0xFFFF);
        }
        if (!word || !number) {
            *error = where + ": bad entry \"" + key + "\": " + quoted(value) +
                     " (expected a register word and a value 0..65535)";
            return false;
        }
        out->emplace_back(*word & 0x7FFF, static_cast<std::uint16_t>(*number));
    }
    return true;
}

// Reads the whole file into *text, at most kMaxStateFileBytes of it and within kReadTimeoutMs:
// a device such as /dev/zero never ends, a huge file would take the memory, and a pipe (a shell's
// <(...)) may have a writer that never finishes.
bool readWhole(const std::string& path, std::string* text, std::string* error) {
    const std::string limit = std::to_string(kMaxStateFileBytes >> 20) + " MiB";
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0) {
        *error = "cannot read the state file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        *error = "the state file " + path + " is a directory";
        return false;
    }
    if (S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) > kMaxStateFileBytes) {
        *error = "the state file " + path + " is larger than " + limit;
        return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{file.get(), POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&entry, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0) {
            *error = "the state file " + path + " did not end within " +
                     std::to_string(kReadTimeoutMs / 1000) + " s";
            return false;
        }
        if (ready < 0 && errno == EINTR) continue;
        const ssize_t got = ready < 0 ? -1 : ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got < 0) {
            *error = "cannot read the state file " + path + ": " + std::strerror(errno);
            return false;
        }
        if (got == 0) return true;
        if (text->size() + static_cast<std::size_t>(got) > kMaxStateFileBytes) {
            *error = "the state file " + path + " is larger than " + limit;
            return false;
        }
        text->append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

bool loadState(const std::string& path, const std::vector<InstrumentRegisters>& instruments,
               std::string* error) {
    std::string text;
    if (!readWhole(path, &text, error)) return false;
    if (const auto deep = tooDeepAt(text)) {
        *error = "the state file " + path + " nests deeper than " + std::to_string(kMaxDepth) +
                 " levels at " + positionOf(text, *deep);
        return false;
    }
    Json document;
    try {
        document = Json::parse(text);
    } catch (const Json::parse_error& failure) {
        // The parser's own words after its "[json.exception...] parse error at ...: " prefix.
        std::string why = failure.what();
        const std::size_t colon = why.find(": ");
        if (colon != std::string::npos) why = why.substr(colon + 2);
        const std::size_t offset = failure.byte > 0 ? failure.byte - 1 : 0;
        *error = "the state file " + path + " is not valid JSON at " + positionOf(text, offset) +
                 ": " + why;
        return false;
    }
    if (!document.is_object()) {
        *error = "the state file " + path + " holds " + kindOf(document) +
                 ", not an object such as {\"registers\": {\"0x0014\": 515}}";
        return false;
    }

    Values common;
    std::vector<Values> each(instruments.size());
    if (document.contains("registers") &&
        !readRegisters(document["registers"], path + ": registers", &common, error)) {
        return false;
    }
    if (document.contains("instruments")) {
        const Json& list = document["instruments"];
        if (!list.is_array()) {
            *error = path + ": instruments must be a list";
            return false;
        }
        for (std::size_t i = 0; i < list.size() && i < instruments.size(); ++i) {
            const std::string where = path + ": instruments[" + std::to_string(i) + "]";
            if (!list[i].is_object()) {
                *error = where + " must be an object";
                return false;
            }
            if (list[i].contains("registers") &&
                !readRegisters(list[i]["registers"], where + ".registers", &each[i], error)) {
                return false;
            }
        }
    }
    for (std::size_t i = 0; i < instruments.size(); ++i) {
        for (const auto& [index, value] : common) instruments[i].registers->store(index, value);
        for (const auto& [index, value] : each[i]) instruments[i].registers->store(index, value);
    }
    return true;
}

bool saveState(const std::string& path, const std::vector<InstrumentRegisters>& instruments,
               std::string* error) {
    Json list = Json::array();
    for (const InstrumentRegisters& instrument : instruments) {
        Json registers = Json::object();
        const auto values = instrument.registers->snapshot();
        for (std::size_t index = 0; index < values.size(); ++index) {
            // A zero is written too where the power-on value is not zero, or loading the file
            // would bring that value back.
            if (values[index] != 0 || hasIdentityDefault(index)) {
                registers[hexWord(static_cast<std::uint16_t>(index))] = values[index];
            }
        }
        list.push_back({{"address", instrument.address}, {"registers", std::move(registers)}});
    }
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << Json{{"instruments", std::move(list)}}.dump(2) << '\n';
        if (!out.flush()) {
            *error = "cannot write the state file " + temporary;
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot replace the state file " + path;
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace qvsim
