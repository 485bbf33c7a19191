#include "qvctl_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>

extern char** environ;

namespace qvctltest {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends closed on destruction.
class Pipe {
  public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool valid() const { return fds_[0] >= 0; }
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    void closeEnd(int i) {
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = -1;
    }

  private:
    int fds_[2];
};

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

RunResult runQvctl(const std::vector<std::string>& args, int timeoutMs) {
    RunResult result;
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::milliseconds(timeoutMs);
    Pipe out;
    Pipe err;
    if (!out.valid() || !err.valid()) {
        result.err = "cannot create pipes";
        return result;
    }

    std::vector<std::string> argv = {QVCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> rawArgs;
    for (std::string& arg : argv) rawArgs.push_back(arg.data());
    rawArgs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.writeEnd(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.writeEnd(), 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, rawArgs[0], &actions, nullptr, rawArgs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    out.closeEnd(1);
    err.closeEnd(1);
    if (rc != 0) {
        result.err = std::string("cannot start qvctl: ") + std::strerror(rc);
        return result;
    }

    // Collect both streams until qvctl closes them or the time is up.
    pollfd fds[2] = {{out.readEnd(), POLLIN, 0}, {err.readEnd(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0 && remainingMs(deadline) > 0) {
        if (::poll(fds, 2, remainingMs(deadline)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(count));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }

    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.finished = true;
            result.exitCode = decodeStatus(status);
            break;
        }
        if (remainingMs(deadline) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        ::usleep(2000);
    }
    result.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    return result;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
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
        fields[line.substr(0, gap)] = line.substr(value);
    }
    return fields;
}

namespace {

class JsonReader {
  public:
    explicit JsonReader(const std::string& text) : text_(text) {}

    std::optional<std::map<std::string, JsonValue>> object() {
        std::map<std::string, JsonValue> members;
        if (!take('{')) return std::nullopt;
        if (take('}')) return finish(members);
        do {
            auto key = string();
            if (!key || !take(':')) return std::nullopt;
            auto value = member();
            if (!value || !members.emplace(*key, *value).second) return std::nullopt;
        } while (take(','));
        if (!take('}')) return std::nullopt;
        return finish(members);
    }

  private:
    std::optional<std::map<std::string, JsonValue>> finish(
        const std::map<std::string, JsonValue>& members) {
        skipSpace();
        if (position_ != text_.size()) return std::nullopt;
        return members;
    }

    void skipSpace() {
        while (position_ < text_.size() &&
               std::isspace(static_cast<unsigned char>(text_[position_]))) {
            ++position_;
        }
    }

    bool take(char c) {
        skipSpace();
        if (position_ < text_.size() && text_[position_] == c) {
            ++position_;
            return true;
        }
        return false;
    }

    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string value;
        while (position_ < text_.size()) {
            const char c = text_[position_++];
            if (c == '"') return value;
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c == '\\') {
                if (position_ >= text_.size()) return std::nullopt;
                const char escaped = text_[position_++];
                if (escaped != '"' && escaped != '\\' && escaped != '/') return std::nullopt;
                value += escaped;
            } else {
                value += c;
            }
        }
        return std::nullopt;
    }

    std::optional<JsonValue> member() {
        skipSpace();
        JsonValue value;
        if (position_ < text_.size() && text_[position_] == '"') {
            auto text = string();
            if (!text) return std::nullopt;
            value.isString = true;
            value.text = *text;
            return value;
        }
        const std::size_t first = position_;
        while (position_ < text_.size() &&
               std::isdigit(static_cast<unsigned char>(text_[position_])))
            ++position_;
        const std::size_t digits = position_ - first;
        if (digits == 0 || digits > 19 || (digits > 1 && text_[first] == '0')) return std::nullopt;
        value.number = std::stoull(text_.substr(first, digits));
        return value;
    }

    const std::string& text_;
    std::size_t position_ = 0;
};

}  // namespace

std::optional<std::map<std::string, JsonValue>> parseFlatJsonObject(const std::string& text) {
    return JsonReader(text).object();
}

}  // namespace qvctltest
