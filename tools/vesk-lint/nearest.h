#pragma once
// "Did you mean ...?": the known word closest to a misspelt one.
#include <string>
#include <string_view>
#include <vector>

namespace lint {

// Edit distance with adjacent transpositions counted as one edit ("sytsem" -> "system": 1).
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate nearest to word when it is close enough to be a plausible misspelling (at
// most 2 edits, and fewer than half the word's length), or "" when none is.
std::string nearest(std::string_view word, const std::vector<std::string_view> &candidates);

// " (did you mean 'x'?)" for a near candidate, else "".
std::string did_you_mean(std::string_view word, const std::vector<std::string_view> &candidates);

}  // namespace lint
