// qvconnector::trace, the one reader of the library's trace lines (the header's exceptions and
// qvctl take their reasons from it): which lines it reads and how, the instance a handle is, and
// a failed call's reason. Text in, values out: no library call.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <qvconnector.hpp>
#include <string>
#include <vector>

namespace {

namespace trace = qvconnector::trace;

// Holds the trace reader to literal lines and expected values, from one line up to the reason of a
// failed call. Single lines go straight to parseLine. Longer traces are joined here into one text
// for parseText, and the events it returns feed the lookups of instance numbers and failure
// reasons. Each line gets its own "\n" because parseText drops a last line that lacks one, so
// without it the final event of every case would vanish. The tests share no state and can run in
// any order.
std::vector<trace::Event> events(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return trace::parseText(text);
}

TEST(TraceReader, ReadsTheDocumentedLine) {
    for (const char* end : {"", "\n", "\r\n"}) {
        // PrintToString escapes the control characters, so a failure names the line end it
        // happened with.
        SCOPED_TRACE(testing::PrintToString(end));
        const auto event =
            trace::parseLine(std::string("qvconnector 12.345678 #3 connect addr=192.168.1.9 port=7 "
                                         "result=timeout ms=5001 code=-3 hex=0a1b") +
                             end);
        ASSERT_TRUE(event);
        EXPECT_DOUBLE_EQ(event->seconds, 12.345678);
        EXPECT_EQ(event->instance, 3);
        EXPECT_EQ(event->name, "connect");
        EXPECT_EQ(event->key("addr"), "192.168.1.9");
        EXPECT_EQ(event->key("result"), "timeout");
        // hex comes last in the line on purpose: a reader that cut only "\n" would return "0a1b\r"
        // for the third ending.
        EXPECT_EQ(event->key("hex"), "0a1b");  // the last key holds no line end
        EXPECT_EQ(event->key("absent"), "");
        EXPECT_EQ(event->number("ms"), 5001.0);
        EXPECT_EQ(event->number("code"), -3.0);
        // A value that is no decimal and a key that is missing both give no number; only key()
        // tells them apart, with "0a1b" against an empty string.
        EXPECT_EQ(event->number("hex"), std::nullopt);
        EXPECT_EQ(event->number("absent"), std::nullopt);
    }
    // Instance 0 is a valid number, used for lines that belong to the process and not to one
    // instrument.
    const auto process = trace::parseLine("qvconnector 0.000001 #0 trace format=1 library=0.3.0");
    ASSERT_TRUE(process);
    EXPECT_EQ(process->instance, 0);
    EXPECT_EQ(process->key("library"), "0.3.0");
}

// Many of the refused forms ("1e3", "0x10", "1.", ".5", "inf", "nan", "+1") are ones strtod would
// accept, so a plain switch to it breaks this test. The twenty-digit value is refused although it
// holds nothing but digits.
TEST(TraceReader, NumbersAreDecimalsOnly) {
    const struct {
        const char* value;
        std::optional<double> number;
    } cases[] = {{"0", 0.0},
                 {"1990", 1990.0},
                 {"-3", -3.0},
                 {"2.5", 2.5},
                 {"", {}},
                 {"1e3", {}},
                 {"0x10", {}},
                 {"1.", {}},
                 {".5", {}},
                 {"-", {}},
                 {"1.2.3", {}},
                 {"inf", {}},
                 {"nan", {}},
                 {"+1", {}},
                 {"1,5", {}},
                 {"3x", {}},
                 {"12345678901234567890", {}}};
    for (const auto& test : cases) {
        const auto event =
            trace::parseLine(std::string("qvconnector 1.0 #1 timeout ms=") + test.value);
        // A value that is no number does not spoil its line: even "ms=" with nothing after it
        // parses, and only number() comes back empty.
        ASSERT_TRUE(event) << test.value;
        EXPECT_EQ(event->number("ms"), test.number) << test.value;
    }
}

TEST(TraceReader, TakesNothingThatIsNotATraceLine) {
    // Nearly every entry is a good line with one thing wrong: the case of the prefix, a leading
    // space, a missing '#', a negative or fractional instance. #99999999999 does not fit a 32-bit
    // int. The last two show that a key needs both its '=' and a name before it.
    for (const char* bad : {"", "qvconnector", "qvconnector 1.0 #1", "qvconnector 1.0 3 connect",
                            "other 1.0 #1 connect", "QVCONNECTOR 1.0 #1 connect",
                            " qvconnector 1.0 #1 connect", "qvconnector 1.0 #-1 connect",
                            "qvconnector 1.0 #1.5 connect", "qvconnector 1.0 # connect",
                            "qvconnector 1.0 #99999999999 connect", "qvconnector x #1 connect",
                            "qvconnector 1.0 #1 connect port", "qvconnector 1.0 #1 fail =x"}) {
        EXPECT_FALSE(trace::parseLine(bad)) << bad;
    }
}

// Whole lines only, each end as the platform wrote it; what is not a trace line is skipped, and a
// last line without its end is still being written.
TEST(TraceReader, ParsesWholeLinesOfAText) {
    // The cut-off last line would parse well by itself and yield the false reason "no re", which
    // is why it must not count. Of the five lines, the connect and the probe remain.
    const auto parsed = trace::parseText(
        "qvconnector 1.0 #1 connect port=6653 result=refused ms=0\r\n"
        "Error: -7\n"
        "\n"
        "qvconnector 1.5 #1 probe result=text ms=1\n"
        "qvconnector 2.0 #1 fail call=openConnection kind=timeout reason=no_re");
    // ASSERT, not EXPECT: the indexing below would run past the end of a shorter result.
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].key("ms"), "0");
    EXPECT_EQ(parsed[1].name, "probe");
    EXPECT_TRUE(trace::parseText("").empty());
}

// An instance's number is the latest `create` line's for its handle: a handle reused after a
// destroy maps anew.
TEST(TraceReader, InstanceNumbersFromCreateLines) {
    // An address made from a number, with no object behind it; it may be turned into text but
    // never dereferenced.
    const void* handle = reinterpret_cast<const void*>(std::uintptr_t{0x55d4c3a0b2c0});
    EXPECT_EQ(trace::handleText(handle), "0x55d4c3a0b2c0");
    EXPECT_EQ(trace::handleText(reinterpret_cast<const void*>(std::uintptr_t{0xa})), "0xa");
    // Null has to read "0x0"; printf's %p would give "(nil)" with glibc.
    EXPECT_EQ(trace::handleText(nullptr), "0x0");
    // The second handle differs from the first in its last digit only, so a match must compare the
    // whole text.
    const auto lines = events({"qvconnector 1.0 #3 create handle=0x55d4c3a0b2c0 kind=ethernet",
                               "qvconnector 1.1 #4 create handle=0x55d4c3a0b2c8 kind=usb",
                               "qvconnector 1.2 #5 create handle=0x55d4c3a0b2c0 kind=ethernet",
                               "qvconnector 1.3 #5 connect handle=0x55d4c3a0b2c0"});
    // Lines one and three both create this handle, as #3 and then #5, and the later one wins; the
    // first two lines alone still give 3.
    EXPECT_EQ(trace::instanceNumber(lines, handle), 5);
    EXPECT_EQ(trace::instanceNumber({lines.begin(), lines.begin() + 2}, handle), 3);
    // An unknown handle gives no number rather than 0, which would point to the process's own
    // lines.
    EXPECT_EQ(trace::instanceNumber(lines, reinterpret_cast<const void*>(std::uintptr_t{1})),
              std::nullopt);
}

// A failed call's reason and kind are its own `fail` line's, with every '_' a space; without
// one the reader says there is none (and how many lines were lost, on any instance's line), and
// never takes another call's or another instance's line.
TEST(TraceReader, ReasonsFromTheCallsFailLine) {
    const std::string refused =
        "qvconnector 2.0 #1 fail call=openConnection kind=unreachable "
        "reason=port_6653_refused,_port_7_timed_out_after_5.0_s";
    const std::string busy =
        "qvconnector 2.1 #1 fail call=ipReader kind=busy "
        "reason=another_call_was_under_way_on_the_instance lost=2";
    const std::string otherInstance =
        "qvconnector 2.2 #2 fail call=ipReader kind=timeout reason=no_reply_within_2_s";
    const struct {
        // In trace order. The last matching line wins, except that one with an empty reason is
        // passed over: "closed" with "reason=" leaves the earlier "no reply within 2 s" and its
        // kind standing.
        std::vector<std::string> lines;
        // 0 picks the process's lines, as for getQVDevices; -1 matches nothing, even with an empty
        // call, so it is no wildcard.
        int instance;
        // Empty means whichever call failed last: the same two lines in either order give the
        // reason of the second.
        std::string call;
        // The count of lost lines appears only when no reason was found: busy carries lost=2, yet
        // its own reason stays bare.
        std::string text;
        // Passed through as written, even a word like "later-kind"; a line without a kind keeps
        // its reason and reads "unknown".
        std::string kind;
    } cases[] = {
        {{"qvconnector 1.0 #1 connect addr=10.0.0.1 port=6653 result=refused ms=0", refused},
         1,
         "openConnection",
         "port 6653 refused, port 7 timed out after 5.0 s",
         "unreachable"},
        {{refused, busy}, 1, "ipReader", "another call was under way on the instance", "busy"},
        {{busy, refused}, 1, "", "port 6653 refused, port 7 timed out after 5.0 s", "unreachable"},
        {{refused, busy}, 1, "", "another call was under way on the instance", "busy"},
        {{busy, otherInstance},
         1,
         "ipReader",
         "another call was under way on the instance",
         "busy"},
        {{otherInstance}, 1, "ipReader", "no reason in the trace", "unknown"},
        {{busy}, 1, "openConnection", "no reason in the trace (2 lines lost)", "unknown"},
        {{"qvconnector 1.0 #2 request link=frame hex=00 lost=1"},
         1,
         "ipReader",
         "no reason in the trace (1 line lost)",
         "unknown"},
        {{"qvconnector 1.0 #1 fail call=ipReader kind=timeout reason=no_reply_within_2_s",
          "qvconnector 1.1 #1 fail call=ipReader kind=closed reason=closed_by_the_instrument"},
         1,
         "ipReader",
         "closed by the instrument",
         "closed"},
        {{"qvconnector 1.0 #1 fail call=ipReader kind=timeout reason=no_reply_within_2_s",
          "qvconnector 1.1 #1 fail call=ipReader kind=closed reason="},
         1,
         "ipReader",
         "no reply within 2 s",
         "timeout"},
        {{"qvconnector 1.0 #1 fail call=ipReader reason=no_reply_within_2_s"},
         1,
         "ipReader",
         "no reply within 2 s",
         "unknown"},
        {{"qvconnector 1.0 #1 fail call=ipReader kind=later-kind reason=something_new"},
         1,
         "ipReader",
         "something new",
         "later-kind"},
        {{"qvconnector 1.0 #0 fail call=getQVDevices kind=usb "
          "reason=USB_devices_could_not_be_listed"},
         0,
         "getQVDevices",
         "USB devices could not be listed",
         "usb"},
        {{"qvconnector 1.0 #1 timeout link=frame ms=1990 got=0"},
         1,
         "",
         "no reason in the trace",
         "unknown"},
        {{refused}, -1, "", "no reason in the trace", "unknown"},
        {{}, 1, "", "no reason in the trace", "unknown"},
    };
    for (const auto& test : cases) {
        // Several cases expect the same text, so the instance and the call are needed to tell
        // which one failed.
        SCOPED_TRACE(test.text + " for #" + std::to_string(test.instance) + " " + test.call);
        const trace::Reason reason =
            trace::failureReason(events(test.lines), test.instance, test.call);
        EXPECT_EQ(reason.text, test.text);
        EXPECT_EQ(reason.kind, test.kind);
    }
}

}  // namespace
