// The layout of qvctl's help: lines within 80 columns, each option with its value's name alone
// (no "REQUIRED", no type or range that the description already gives).
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>

namespace qvctl {

constexpr std::size_t kHelpWidth = 80;

// Text broken at spaces into lines of at most `width` characters; existing line breaks stay.
std::string wrapText(const std::string& text, std::size_t width);

class HelpFormatter : public CLI::Formatter {
  public:
    HelpFormatter();
    std::string make_description(const CLI::App* app) const override;
    std::string make_footer(const CLI::App* app) const override;
    std::string make_subcommand(const CLI::App* sub) const override;
    // An option group ("one of" rules) as one more section of options, under its description.
    std::string make_expanded(const CLI::App* sub) const override;
    std::string make_option_opts(const CLI::Option* option) const override;
    std::string make_option_desc(const CLI::Option* option) const override;
};

}  // namespace qvctl
