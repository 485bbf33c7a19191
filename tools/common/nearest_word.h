// Suggestions for a mistyped command or option: the known words nearest to what was typed.
#pragma once

#include <string>
#include <vector>

namespace qvtools {

// The number of single-character insertions, deletions, substitutions and swaps of neighbours
// that turn `a` into `b` (so "shwo" is one from "show").
std::size_t editDistance(const std::string& a, const std::string& b);

// The candidates nearest to `word`, in their given order, when near enough to be a slip of the
// keyboard: at most a third of the word's letters (leading dashes not counted) wrong, and never
// more than two. Empty when none is that near.
std::vector<std::string> nearestWords(const std::string& word,
                                      const std::vector<std::string>& candidates);

// "; did you mean 'show'?" (or "'a' or 'b'") for the nearest words, each shown after `prefix`
// ("reg " gives 'reg read'); "" when there are none.
std::string didYouMean(const std::string& word, const std::vector<std::string>& candidates,
                       const std::string& prefix = "");

}  // namespace qvtools
