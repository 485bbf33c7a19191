/*
 * Turns a link kind into a name for test output and into the qvsim options that switch the other
 * kinds off, so one test body can run over the whole list.
 */
#include "support/sim_link.h"

namespace qvtest {

std::string linkName(Link link) {
    switch (link) {
        case Link::Frame:
            return "Frame";
        case Link::CommandBinary:
            return "CommandBinary";
        case Link::CommandText:
            return "CommandText";
    }
    return "?";
}

// GoogleTest finds this by argument-dependent lookup when it prints a Link, so it has to stay in
// the enum's namespace.
void PrintTo(Link link, std::ostream* out) { *out << linkName(link); }

const std::vector<Link>& allLinks() {
    static const std::vector<Link> links = {Link::Frame, Link::CommandBinary, Link::CommandText};
    return links;
}

bool isCommand(Link link) { return link != Link::Frame; }

std::vector<std::string> simArgsFor(Link link, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--verbose"};
    if (link == Link::Frame) {
        args.push_back("--no-command");
    } else {
        args.insert(args.end(),
                    {"--no-frame", "--encoding", link == Link::CommandText ? "text" : "binary"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

}  // namespace qvtest
