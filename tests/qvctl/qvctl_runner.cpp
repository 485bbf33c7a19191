#include "qvctl_runner.h"

#include <cctype>

namespace qvctltest {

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
