// The bytes of config.ini as text: finding the file's encoding, and reading a file
// that another program may be writing at that moment.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace courier {

// The text of config.ini as UTF-8, with the encoding it was read in.
struct ConfigText {
    std::string text;
    // "UTF-8 with byte-order mark", "UTF-16LE", "UTF-16BE", "UTF-8", or the local
    // encoding (platform::local_text_encoding); empty when there was no file.
    std::string encoding;
};

// Decodes the file's bytes. A byte-order mark names the encoding (UTF-8, UTF-16LE,
// UTF-16BE); without one, text that is valid UTF-8 and holds a multi-byte sequence is
// UTF-8 (what current editors write by default), any other text is in the local
// encoding (the ANSI code page on Windows, UTF-8 elsewhere). Throws ConfigFileError
// naming source when the bytes are not text in the encoding found.
ConfigText decode_config_bytes(std::string bytes, std::string_view source);

// How long a file that another program holds open is waited for.
struct ConfigReadTiming {
    std::chrono::milliseconds retry_period{100};
    std::chrono::milliseconds limit{std::chrono::seconds(3)};
};

// Reads and decodes the file. A file that does not exist (or a folder of that name) is
// the empty text with no encoding. A file that exists but is held by another program
// is tried again until the limit; that, and any other failure to read an existing
// file, throws ConfigFileError with the system's reason.
ConfigText read_config_file(const std::string& path, const ConfigReadTiming& timing = {});

}  // namespace courier
