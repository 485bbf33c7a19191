// The three ways the library can reach a qvsim instrument over Ethernet, for tests that run the
// same case over each: the frame protocol, or the command protocol in either encoding.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qvtest {

enum class Link { Frame, CommandBinary, CommandText };

std::string linkName(Link link);
void PrintTo(Link link, std::ostream* out);
const std::vector<Link>& allLinks();
bool isCommand(Link link);

// --verbose, the qvsim options that leave the library only `link`, then extra.
std::vector<std::string> simArgsFor(Link link, const std::vector<std::string>& extra = {});

}  // namespace qvtest
