#include "service/config_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "platform/file_read.h"
#include "platform/local_text.h"
#include "service/config.h"
#include "service/utf8.h"

namespace courier {

namespace {

// Far above any real config.ini; a file this size is not one.
constexpr std::size_t MAX_CONFIG_BYTES = 16 * 1024 * 1024;

// UTF-16 (after its mark) to UTF-8; throws on an odd length or a lone surrogate.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian, std::string_view source) {
    if (bytes.size() % 2 != 0)
        throw ConfigFileError(
            fmt::format("{}: UTF-16 text with an odd number of bytes", source));
    auto unit = [&](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[2 * i]);
        const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    const std::size_t units = bytes.size() / 2;
    std::string out;
    out.reserve(units);
    std::size_t line = 1;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t cp = unit(i);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
            unit(i + 1) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            throw ConfigFileError(
                fmt::format("{}: line {} is not valid UTF-16 text", source, line));
        }
        if (cp == '\n') ++line;
        utf8::append(out, static_cast<char32_t>(cp));
    }
    return out;
}

bool has_multibyte(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; });
}

}  // namespace

ConfigText decode_config_bytes(std::string bytes, std::string_view source) {
    std::string_view view = bytes;
    if (view.starts_with("\xEF\xBB\xBF")) {
        view.remove_prefix(3);
        return {std::string(view), "UTF-8 with byte-order mark"};
    }
    if (view.starts_with("\xFF\xFE")) {
        view.remove_prefix(2);
        return {utf16_to_utf8(view, false, source), "UTF-16LE"};
    }
    if (view.starts_with("\xFE\xFF")) {
        view.remove_prefix(2);
        return {utf16_to_utf8(view, true, source), "UTF-16BE"};
    }
    // Text in a single-byte code page almost never forms valid multi-byte UTF-8
    // sequences by chance; text that does is taken for UTF-8.
    if (has_multibyte(view) && utf8::is_valid(view)) return {std::move(bytes), "UTF-8"};
    return {platform::local_text_to_utf8(std::move(bytes)), platform::local_text_encoding()};
}

ConfigText read_config_file(const std::string& path, const ConfigReadTiming& timing) {
    const auto deadline = std::chrono::steady_clock::now() + timing.limit;
    for (;;) {
        platform::FileBytes file = platform::read_file_bytes(path, MAX_CONFIG_BYTES);
        switch (file.outcome) {
            case platform::ReadOutcome::Read:
                return decode_config_bytes(std::move(file.bytes), path);
            case platform::ReadOutcome::Missing:
                return {};
            case platform::ReadOutcome::Busy:
                if (std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(timing.retry_period);
                    continue;
                }
                throw ConfigFileError(fmt::format(
                    "{}: held by another program for {} ms, cannot be read: {}", path,
                    timing.limit.count(), file.error));
            case platform::ReadOutcome::Failed:
                throw ConfigFileError(fmt::format("{}: cannot be read: {}", path, file.error));
        }
    }
}

}  // namespace courier
