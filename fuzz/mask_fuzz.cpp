// The support bundle's masking against a plain reading of what it must do: every byte
// that some occurrence of some text covers is masked, each run of covered bytes (runs
// that touch included) becomes one mask, and nothing else changes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config_app/diagnose/text_mask.h"

using courier::bundle::TextMask;

namespace {

std::string plain_mask(std::string_view text, const std::vector<std::string>& texts,
                       std::string_view mask) {
    std::vector<bool> covered(text.size(), false);
    for (const auto& t : texts) {
        if (t.empty()) continue;
        for (auto at = text.find(t); at != std::string_view::npos; at = text.find(t, at + 1))
            for (std::size_t i = at; i < at + t.size(); ++i) covered[i] = true;
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!covered[i]) {
            out.push_back(text[i]);
        } else if (i == 0 || !covered[i - 1]) {
            out.append(mask);
        }
    }
    return out;
}

}  // namespace

// Input: up to eight texts to mask, each ended by "\n", then the text after a "\n\n"
// (or the whole rest when there is none).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> texts;
    const auto split = rest.find("\n\n");
    if (split != std::string_view::npos) {
        std::string_view head = rest.substr(0, split + 1);
        rest.remove_prefix(split + 2);
        while (!head.empty() && texts.size() < 8) {
            const auto nl = head.find('\n');
            texts.emplace_back(head.substr(0, nl));
            head.remove_prefix(nl + 1);
        }
    }
    const TextMask mask(texts);
    if (mask.apply(rest, "*") != plain_mask(rest, texts, "*")) __builtin_trap();
    return 0;
}
