// Runs under Wine from scripts/windows/30-e2e.sh (ANSI code page 1252): config.ini as
// Windows tools write it, a config.ini that another program holds open, and an
// installation and data folder whose names lie outside the code page's reach as
// narrow text (C:\Société\...).
// Prints PASS/FAIL per check and "N passed, M failed".
// Usage: config_file_check.exe WORK_DIR   (WORK_DIR in ASCII)
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "check_report.h"
#include "platform/wide_text_windows.h"
#include "service/config.h"
#include "service/status_handler.h"
#include "service/update_check.h"

using namespace courier;
using windows_check::Failure;

namespace {

// Throws instead of recording, so the first unmet expectation ends the check's body; Report::check
// catches the Failure and prints its text after the check's name.
void expect(bool ok, const std::string& what) {
    if (!ok) throw Failure(what);
}

// Takes the path as UTF-8 and widens it, so a name such as Société does not depend on the code
// page. CREATE_ALWAYS empties an existing file, which lets each encoding case replace the one
// before, and the bytes go out unchanged: any mark or CRLF must already be in them.
void write_file(const std::string& path, const std::string& bytes) {
    HANDLE file = CreateFileW(platform::widen(path).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw Failure("cannot create " + path);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// Makes one level only, so parents must be made first. The result is not looked at: a folder left
// by an earlier run is no failure, and a folder that is really missing shows up when write_file
// throws.
void make_folder(const std::string& path) {
    CreateDirectoryW(platform::widen(path).c_str(), nullptr);
}

// Puts the mark FF FE first, then each 16-bit unit with its low byte first: é (U+00E9) becomes E9
// 00.
std::string utf16le(const std::string& utf8) {
    const std::wstring wide = platform::widen(utf8);
    std::string out = "\xFF\xFE";
    for (wchar_t c : wide) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    return out;
}

// A hex escape takes in every hex digit that follows; "s" is not one, so \xA9 ends where it
// should.
const std::string PESS_UTF8 = "p\xC3\xA9ss";  // "péss"

}  // namespace

int main(int argc, char** argv) {
    windows_check::Report report;
    // A missing argument counts as a failure, so the totals line is still printed and the exit
    // status is 1.
    if (argc < 2) {
        report.fail("usage: config_file_check WORK_DIR");
        return report.finish();
    }
    const std::string dir = argv[1];
    const std::string ini = dir + "\\config.ini";
    const std::string body = "[DEFAULT]\r\nstatus_key = from-file\r\n[db1]\r\nid = 1\r\n"
                             "password = " + PESS_UTF8 + "\r\n";
    // Builds a new Config on each call, so every check sees the file as it is at that moment.
    auto read = [&] { return Config(ini, dir, dir); };

    // --- encodings ----------------------------------------------------------------
    struct Case {
        const char* name;
        std::string bytes;
        const char* encoding;
    };
    // All three cases must give the same UTF-8 password. In the last, E9 followed by "s" is not
    // well-formed UTF-8, while code page 1252 reads that byte as é.
    const Case cases[] = {
        {"config.ini in UTF-8 without a mark (Notepad's default)", body, "UTF-8"},
        {"config.ini in UTF-16LE with a mark (PowerShell 5.1 Out-File)", utf16le(body),
         "UTF-16LE"},
        {"config.ini in the ANSI code page",
         "[DEFAULT]\r\nstatus_key = from-file\r\n[db1]\r\nid = 1\r\npassword = p\xE9ss\r\n",
         "ANSI code page 1252"},
    };
    for (const auto& c : cases) {
        report.check(c.name, [&] {
            write_file(ini, c.bytes);
            const Config config = read();
            const std::string password = config.get_agent_password("db1");
            expect(password == PESS_UTF8, "password read as '" + password + "'");
            expect(config.file_encoding() == c.encoding,
                   "encoding reported as '" + config.file_encoding() + "'");
        });
    }

    // --- a config.ini that another program holds open ----------------------------
    write_file(ini, body);
    const std::wstring wide_ini = platform::widen(ini);
    // The caller owns the handle; until it is closed, any other open of the file fails with a
    // sharing violation.
    auto hold = [&] {
        // No sharing at all, as a program that writes the file in place may open it.
        return CreateFileW(wide_ini.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    report.check("config.ini held open by another program: the start fails with the reason", [&] {
        HANDLE held = hold();
        expect(held != INVALID_HANDLE_VALUE, "cannot hold the file");
        // The outcome is gathered here and judged only after CloseHandle, because a file still
        // held would spoil the checks that follow. Empty means that the expected ConfigFileError
        // came.
        std::string error;
        try {
            const Config config = read();
            error = "read as a configuration with status key '" + config.get_status_key() + "'";
        } catch (const ConfigFileError& e) {
            const std::string what = e.what();
            if (what.find("held by another program") == std::string::npos)
                error = "unexpected message: " + what;
        }
        CloseHandle(held);
        expect(error.empty(), error);
    });
    report.check("config.ini released while the start waits: read as usual", [&] {
        HANDLE held = hold();
        expect(held != INVALID_HANDLE_VALUE, "cannot hold the file");
        // Lets go of the file after 500 ms while read() below is already trying, so the check
        // passes only if Config keeps trying for that long.
        std::thread release([held] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            CloseHandle(held);
        });
        std::string key;
        try {
            key = read().get_status_key();
        } catch (...) {
            // Destroying a thread that is still joinable calls std::terminate, which would end the
            // program without totals; hence the join before the exception travels on.
            release.join();
            throw;
        }
        release.join();
        expect(key == "from-file", "status key '" + key + "'");
    });
    report.check("a config.ini that does not exist is the empty configuration", [&] {
        // Works only because both checks above have closed their handles; the checks further down
        // use the copy in the data folder instead.
        DeleteFileW(wide_ini.c_str());
        const Config config = read();
        expect(config.get_agent_sections().empty() && config.file_encoding().empty(),
               "not empty");
    });

    // --- installation and data folder below C:\Société\ ------------------------------
    const std::string root = "C:\\Soci\xC3\xA9t\xC3\xA9";
    const std::string install = root + "\\Talvero";
    const std::string data = root + "\\Agent";
    const std::string program_dir = install + "\\agent";
    report.check("the layout below C:\\Soci\xC3\xA9t\xC3\xA9 is made", [&] {
        // The order matters: root comes before the folders inside it, and install before
        // program_dir.
        for (const auto& folder : {root, install, program_dir, data}) make_folder(folder);
        // The line ending is part of the test: the version check below expects "1.2.3" without it.
        write_file(program_dir + "\\VERSION_agent", "1.2.3\r\n");
        write_file(data + "\\config.ini", body);
        write_file(data + "\\agent.log", "2027-01-02 10:00:00 INFO     application starting\r\n"
                                          "2027-01-02 10:00:01 INFO     application closing\r\n");
    });
    report.check("config.ini in C:\\Soci\xC3\xA9t\xC3\xA9\\Agent is read", [&] {
        const Config config(data + "\\config.ini", data, program_dir);
        expect(config.get_status_key() == "from-file", "status key " + config.get_status_key());
    });
    report.check("the update check reads VERSION_agent below C:\\Soci\xC3\xA9t\xC3\xA9", [&] {
        const Config config(data + "\\config.ini", data, program_dir);
        const std::string version = UpdateChecker::read_version_file(config, "agent");
        expect(version == "1.2.3", "version " + version);
    });
    report.check("the status report reads agent.log below C:\\Soci\xC3\xA9t\xC3\xA9", [&] {
        const Config config(data + "\\config.ini", data, program_dir);
        // The text looked for stands in the last line written to agent.log, so the tail has to
        // reach the end of the file.
        const std::string tail = StatusHandler::read_log_tail(config.get_log_path("agent"));
        expect(tail.find("application closing") != std::string::npos, "tail '" + tail + "'");
    });
    return report.finish();
}
