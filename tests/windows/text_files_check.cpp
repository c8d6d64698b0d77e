// Runs under Wine from scripts/windows/30-e2e.sh (with the ANSI code page 1252): the
// Windows side of config.ini and of the log files.
//   - text of config.ini in the ANSI code page reads "é" as "é" (a file with a UTF-8
//     byte-order mark never gets here: the configuration reads it as UTF-8);
//   - a log file opened for appending can be read, renamed and deleted meanwhile.
// Prints PASS/FAIL per check and "N passed, M failed".
// Usage: text_files_check.exe WORK_DIR
#include <windows.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "platform/shared_file.h"
#include "platform/local_text.h"

using namespace courier;

namespace {

int passed = 0;
int failed = 0;

void check(const std::string& name, const std::function<bool()>& body) {
    bool ok = false;
    std::string why;
    try {
        ok = body();
    } catch (const std::exception& e) {
        why = e.what();
    }
    std::cout << (ok ? "PASS: " : "FAIL: ") << name << (why.empty() ? "" : " (" + why + ")")
              << "\n";
    (ok ? passed : failed)++;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

const std::string E_ACUTE_UTF8 = "\xC3\xA9";
const std::string E_ACUTE_1252 = "\xE9";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: text_files_check WORK_DIR\n";
        return 2;
    }
    const std::string dir = argv[1];

    check("the ANSI code page is 1252 (the test pins it)", [] { return GetACP() == 1252; });
    check("ANSI text: \"caf\xC3\xA9\" in a password", [] {
        return platform::local_text_to_utf8("password = caf" + E_ACUTE_1252) ==
               "password = caf" + E_ACUTE_UTF8;
    });
    check("UTF-8 bytes without the mark are ANSI text: two characters, not one", [] {
        // The bytes 0xC3 0xA9 are two letters in 1252: capital A with tilde, copyright sign.
        return platform::local_text_to_utf8("caf" + E_ACUTE_UTF8) == "caf\xC3\x83\xC2\xA9";
    });
    check("plain ASCII and line ends stay as they are", [] {
        const std::string text = "[server]\r\nport = 9852\r\n";
        return platform::local_text_to_utf8(text) == text;
    });

    const std::string log = dir + "\\shared.log";
    const std::string moved = dir + "\\shared.log.1";
    DeleteFileA(log.c_str());
    DeleteFileA(moved.c_str());
    std::FILE* file = platform::open_shared_append(log);
    check("the log file opens", [&] { return file != nullptr; });
    if (file != nullptr) {
        std::fputs("first\r\n", file);
        std::fflush(file);
        check("another program reads it while it is open", [&] {
            std::ifstream in(log, std::ios::binary);
            std::string line;
            return std::getline(in, line) && line == "first\r";
        });
        check("another program renames it while it is open (rotation)",
              [&] { return MoveFileA(log.c_str(), moved.c_str()) != FALSE; });
        check("writing goes on into the renamed file", [&] {
            std::fputs("second\r\n", file);
            std::fflush(file);
            std::ifstream in(moved, std::ios::binary);
            const std::string all{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
            return all == "first\r\nsecond\r\n";
        });
        check("another program deletes it while it is open",
              [&] { return DeleteFileA(moved.c_str()) != FALSE; });
        std::fclose(file);
    }
    check("a second open appends to what is there", [&] {
        write_file(log, "old\r\n");
        std::FILE* again = platform::open_shared_append(log);
        if (again == nullptr) return false;
        std::fputs("new\r\n", again);
        std::fclose(again);
        std::ifstream in(log, std::ios::binary);
        const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return all == "old\r\nnew\r\n";
    });

    std::cout << passed << " passed, " << failed << " failed\n";
    return failed == 0 ? 0 : 1;
}
