/*
 * Finds the known words that a mistyped one may have been meant for, by ranking them in
 * nearestWords() with editDistance(), and has didYouMean() turn the nearest into a question.
 */
#include "nearest_word.h"

#include <algorithm>

namespace qvtools {
namespace {

constexpr std::size_t kMostEdits = 2;

// A word of dashes alone makes the search return npos; min() turns that into the full size, so the
// count is 0.
std::size_t letters(const std::string& word) {
    const std::size_t dashes = std::min(word.find_first_not_of('-'), word.size());
    return word.size() - dashes;
}

}  // namespace

std::size_t editDistance(const std::string& a, const std::string& b) {
    // Three rows of the optimal-string-alignment table: two back (for a swap), one back, this.
    std::vector<std::size_t> twoBack(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] =
                std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + substitution});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                current[j] = std::min(current[j], twoBack[j - 2] + 1);
            }
        }
        // Rotates the rows without copying them: previous becomes the row just filled and twoBack
        // the one before it. The oldest lands in current, to be overwritten.
        twoBack.swap(previous);
        previous.swap(current);
    }
    return previous[b.size()];
}

std::vector<std::string> nearestWords(const std::string& word,
                                      const std::vector<std::string>& candidates) {
    // Rounds down: "shwo" has 4 letters and may have 1 edit, "--ab" has 2 and may have none, so it
    // gets no suggestion.
    const std::size_t allowed = std::min(kMostEdits, letters(word) / 3);
    std::vector<std::string> nearest;
    std::size_t best = allowed;
    for (const std::string& candidate : candidates) {
        const std::size_t distance = editDistance(word, candidate);
        // An exact match is no suggestion. best only shrinks, so ties collect and a nearer word
        // drops those before it.
        if (distance == 0 || distance > best) continue;
        if (distance < best) nearest.clear();
        best = distance;
        if (std::find(nearest.begin(), nearest.end(), candidate) == nearest.end()) {
            nearest.push_back(candidate);
        }
    }
    return nearest;
}

std::string didYouMean(const std::string& word, const std::vector<std::string>& candidates,
                       const std::string& prefix) {
    const std::vector<std::string> nearest = nearestWords(word, candidates);
    if (nearest.empty()) return "";
    std::string text = "; did you mean ";
    for (std::size_t i = 0; i < nearest.size(); ++i) {
        if (i > 0) text += i + 1 == nearest.size() ? " or " : ", ";
        text += "'" + prefix + nearest[i] + "'";
    }
    return text + "?";
}

}  // namespace qvtools
