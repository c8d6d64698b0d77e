// Text files written by administrators' tools. On Windows such a file without a UTF-8
// byte-order mark is in the machine's ANSI code page (what Notepad and the INI
// functions of older tools write); on POSIX it is UTF-8 already.
#pragma once

#include <string>

namespace courier::platform {

// The file's bytes as UTF-8: converted from the ANSI code page on Windows, unchanged on
// POSIX. Call it only for text that has no UTF-8 byte-order mark.
std::string local_text_to_utf8(std::string bytes);

// The name of that local encoding, for messages: "ANSI code page 1252" on Windows,
// "UTF-8" on POSIX.
std::string local_text_encoding();

}  // namespace courier::platform
