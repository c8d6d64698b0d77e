// Fast general-purpose compression of text held in memory. zstd on POSIX; zlib's
// deflate on Windows, where zstd has no build of ours. The bytes stay in the process
// (nothing is written or exchanged in this form), so the two need not agree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace courier::platform {

// The library behind compress()/decompress(), for reports and benchmarks.
std::string_view compression_name();

// Compresses `text` into `out` at the library's fastest regular level. Returns false
// when it failed or the result would not be smaller than the text; `out` is then
// unspecified. Keeps its working state per thread between calls.
bool compress(std::string_view text, std::string& out);

// Restores into `text`, which the caller has sized to the original length. Returns
// false, with the library's reason in `error`, when `packed` is damaged or does not
// give exactly that many bytes.
bool decompress(std::string_view packed, std::string& text, std::string& error);

}  // namespace courier::platform
