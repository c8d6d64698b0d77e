/*
 * Packs a text if it is long enough and compress() succeeds, and restores it by the flag set then.
 * The original length is kept beside the bytes because unpack() sizes its output from it before
 * decompressing.
 */
#include "service/packed_text.h"

#include "platform/compression.h"

namespace courier {

PackedText PackedText::pack(std::string_view text) {
    PackedText packed;
    packed.size_ = text.size();
    // A failed or useless compression keeps the text as it is.
    if (text.size() >= MIN_PACKED_SIZE && platform::compress(text, packed.data_)) {
        packed.compressed_ = true;
        return packed;
    }
    packed.data_.assign(text);
    return packed;
}

std::string PackedText::unpack() const {
    if (!compressed_) return data_;
    std::string text(size_, '\0');
    std::string error;
    if (!platform::decompress(data_, text, error))
        throw PackedTextError("packed text is damaged: " + error);
    return text;
}

}  // namespace courier
