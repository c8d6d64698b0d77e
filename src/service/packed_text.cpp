#include "service/packed_text.h"

#include <zstd.h>

#include <memory>

namespace courier {

namespace {

// The lowest regular level: the sender packs every large reply on the event loop, so speed
// matters more than the last few per cent of size.
constexpr int LEVEL = 1;
constexpr std::size_t MAX_KEPT_SCRATCH = 256 * 1024;

struct CompressorFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// A compressor keeps its tables between texts: making them anew for every reply would
// cost more than the compression itself.
struct Packer {
    std::unique_ptr<ZSTD_CCtx, CompressorFree> context{ZSTD_createCCtx()};
    std::string scratch;
};

}  // namespace

PackedText PackedText::pack(std::string_view text) {
    PackedText packed;
    packed.size_ = text.size();
    if (text.size() >= MIN_PACKED_SIZE) {
        thread_local Packer packer;
        if (packer.context) {
            packer.scratch.resize(ZSTD_compressBound(text.size()));
            const std::size_t n =
                ZSTD_compressCCtx(packer.context.get(), packer.scratch.data(),
                                  packer.scratch.size(), text.data(), text.size(), LEVEL);
            const bool useful = !ZSTD_isError(n) && n < text.size();
            if (useful) packed.data_.assign(packer.scratch.data(), n);
            // Only room for ordinary replies stays with the thread after an unusually big one.
            if (packer.scratch.capacity() > MAX_KEPT_SCRATCH) packer.scratch = std::string();
            // A failed or useless compression keeps the text as it is.
            if (useful) {
                packed.compressed_ = true;
                return packed;
            }
        }
    }
    packed.data_.assign(text);
    return packed;
}

std::string PackedText::unpack() const {
    if (!compressed_) return data_;
    std::string text(size_, '\0');
    const std::size_t n = ZSTD_decompress(text.data(), text.size(), data_.data(), data_.size());
    if (ZSTD_isError(n))
        throw PackedTextError(std::string("packed text is damaged: ") + ZSTD_getErrorName(n));
    if (n != size_) throw PackedTextError("packed text is damaged: wrong length");
    return text;
}

}  // namespace courier
