// Delays for the event loop's timers, from configured counts of a unit. A timer keeps
// its expiry as nanoseconds of the steady clock; a count that would not fit there (an
// update interval of 1e10 seconds, say) would wrap round to a time in the past and fire
// at once. Such counts mean "practically never" and are held at the longest delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <limits>

namespace courier {

// The longest delay a timer is armed with: about 73 years, far from the clock's limit
// even when added to the time since the machine started.
inline constexpr std::chrono::steady_clock::duration MAX_TIMER_DELAY =
    std::chrono::steady_clock::duration::max() / 4;

// `count` units as a timer delay: 0 for a count of 0 or less, MAX_TIMER_DELAY for a
// count whose delay would exceed it.
template <typename Rep, typename Period>
constexpr std::chrono::steady_clock::duration timer_delay(std::int64_t count,
                                                          std::chrono::duration<Rep, Period> unit) {
    using Delay = std::chrono::steady_clock::duration;
    const auto one = std::chrono::duration_cast<Delay>(unit);
    if (count <= 0 || one <= Delay::zero()) return Delay::zero();
    if (count > MAX_TIMER_DELAY / one) return MAX_TIMER_DELAY;
    return std::min(MAX_TIMER_DELAY, one * count);
}

}  // namespace courier
