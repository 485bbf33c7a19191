// The options of qvctl serve, added to its subcommand by the command-line parser.
#pragma once

#include <CLI/CLI.hpp>

#include "command_line.h"

namespace qvctl {

void addServeOptions(CLI::App* serve, CommandLine* line);

}  // namespace qvctl
