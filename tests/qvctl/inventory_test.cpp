// Inventories read from JSON and CSV text, and checked as a whole: no process, no network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory.h"

namespace {

// Runs both stages on one text and returns a single list. If parsing yields no inventory, the list
// holds what the parser reported; otherwise the result of checkInventory replaces it, so a caller
// can't tell from the list which stage objected.
std::vector<std::string> problemsOf(const std::string& text) {
    std::vector<std::string> problems;
    const auto inventory = qvctl::parseInventory(text, "bench", &problems);
    if (inventory) problems = qvctl::checkInventory(*inventory);
    return problems;
}

// True when at least one problem contains the text as a substring, so cases can quote a fragment
// instead of the full message. An empty list gives false.
bool mentions(const std::vector<std::string>& problems, const std::string& text) {
    for (const std::string& problem : problems) {
        if (problem.find(text) != std::string::npos) return true;
    }
    return false;
}

// What a spreadsheet exports: a byte-order mark, CRLF, ';' cells, quoted cells, other columns,
// a MAC with '-' in capitals, empty cells for settings left as they are.
TEST(Inventory, CsvAsASpreadsheetWritesIt) {
    // The quoted cell "3; left" contains the separator itself, so splitting at each ';' without
    // regard to quotes would shift the address column. The last row has nothing but empty cells
    // and must not count as an instrument.
    const std::string sheet =
        "\xEF\xBB\xBFMAC;Room;IP address;Net-mask;Gateway;compat;Find\r\n"
        "# a comment\r\n"
        "02-51-56-00-00-0A;\"3; left\";10.0.1.5;255.255.255.0;10.0.1.1;10.0.1.5;10.0.1.0/24\r\n"
        "02:51:56:00:00:0b;;10.0.1.6;;;;10.0.1.0/24 usb\r\n"
        ";;;;;;\r\n";
    std::vector<std::string> problems;
    const auto inventory = qvctl::parseInventory(sheet, "bench.csv", &problems);
    ASSERT_TRUE(inventory) << (problems.empty() ? "" : problems.front());
    ASSERT_EQ(inventory->instruments.size(), 2u);
    const qvctl::InventoryEntry& first = inventory->instruments[0];
    EXPECT_EQ(first.mac, 0x02515600000Aull);
    EXPECT_EQ(first.address, 0x0A000105u);
    EXPECT_EQ(first.netmask, 0xFFFFFF00u);
    EXPECT_EQ(first.compatibleAddress, 0x0A000105u);
    EXPECT_EQ(first.where, "line 3");
    EXPECT_FALSE(inventory->instruments[1].netmask);
    EXPECT_EQ(inventory->networks, std::vector<std::string>{"10.0.1.0/24"});
    EXPECT_TRUE(inventory->usb);
    // What qvctl inventory writes reads back the same, in both forms.
    for (const std::string& text :
         {qvctl::inventoryCsvText(*inventory), qvctl::inventoryJsonText(*inventory)}) {
        const auto again = qvctl::parseInventory(text, "again", &problems);
        ASSERT_TRUE(again) << text;
        EXPECT_EQ(again->instruments[0].compatibleAddress, first.compatibleAddress);
        EXPECT_EQ(again->instruments[1].address, 0x0A000106u);
        EXPECT_EQ(again->networks, inventory->networks);
        EXPECT_TRUE(again->usb);
    }
}

TEST(Inventory, WhatCannotBeAppliedIsSaid) {
    // Left open on purpose: each case supplies the array's elements, and the loop appends "]}" to
    // close the array and the object.
    const std::string head = R"({"networks": ["10.0.1.0/24"], "instruments": [)";
    const struct {
        std::string instruments;
        std::string expected;
    } cases[] = {
        {R"({"mac": "02:51:56:00:00:01", "address": "10.0.1.5"},
            {"mac": "02:51:56:00:00:02", "address": "10.0.1.5"})",
         "is also given to 02:51:56:00:00:01"},
        {R"({"mac": "02:51:56:00:00:01", "address": "10.0.1.5"},
            {"mac": "02:51:56:00:00:01", "address": "10.0.1.6"})",
         "listed twice (also as instrument 1)"},
        {R"({"mac": "02:51:56:00:00:01", "address": "10.0.1.5", "netmask": "255.255.255.0",
             "gateway": "10.0.2.1"})",
         "outside its network 10.0.1.0"},
        {R"({"mac": "02:51:56:00:00:01", "address": "10.0.1.5", "netmask": "255.255.255.0",
             "gateway": "10.0.1.5"})",
         "is its own address"},
        {R"({"mac": "02:51:56:00:00:01", "address": "10.0.1.255", "netmask": "255.255.255.0"})",
         "broadcast address of its network"},
        {R"({"mac": "02:51:56:00:00:01", "address": "10.0.1.5", "netmask": "255.0.255.0"})",
         "not ones then zeros"},
        {R"({"mac": "02:51:56:00:00:01", "address": "10.0.1.5", "gw": "10.0.1.1"})",
         "unknown member \"gw\""},
        {R"({"mac": "02:51:56:00:00:01", "address": "10.0.1.256"})", "address must be"},
        {R"({"mac": "02:51:56:00:00:01"})", "address is needed"},
    };
    for (const auto& test : cases) {
        const auto problems = problemsOf(head + test.instruments + "]}");
        // Only the first problem is printed on a mismatch, and front() needs a list that is not
        // empty, hence the check.
        EXPECT_TRUE(mentions(problems, test.expected))
            << test.expected << " in " << (problems.empty() ? "(none)" : problems.front());
    }
    // A /31 has no network or broadcast address to avoid.
    EXPECT_TRUE(problemsOf(head + R"({"mac": "02:51:56:00:00:01", "address": "10.0.1.4",
                                     "netmask": "255.255.255.254"}]})")
                    .empty());
    EXPECT_TRUE(mentions(problemsOf(R"({"networks": ["10.0.0.0/8"], "instruments": [
                                       {"mac": "02:51:56:00:00:01", "address": "10.0.1.4"}]})"),
                         "wider than a /16"));
}

}  // namespace
