/*
 * Turns a message and its fields into one line of logfmt or JSON and writes it to the log's
 * stream. write() drops lines below the level, stamps the rest with the time and hands them to
 * formatLogLine(), which puts time, level and message before the caller's fields. Keys are
 * stripped to plain characters, while values are escaped, so a value taken from a request cannot
 * break the line. The formatting shares no state; the mutex covers only the output.
 */
#include "exporter_log.h"

#include <chrono>

namespace qvctl {
namespace {

// parseLogLevel() compares with these same names, so what is accepted as a setting is what appears
// in the log.
const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Warn:
            return "warn";
        case LogLevel::Error:
            return "error";
    }
    return "info";
}

// Writes the lowest digits first-to-last from the high end: byte 0x1f with four digits gives 001f,
// with two 1f.
void appendHex(std::string& out, const char* prefix, unsigned char byte, int digits) {
    static const char kDigits[] = "0123456789abcdef";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(byte >> shift) & 15];
}

// A byte that is not part of well-formed UTF-8 (or is a control character) is written as an
// escape, so that a hostile value can neither end the line nor upset a reader's decoder.
std::size_t utf8Length(const std::string& text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The first byte gives the length. 0xc0 and 0xc1 could only begin overlong forms, and anything
    // above 0xf4 lies past the last code point, so they count as stray.
    std::size_t length = lead >= 0xf0 && lead <= 0xf4   ? 4
                         : lead >= 0xe0 && lead <= 0xef ? 3
                         : lead >= 0xc2 && lead <= 0xdf ? 2
                                                        : 0;
    // A sequence cut off by the end of the text is stray as well; this also keeps the loop inside
    // the string.
    if (length == 0 || at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return 0;
    }
    return length;
}

// The text between quotes: \ and " escaped, controls and stray bytes as \u00XX (JSON) or \xXX.
std::string quoted(const std::string& text, bool json) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            const std::size_t length = utf8Length(text, i);
            if (length > 0) {
                out.append(text, i, length);
                i += length;
                continue;
            }
            // JSON has no escape for a raw byte, so the replacement character stands in and the
            // value is lost; logfmt keeps it, as in \xff.
            if (json) {
                out += "\\ufffd";
            } else {
                appendHex(out, "\\x", byte, 2);
            }
        } else if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            json ? appendHex(out, "\\u", byte, 4) : appendHex(out, "\\x", byte, 2);
        } else {
            out += static_cast<char>(byte);
        }
        // Steps over one byte only, so after a stray byte the next is judged afresh. A whole UTF-8
        // sequence has already moved i itself.
        ++i;
    }
    return out + "\"";
}

// logfmt leaves a plain word unquoted, as its readers expect.
std::string logfmtValue(const std::string& text) {
    // An empty value is quoted, giving key="" rather than nothing after the equals sign.
    bool plain = !text.empty();
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == '=' || byte == '"' || byte == '\\' || byte >= 0x7f) {
            plain = false;
        }
    }
    return plain ? text : quoted(text, false);
}

// A key is the program's own word; anything else in one is dropped rather than escaped.
std::string plainKey(const std::string& key) {
    std::string out;
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.';
        if (ok) out += c;
    }
    // A key with nothing left still needs a name, or logfmt would get a bare "=value".
    return out.empty() ? "field" : out;
}

// UTC from the epoch by the civil calendar's arithmetic: no gmtime, so no shared buffer and
// the same on every platform.
std::string timeNow() {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const long long secondsOfDay = (ms / 1000) % 86400;
    // Days are counted from a 1 March, so that a leap day falls at the end of its year, and split
    // into eras of 400 years, 146097 days each. For 1970-01-01 this gives 719468: era 4, day
    // 135080 of it, year 369, day 306 of that year.
    long long days = ms / 86400000 + 719468;
    const long long era = days / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Month 0 is March. Day 306 gives month 10 and day 1, which the next lines turn into January.
    const long long monthIndex = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    // January and February close the March-based year, so they belong to the next calendar year:
    // 369 + 1600 + 1 is 1970.
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", year,
                  month, day, secondsOfDay / 3600, secondsOfDay / 60 % 60, secondsOfDay % 60,
                  ms % 1000);
    return text;
}

}  // namespace

// The match is exact: "INFO" gives nothing, and the caller must handle that.
std::optional<LogLevel> parseLogLevel(const std::string& text) {
    for (LogLevel level : {LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error}) {
        if (text == levelName(level)) return level;
    }
    return std::nullopt;
}

std::optional<LogFormat> parseLogFormat(const std::string& text) {
    if (text == "logfmt") return LogFormat::Logfmt;
    if (text == "json") return LogFormat::Json;
    return std::nullopt;
}

// The time is passed in, so the result depends on the arguments alone. Repeated keys are kept, not
// merged.
std::string formatLogLine(LogFormat format, const std::string& time, LogLevel level,
                          const std::string& message, const LogFields& fields) {
    LogFields all = {{"ts", time}, {"level", levelName(level)}, {"msg", message}};
    all.insert(all.end(), fields.begin(), fields.end());
    std::string line;
    if (format == LogFormat::Json) {
        line = "{";
        for (const auto& field : all) {
            // The opening brace is already there, so a length of 1 means no field has been written
            // yet.
            if (line.size() > 1) line += ",";
            line += "\"" + plainKey(field.first) + "\":" + quoted(field.second, true);
        }
        return line + "}";
    }
    for (const auto& field : all) {
        if (!line.empty()) line += " ";
        line += plainKey(field.first) + "=" + logfmtValue(field.second);
    }
    return line;
}

void ExporterLog::write(LogLevel level, const std::string& message, const LogFields& fields) {
    if (!enabled(level)) return;
    // The line is built, newline included, before the lock is taken, so threads wait for each
    // other only while writing. Two lines may therefore land slightly out of time order, but never
    // mixed together.
    const std::string line = formatLogLine(format_, timeNow(), level, message, fields) + "\n";
    const std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), out_);
    // Flushed line by line, so nothing waits in the buffer when the process ends.
    std::fflush(out_);
}

}  // namespace qvctl
