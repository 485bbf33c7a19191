/*
 * Lays out CLI11's help text in two columns within a fixed width. CLI11 calls the overrides while
 * it builds a help page; each one fetches a text from the app or option and passes it through the
 * same word wrapping. Descriptions and footers use the full width, while option and command
 * descriptions get what the name column leaves, 80 - 24 = 56 characters.
 */
#include "help_format.h"

#include <sstream>

namespace qvctl {
namespace {

constexpr std::size_t kNameColumn = 24;

// A name and its description as one help entry, the description wrapped beside the name.
std::string entry(const std::string& name, const std::string& description) {
    std::stringstream out;
    CLI::detail::format_help(out, name, wrapText(description, kHelpWidth - kNameColumn),
                             kNameColumn);
    return out.str();
}

}  // namespace

// Line breaks in the input are kept, but runs of spaces shrink to one and indentation is lost,
// because words are read with >>.
std::string wrapText(const std::string& text, std::size_t width) {
    std::string wrapped;
    std::size_t lineLength = 0;
    std::istringstream lines(text);
    bool firstLine = true;
    for (std::string line; std::getline(lines, line);) {
        if (!firstLine) wrapped += '\n';
        firstLine = false;
        lineLength = 0;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            // The 1 counts the joining space. At width 10, "read the" takes 8, and "register"
            // would make 8 + 1 + 8 = 17, so it starts a new line. A word longer than the width
            // stays whole on its own line.
            if (lineLength > 0 && lineLength + 1 + word.size() > width) {
                wrapped += '\n';
                lineLength = 0;
            } else if (lineLength > 0) {
                wrapped += ' ';
                ++lineLength;
            }
            wrapped += word;
            lineLength += word.size();
        }
    }
    return wrapped;
}

HelpFormatter::HelpFormatter() {
    column_width(kNameColumn);
    label("Subcommands", "Commands");
    label("SUBCOMMAND", "COMMAND");
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
    const std::string description = app->get_description();
    return description.empty() ? "" : wrapText(description, kHelpWidth) + "\n";
}

std::string HelpFormatter::make_footer(const CLI::App* app) const {
    const std::string footer = app->get_footer();
    return footer.empty() ? "" : wrapText(footer, kHelpWidth) + "\n";
}

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
    return entry(sub->get_display_name(true), sub->get_description());
}

std::string HelpFormatter::make_expanded(const CLI::App* sub) const {
    // Only an option group has an empty name; named subcommands keep CLI11's own layout. The help
    // flags are filtered out so that they are not repeated in the group's section.
    if (!sub->get_name().empty()) return CLI::Formatter::make_expanded(sub);
    const std::vector<const CLI::Option*> options =
        sub->get_options([sub](const CLI::Option* option) {
            return option != sub->get_help_ptr() && option != sub->get_help_all_ptr() &&
                   option->get_name() != "-h,--help";
        });
    return make_group(sub->get_description(), false, options);
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
    if (option->get_positional() || option->get_type_size() == 0) return "";
    // The value's name without the validators' ranges, which the description states.
    const std::string type = option->get_type_name();
    // A type such as "INT:INT in [1 - 10]" is cut to "INT"; without a colon, find gives npos and
    // the whole name stays.
    return " " + type.substr(0, type.find(':'));
}

std::string HelpFormatter::make_option_desc(const CLI::Option* option) const {
    return wrapText(option->get_description(), kHelpWidth - kNameColumn);
}

}  // namespace qvctl
