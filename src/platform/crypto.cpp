#include "platform/crypto.h"

namespace courier::platform {

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    // Every byte is visited; the differences are folded together, so no early exit
    // tells where the first one is.
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<std::uint8_t>(diff | (static_cast<std::uint8_t>(a[i]) ^
                                                 static_cast<std::uint8_t>(b[i])));
    return diff == 0;
}

}  // namespace courier::platform
