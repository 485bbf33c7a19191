#include "option_readers.h"

#include <algorithm>
#include <cstdlib>

#include "nearest_word.h"

namespace qvsim {

CLI::Option* addRead(CLI::App& app, const std::string& name, const std::string& help,
                     const std::string& group, const std::string& typeName, Reader read) {
    return app
        .add_option_function<std::string>(
            name,
            [name, read](const std::string& text) {
                const std::string why = read(text);
                if (!why.empty()) throw CLI::ValidationError(name, why);
            },
            help)
        ->type_name(typeName)
        ->group(group);
}

std::string invalid(const std::string& text, const std::string& expected) {
    return "invalid value '" + text + "' (expected " + expected + ")";
}

std::string parseErrorText(const CLI::App& app, const CLI::ParseError& error, int argc,
                           const char* const* argv, const std::string& command) {
    const std::string see = " (see " + command + " --help)";
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        const std::vector<std::string> leftover = app.remaining();
        std::vector<std::string> names;
        for (const CLI::Option* option : app.get_options()) {
            for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
            for (const std::string& name : option->get_snames()) names.push_back("-" + name);
        }
        for (int i = 1; i < argc && argv[i]; ++i) {
            const std::string word = argv[i];
            const std::string name = word.substr(0, word.find('='));
            const bool left = std::find(leftover.begin(), leftover.end(), word) != leftover.end() ||
                              std::find(leftover.begin(), leftover.end(), name) != leftover.end();
            if (!left) continue;
            if (name.size() > 1 && name[0] == '-') {
                return "unknown option '" + name + "'" + qvtools::didYouMean(name, names) + see;
            }
            return "unexpected argument '" + word + "'" + see;
        }
    }
    std::string message = error.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    return message + see;
}

std::optional<double> parseRate(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "0.5x" leaves end on the x and is
    // refused. Empty text would leave end on the terminator and pass as 0, hence its own test.
    // Writing the range as a negation also refuses NaN, for which both comparisons are false.
    if (text.empty() || *end != '\0' || !(value >= 0.0 && value <= 1.0)) return std::nullopt;
    return value;
}

void addChaosOptions(CLI::App& app, const std::string& group, const ChaosHelp& help,
                     ChaosSettings* chaos) {
    CLI::Option* chaosOption =
        addRead(app, "--chaos", help.seed, group, "SEED", [chaos](const std::string& text) {
            const auto seed = qvtools::parseNumber(text, UINT64_MAX);
            if (!seed) return invalid(text, "a number");
            chaos->enabled = true;
            chaos->seed = *seed;
            return std::string();
        });
    addRead(app, "--chaos-rate", help.rate, group, "R", [chaos](const std::string& text) {
        const auto rate = parseRate(text);
        if (!rate) return invalid(text, "a number from 0 to 1");
        chaos->rate = *rate;
        return std::string();
    })->needs(chaosOption);
    addRead(app, "--chaos-delay", help.delay, group, "MS",
            numberInto(&chaos->maxDelayMs, 1, 600000))
        ->needs(chaosOption);
}

}  // namespace qvsim
