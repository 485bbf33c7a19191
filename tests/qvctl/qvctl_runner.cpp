/*
 * Cuts captured output into lines, and those lines into a map from key to value, so that a test
 * can look up one printed field by its name.
 */
#include "qvctl_runner.h"

namespace qvctltest {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // A last line without a newline still counts, while a final newline adds no empty line.
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::map<std::string, std::string> keyValueLines(const std::string& text) {
    std::map<std::string, std::string> fields;
    for (const std::string& line : splitLines(text)) {
        const std::size_t gap = line.find("  ");
        if (gap == std::string::npos) continue;
        const std::size_t value = line.find_first_not_of(' ', gap);
        if (value == std::string::npos) continue;
        // A key printed twice keeps its last value.
        fields[line.substr(0, gap)] = line.substr(value);
    }
    return fields;
}

}  // namespace qvctltest
