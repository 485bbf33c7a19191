// The exporter's log on standard error: one line per event, in logfmt or JSON, at a level chosen
// on the command line. Values come from clients and instruments, so every one is escaped: a line
// is always one line, and a value never passes for a key.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvctl {

enum class LogLevel { Debug, Info, Warn, Error };
enum class LogFormat { Logfmt, Json };

// "debug", "info", "warn", "error"; nullopt for anything else.
std::optional<LogLevel> parseLogLevel(const std::string& text);
// "logfmt", "json"; nullopt for anything else.
std::optional<LogFormat> parseLogFormat(const std::string& text);

using LogFields = std::vector<std::pair<std::string, std::string>>;

// One line, without its end: ts, level and msg first, then the fields in their order.
std::string formatLogLine(LogFormat format, const std::string& time, LogLevel level,
                          const std::string& message, const LogFields& fields);

class ExporterLog {
  public:
    explicit ExporterLog(LogLevel level = LogLevel::Info, LogFormat format = LogFormat::Logfmt,
                         std::FILE* out = stderr)
        : level_(level), format_(format), out_(out) {}

    bool enabled(LogLevel level) const { return level >= level_; }
    // Writes the line whole and flushes it, so that lines of several threads never interleave
    // and none is lost when the process ends at once.
    void write(LogLevel level, const std::string& message, const LogFields& fields = {});

    void debug(const std::string& message, const LogFields& fields = {}) {
        write(LogLevel::Debug, message, fields);
    }
    void info(const std::string& message, const LogFields& fields = {}) {
        write(LogLevel::Info, message, fields);
    }
    void warn(const std::string& message, const LogFields& fields = {}) {
        write(LogLevel::Warn, message, fields);
    }
    void error(const std::string& message, const LogFields& fields = {}) {
        write(LogLevel::Error, message, fields);
    }

  private:
    const LogLevel level_;
    const LogFormat format_;
    std::FILE* const out_;
    std::mutex mutex_;
};

}  // namespace qvctl
