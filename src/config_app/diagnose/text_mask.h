// Masks every occurrence of a set of texts in one pass over a text. Occurrences that
// overlap or touch make one masked stretch, so no part of a longer text is left
// beside a shorter one found inside it, whatever the order of the set. The search is
// an Aho-Corasick automaton over bytes: its time is linear in the text however many
// occurrences there are, and its table takes 1 KiB per byte of the texts searched for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace courier::bundle {

class TextMask {
public:
    // Empty texts are left out.
    explicit TextMask(const std::vector<std::string>& texts);

    // `text` with each stretch that occurrences cover replaced by `mask`.
    std::string apply(std::string_view text, std::string_view mask) const;

private:
    // The automaton's complete transition table: state * 256 + byte -> state.
    std::vector<std::uint32_t> next_;
    // Per state: the length of the longest text that ends there, 0 for none.
    std::vector<std::uint32_t> longest_;
};

}  // namespace courier::bundle
