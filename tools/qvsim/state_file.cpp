#include "state_file.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>

#include "hex.h"

namespace qvsim {
namespace {

using Json = nlohmann::json;
using Values = std::vector<std::pair<std::size_t, std::uint16_t>>;

// The values of one "registers" object; false with *error on the first bad entry.
bool readRegisters(const Json& object, const std::string& where, Values* out, std::string* error) {
    if (!object.is_object()) {
        *error = where + " must be an object of register: value";
        return false;
    }
    for (const auto& [key, value] : object.items()) {
        const auto word = parseNumber(key, 0xFFFF);
        std::optional<std::uint64_t> number;
        if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFF) {
            number = value.get<std::uint64_t>();
        } else if (value.is_string()) {
            number = parseNumber(value.get<std::string>(), 0xFFFF);
        }
        if (!word || !number) {
            *error = where + ": bad entry \"" + key + "\": " + value.dump() +
                     " (expected a register word and a value 0..65535)";
            return false;
        }
        out->emplace_back(*word & 0x7FFF, static_cast<std::uint16_t>(*number));
    }
    return true;
}

}  // namespace

bool loadState(const std::string& path, const std::vector<InstrumentRegisters>& instruments,
               std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the state file " + path;
        return false;
    }
    const Json document = Json::parse(in, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        *error = "the state file " + path + " is not a JSON object";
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
            if (values[index] != 0) {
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
