#include "platform/compression.h"

#include <zstd.h>

#include <memory>

namespace courier::platform {

namespace {

// The lowest regular level: large replies are packed on the way out to the server, so speed
// matters more than the last few per cent of size.
constexpr int LEVEL = 1;
constexpr std::size_t MAX_KEPT_SCRATCH = 256 * 1024;

struct CompressorFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// A compressor keeps its tables between texts: making them anew for every text
// would cost more than the compression itself.
struct Packer {
    std::unique_ptr<ZSTD_CCtx, CompressorFree> context{ZSTD_createCCtx()};
    std::string scratch;
};

}  // namespace

std::string_view compression_name() { return "zstd"; }

bool compress(std::string_view text, std::string& out) {
    thread_local Packer packer;
    if (!packer.context) return false;
    packer.scratch.resize(ZSTD_compressBound(text.size()));
    const std::size_t n = ZSTD_compressCCtx(packer.context.get(), packer.scratch.data(),
                                            packer.scratch.size(), text.data(), text.size(), LEVEL);
    const bool useful = !ZSTD_isError(n) && n < text.size();
    if (useful) out.assign(packer.scratch.data(), n);
    // Only room for ordinary texts stays with the thread after an unusually big one.
    if (packer.scratch.capacity() > MAX_KEPT_SCRATCH) packer.scratch = std::string();
    return useful;
}

bool decompress(std::string_view packed, std::string& text, std::string& error) {
    const std::size_t n = ZSTD_decompress(text.data(), text.size(), packed.data(), packed.size());
    if (ZSTD_isError(n)) {
        error = ZSTD_getErrorName(n);
        return false;
    }
    if (n != text.size()) {
        error = "wrong length";
        return false;
    }
    return true;
}

}  // namespace courier::platform
