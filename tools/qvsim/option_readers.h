// How qvsim's command lines read an option: each option's text is read exactly once, as CLI11
// takes it, by a reader that stores what it means or says why it cannot.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chaos.h"
#include "text_numbers.h"

namespace qvsim {

// Reads one option's text and stores what it means; returns why not ("" when it could).
using Reader = std::function<std::string(const std::string& text)>;

// An option whose text is read exactly once, by `read`.
CLI::Option* addRead(CLI::App& app, const std::string& name, const std::string& help,
                     const std::string& group, const std::string& typeName, Reader read);

std::string invalid(const std::string& text, const std::string& expected);

// A parse error of `app` on one line, ending in "(see COMMAND --help)": an option it does not
// take is named with the nearest it does take; CLI11's own words otherwise.
std::string parseErrorText(const CLI::App& app, const CLI::ParseError& error, int argc,
                           const char* const* argv, const std::string& command);

// A number from 0 to 1.
std::optional<double> parseRate(const std::string& text);

// The help texts of the chaos options, in the words of the command that has them.
struct ChaosHelp {
    std::string seed;
    std::string rate;
    std::string delay;
};

// --chaos SEED, --chaos-rate R and --chaos-delay MS into *chaos; the last two need the first.
void addChaosOptions(CLI::App& app, const std::string& group, const ChaosHelp& help,
                     ChaosSettings* chaos);

// A number min..max into *target.
template <typename Number>
Reader numberInto(Number* target, std::uint64_t min, std::uint64_t max) {
    return [=](const std::string& text) {
        const auto value = qvtools::parseNumber(text, max);
        if (!value || *value < min) {
            return invalid(
                text, std::to_string(min) + ".." + std::to_string(max) + ", decimal or 0x hex");
        }
        *target = static_cast<Number>(*value);
        return std::string();
    };
}

// A repeatable option, each of whose values is read once by `parse(text, &why)` (an optional
// value, or nullopt with the reason in why) and added to *target.
template <typename Value, typename Parse>
CLI::Option* addRepeated(CLI::App& app, const std::string& name, const std::string& help,
                         const std::string& group, const std::string& typeName,
                         std::vector<Value>* target, Parse parse) {
    return app
        .add_option_function<std::vector<std::string>>(
            name,
            [name, target, parse](const std::vector<std::string>& texts) {
                for (const std::string& text : texts) {
                    std::string why;
                    const auto value = parse(text, &why);
                    if (!value) throw CLI::ValidationError(name, why);
                    target->push_back(*value);
                }
            },
            help)
        ->allow_extra_args(false)
        ->type_name(typeName)
        ->group(group);
}

}  // namespace qvsim
