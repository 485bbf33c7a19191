// The CSV form of an inventory, as a spreadsheet exports it: a header row naming the columns,
// then one instrument a row.
//   mac,name,address,netmask,gateway,compatibleModeAddress,find
//   02:51:56:00:00:01,bench-1,192.168.1.20,255.255.255.0,192.168.1.1,,192.168.1.0/24 usb
// Column names are matched without regard to case, spaces, '-' and '_' (ip and mask are taken
// for address and netmask, compat for compatibleModeAddress); mac and address are needed, an
// empty cell leaves that setting as it is. `find` says where to look, ranges and "usb"
// separated by spaces; every row's places are looked in. ',' or ';' separates the cells
// (whichever the header uses), cells may be quoted ("" for a quote inside), and lines starting
// with '#' are comments.
#include <algorithm>
#include <map>
#include <sstream>

#include "inventory.h"
#include "text_numbers.h"
#include "value_text.h"

namespace qvctl {
namespace {

enum class Column { Mac, Name, Address, Netmask, Gateway, Compatible, Find, Other };

// Reduces a heading to lower-case ASCII without blanks, '-' and '_' before the lookup, so "MAC
// Address" and "mac_address" both become "macaddress". A new alias has to be entered in that
// reduced form or it cannot match. Headings not in the table become Other, whose cells are
// ignored.
Column columnNamed(std::string text) {
    std::string key;
    for (char c : text) {
        if (c == ' ' || c == '-' || c == '_' || c == '\t') continue;
        key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    const std::pair<const char*, Column> names[] = {
        {"mac", Column::Mac},
        {"macaddress", Column::Mac},
        {"name", Column::Name},
        {"address", Column::Address},
        {"ip", Column::Address},
        {"ipaddress", Column::Address},
        {"netmask", Column::Netmask},
        {"mask", Column::Netmask},
        {"gateway", Column::Gateway},
        {"compatiblemodeaddress", Column::Compatible},
        {"compatibleaddress", Column::Compatible},
        {"compat", Column::Compatible},
        {"compatip", Column::Compatible},
        {"find", Column::Find},
    };
    for (const auto& [name, column] : names) {
        if (key == name) return column;
    }
    return Column::Other;
}

// One row's cells; a quoted cell may hold the separator and "" for a quote.
std::vector<std::string> cellsOf(const std::string& line, char separator) {
    // Starting with one cell keeps back() valid from the first character on. Each separator opens
    // another, so "a,b," gives three cells, the last one empty.
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // The doubled quote has to be tested before the closing one, or the first of the pair
            // would end the cell. In "say ""hi""" the last three marks are read as a pair, which
            // adds one quote, and then the closing mark.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cells.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cells.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == separator) {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    // Trimming comes after the quotes are removed, so blanks at the ends of a quoted cell go too.
    // A cell of blanks alone becomes empty and counts as not given.
    for (std::string& cell : cells) {
        const std::size_t first = cell.find_first_not_of(" \t");
        const std::size_t last = cell.find_last_not_of(" \t");
        cell = first == std::string::npos ? "" : cell.substr(first, last - first + 1);
    }
    return cells;
}

// The reverse of the quote handling in cellsOf: the name a "b", c is written as "a ""b"", c". Both
// separators are covered, though inventoryCsvText itself writes commas.
std::string quotedIfNeeded(const std::string& cell) {
    if (cell.find_first_of(",;\"") == std::string::npos) return cell;
    std::string text = "\"";
    for (char c : cell) text += c == '"' ? std::string("\"\"") : std::string(1, c);
    return text + "\"";
}

}  // namespace

// Reads line by line: the first line that is neither blank nor a comment is the header, and the
// later ones are instruments. A bad row is noted and left out while reading goes on, so later rows
// are still checked, but one problem is enough to refuse the whole text at the end. A header
// without the needed columns stops at once, since no row could be understood.
std::optional<Inventory> parseInventoryCsv(const std::string& text, const std::string& name,
                                           std::vector<std::string>* problems) {
    std::istringstream lines(text);
    std::string line;
    std::vector<Column> columns;
    char separator = ',';
    Inventory inventory;
    // The caller's list may already hold problems, so the final test looks for growth, not for an
    // empty list.
    const std::size_t before = problems->size();
    for (int number = 1; std::getline(lines, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Some spreadsheets put a UTF-8 byte order mark first. Left in place it would become part
        // of the first heading, and "mac" would not be recognized.
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        // Separators count as blank here because a spreadsheet may export an empty row as ",,,,".
        // Skipped lines still advance number, so messages give the line as an editor shows it.
        if (line.find_first_not_of(" \t,;") == std::string::npos || line[0] == '#') continue;
        const std::string where = "line " + std::to_string(number);
        if (columns.empty()) {
            // The choice is made once, from the header: a semicolon is used only when no comma
            // appears there.
            if (line.find(';') != std::string::npos && line.find(',') == std::string::npos) {
                separator = ';';
            }
            for (const std::string& cell : cellsOf(line, separator)) {
                columns.push_back(columnNamed(cell));
            }
            for (Column needed : {Column::Mac, Column::Address}) {
                if (std::find(columns.begin(), columns.end(), needed) == columns.end()) {
                    problems->push_back(name + ": " + where + ": the header row needs the " +
                                        "columns mac and address (and may have name, netmask, " +
                                        "gateway, compatibleModeAddress, find)");
                    return std::nullopt;
                }
            }
            continue;
        }
        const std::vector<std::string> cells = cellsOf(line, separator);
        InventoryEntry entry;
        entry.where = where;
        bool bad = false;
        // Notes a malformed address and marks the row bad instead of returning, so the remaining
        // cells of the row are still checked.
        auto dotted = [&](const std::string& cell, const char* what) {
            const auto value = qvtools::parseDotted(cell);
            if (!value) {
                problems->push_back(name + ": " + where + ": the " + what + " '" + cell +
                                    "' is not a dotted IPv4 address such as 192.168.1.20");
                bad = true;
            }
            return value;
        };
        bool addressGiven = false;
        for (std::size_t i = 0; i < cells.size() && i < columns.size(); ++i) {
            const std::string& cell = cells[i];
            // An empty cell leaves its setting undeclared. The MAC column is let through so that
            // parseMacText refuses the empty text and the row gets a message.
            if (cell.empty() && columns[i] != Column::Mac) continue;
            switch (columns[i]) {
                case Column::Mac:
                    if (const auto mac = parseMacText(cell)) {
                        entry.mac = *mac;
                    } else {
                        problems->push_back(name + ": " + where + ": the MAC '" + cell +
                                            "' is not six hex pairs such as 02:51:56:00:00:01");
                        bad = true;
                    }
                    break;
                case Column::Name:
                    entry.name = cell;
                    break;
                case Column::Address:
                    addressGiven = true;
                    // The 0 is only a filler for a malformed address: dotted has set bad by then,
                    // which keeps the entry out of the inventory.
                    entry.address = dotted(cell, "address").value_or(0);
                    break;
                case Column::Netmask:
                    entry.netmask = dotted(cell, "netmask");
                    break;
                case Column::Gateway:
                    entry.gateway = dotted(cell, "gateway");
                    break;
                case Column::Compatible:
                    entry.compatibleAddress = dotted(cell, "compatible-mode address");
                    break;
                case Column::Find: {
                    std::istringstream places(cell);
                    for (std::string place; places >> place;) {
                        if (place == "usb") {
                            inventory.usb = true;
                        } else if (std::find(inventory.networks.begin(), inventory.networks.end(),
                                             place) == inventory.networks.end()) {
                            inventory.networks.push_back(place);
                        }
                    }
                    break;
                }
                case Column::Other:
                    break;
            }
        }
        // Asked only of a row with no other problem, so a row whose MAC is malformed and whose
        // address is empty reports just the MAC.
        if (!addressGiven && !bad) {
            problems->push_back(name + ": " + where + ": the address is needed");
            bad = true;
        }
        if (!bad) inventory.instruments.push_back(entry);
    }
    // Reached with text that is empty or holds only comments and blank lines. The message speaks
    // of JSON as well because parseInventory sends everything that does not start with '{' to this
    // parser.
    if (columns.empty()) {
        problems->push_back(name + ": neither a JSON object nor CSV with a header row");
        return std::nullopt;
    }
    if (problems->size() != before) return std::nullopt;
    return inventory;
}

// Repeats the same find cell on each row. parseInventoryCsv drops the repeats, so reading the text
// back gives one list of places again.
std::string inventoryCsvText(const Inventory& inventory) {
    std::string find;
    for (const std::string& network : inventory.networks)
        find += (find.empty() ? "" : " ") + network;
    if (inventory.usb) find += find.empty() ? "usb" : " usb";
    std::string text = "mac,name,address,netmask,gateway,compatibleModeAddress,find\n";
    for (const InventoryEntry& entry : inventory.instruments) {
        auto optional = [](const std::optional<std::uint32_t>& value) {
            return value ? formatDotted(*value) : std::string();
        };
        text += formatMac(entry.mac) + "," + quotedIfNeeded(entry.name) + "," +
                formatDotted(entry.address) + "," + optional(entry.netmask) + "," +
                optional(entry.gateway) + "," + optional(entry.compatibleAddress) + "," + find +
                "\n";
    }
    return text;
}

}  // namespace qvctl
