#include "config_app/diagnose/text_mask.h"

#include <algorithm>
#include <deque>
#include <limits>

namespace courier::bundle {

namespace {

constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t BYTES = 256;

}  // namespace

TextMask::TextMask(const std::vector<std::string>& texts) {
    // The trie: state 0 is the root.
    next_.assign(BYTES, NONE);
    longest_.assign(1, 0);
    std::vector<std::uint32_t> depth(1, 0);
    for (const auto& text : texts) {
        if (text.empty()) continue;
        std::uint32_t state = 0;
        for (unsigned char c : text) {
            std::uint32_t& to = next_[state * BYTES + c];
            if (to == NONE) {
                to = static_cast<std::uint32_t>(longest_.size());
                next_.resize(next_.size() + BYTES, NONE);
                longest_.push_back(0);
                depth.push_back(depth[state] + 1);
            }
            // `to` may dangle after the resize above; read the slot again.
            state = next_[state * BYTES + c];
        }
        longest_[state] = depth[state];
    }

    // Breadth first: each state's missing transitions are those of its longest proper
    // suffix that is a state too (its fallback), which is nearer the root and done.
    std::vector<std::uint32_t> fallback(longest_.size(), 0);
    std::deque<std::uint32_t> queue;
    for (std::size_t c = 0; c < BYTES; ++c) {
        std::uint32_t& to = next_[c];
        if (to == NONE) {
            to = 0;
        } else {
            fallback[to] = 0;
            queue.push_back(to);
        }
    }
    while (!queue.empty()) {
        const std::uint32_t state = queue.front();
        queue.pop_front();
        // A text ending at the fallback ends here too; a text of this state is longer.
        if (longest_[state] == 0) longest_[state] = longest_[fallback[state]];
        for (std::size_t c = 0; c < BYTES; ++c) {
            std::uint32_t& to = next_[state * BYTES + c];
            const std::uint32_t via_fallback = next_[fallback[state] * BYTES + c];
            if (to == NONE) {
                to = via_fallback;
            } else {
                fallback[to] = via_fallback;
                queue.push_back(to);
            }
        }
    }
}

std::string TextMask::apply(std::string_view text, std::string_view mask) const {
    // Covered stretches [begin, end), in order, neither overlapping nor touching.
    // Occurrences are found in the order of their ends, so a new one can only join
    // stretches at the back.
    std::vector<std::pair<std::size_t, std::size_t>> covered;
    std::uint32_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        state = next_[state * BYTES + static_cast<unsigned char>(text[i])];
        const std::uint32_t length = longest_[state];
        if (length == 0) continue;
        std::size_t begin = i + 1 - length;
        const std::size_t end = i + 1;
        while (!covered.empty() && covered.back().second >= begin) {
            begin = std::min(begin, covered.back().first);
            covered.pop_back();
        }
        covered.emplace_back(begin, end);
    }

    std::string out;
    out.reserve(text.size() + covered.size() * mask.size());
    std::size_t at = 0;
    for (const auto& [begin, end] : covered) {
        out.append(text.substr(at, begin - at));
        out.append(mask);
        at = end;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace courier::bundle
