// Text kept compressed (platform/compression.h), for data that is held a long time and rarely read again
// (replies kept for a resend). Row replies shrink to a fifth or less this way.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace courier {

// Stored bytes that do not inflate back to the text they were made from.
class PackedTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Immutable once made, so any number of threads may unpack the same one.
class PackedText {
public:
    // Shorter texts are kept as they are: they gain little and would cost a compressor run.
    static constexpr std::size_t MIN_PACKED_SIZE = 256;

    PackedText() = default;
    // Compresses `text`; keeps it unchanged when it is short or would not get smaller.
    static PackedText pack(std::string_view text);

    // The text given to pack(). Throws PackedTextError when the stored bytes are damaged.
    std::string unpack() const;
    // Length of the text given to pack().
    std::size_t size() const { return size_; }
    // Bytes held for it.
    std::size_t stored_size() const { return data_.size(); }
    bool is_compressed() const { return compressed_; }

private:
    std::string data_;
    std::size_t size_ = 0;
    bool compressed_ = false;
};

}  // namespace courier
