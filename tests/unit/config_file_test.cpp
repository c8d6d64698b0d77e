// config.ini's bytes as text: the encodings that Windows tools write, and which files
// count as an empty configuration.
#include "service/config_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "service/config.h"
#include "test_util.h"

namespace courier {
namespace {

std::string utf16(std::u16string_view text, bool big_endian, bool mark = true) {
    std::string out = mark ? (big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (char16_t c : text) {
        const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

TEST(ConfigFileText, EncodingsThatToolsWrite) {
    // "péss" and a character beyond the basic plane, as the tools of each kind save it.
    const std::u16string text = u"[db1]\r\npassword = p\u00E9ss\U0001F600\r\n";
    const std::string utf8 = "[db1]\r\npassword = p\xC3\xA9ss\xF0\x9F\x98\x80\r\n";
    struct Case {
        const char* label;
        std::string bytes;
        const char* encoding;
    };
    const Case cases[] = {
        {"PowerShell 5.1 Out-File", utf16(text, false), "UTF-16LE"},
        {"UTF-16 big endian", utf16(text, true), "UTF-16BE"},
        {"Notepad, UTF-8 with mark", "\xEF\xBB\xBF" + utf8, "UTF-8 with byte-order mark"},
        // Notepad's default on current Windows: no mark.
        {"Notepad, UTF-8 without mark", utf8, "UTF-8"},
    };
    for (const auto& c : cases) {
        const ConfigText decoded = decode_config_bytes(c.bytes, "config.ini");
        EXPECT_EQ(decoded.text, utf8) << c.label;
        EXPECT_EQ(decoded.encoding, c.encoding) << c.label;
    }
}

TEST(ConfigFileText, TextWithoutMultiByteSequenceIsLocal) {
    // ASCII, and bytes of a single-byte code page that are not UTF-8: the local
    // encoding, which is UTF-8 here (the reader then rejects the Latin-1 byte).
    for (const std::string& bytes : {std::string("[DEFAULT]\ndebug = 1\n"),
                                    std::string("[db1]\npassword = p\xE9ss\n")}) {
        const ConfigText decoded = decode_config_bytes(bytes, "config.ini");
        EXPECT_EQ(decoded.encoding, "UTF-8");
        EXPECT_EQ(decoded.text, bytes);
    }
}

TEST(ConfigFileText, BrokenUtf16IsAnError) {
    const std::string cases[] = {
        "\xFF\xFE[\x00x",                       // odd number of bytes
        utf16(u"[a]\n\xD800x", false),          // high surrogate without its low half
        utf16(u"[a]\n\xDC00", true),            // low surrogate alone
    };
    for (const auto& bytes : cases)
        EXPECT_THROW(decode_config_bytes(bytes, "config.ini"), ConfigFileError);
}

TEST(ConfigFileText, Utf16FileIsReadByTheConfig) {
    // Without decoding: "text before the first section header", the service never starts.
    test::TempDir dir;
    {
        std::ofstream out(dir / "config.ini", std::ios::binary);
        out << utf16(u"[DEFAULT]\r\nstatus_port = 9999\r\n[db1]\r\nid = 3\r\npassword = p\u00E9ss\r\n",
                     false);
    }
    Config config((dir / "config.ini").string(), dir.str(), "/x");
    EXPECT_EQ(config.file_encoding(), "UTF-16LE");
    EXPECT_EQ(config.get_status_port(), 9999);
    EXPECT_EQ(config.get_agent_password("db1"), "p\xC3\xA9ss");
}

TEST(ConfigFileText, OnlyAFileThatDoesNotExistIsEmpty) {
    test::TempDir dir;
    const ConfigText missing = read_config_file((dir / "config.ini").string());
    EXPECT_EQ(missing.text, "");
    EXPECT_EQ(missing.encoding, "");
    // A folder on the way that is a file: no such file either.
    { std::ofstream(dir / "plain"); }
    EXPECT_EQ(read_config_file((dir / "plain" / "config.ini").string()).encoding, "");
    Config config((dir / "config.ini").string(), dir.str(), "/x");
    EXPECT_EQ(config.file_encoding(), "");
}

}  // namespace
}  // namespace courier
