// Runs under Wine from scripts/windows/40-signature.sh: the installer path of the
// update attempt on Windows, with the platform's real calls.
//   - WinVerifyTrust against the machine's trusted roots decides each file: an
//     unsigned program, a signed one with bytes changed, ones signed under a CA
//     the machine does not trust, and ones signed under the CA the stage added to
//     the prefix's trusted roots; each is first written as a download is
//     (ProgramFile) and verified while held, as the update attempt does.
//   - The trusted one is started detached while still held, and receives the
//     installer's three arguments exactly, from a folder whose name has blanks.
//   - The held file can be read but not written, renamed, replaced or deleted by
//     anyone else; it is created new, never through an existing file.
//   - Detached starts pass any argument list through the C runtime's splitting.
// Prints PASS/FAIL per check and "N passed, M failed".
// Usage: signature_check.exe untrusted|trusted FILES_DIR WORK_DIR
//   untrusted: run before the stage adds the test CA to the machine's roots (every
//   file is refused); trusted: after, all checks.
//   FILES_DIR holds the files of signature_cases below, all installer_probe.exe;
//   WORK_DIR is a folder for downloads and records (its name has blanks).
#include <windows.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "check_report.h"
#include "platform/process.h"
#include "platform/program_file.h"
#include "platform/signature.h"

using namespace courier;
namespace fs = std::filesystem;

using windows_check::expect;
using windows_check::Failure;
using windows_check::check;

namespace {

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(wide(path).c_str(), std::ios::binary);
    if (!in) throw Failure("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(wide(path).c_str(), std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw Failure("cannot write " + path);
}

std::string join(const std::string& dir, const std::string& name) { return dir + "\\" + name; }

// Writes source into a new file at target the way a download does, in 1 KiB
// pieces, and finishes it unless told otherwise.
std::unique_ptr<platform::ProgramFile> download(const std::string& bytes,
                                                const std::string& target, bool finish = true) {
    auto file = std::make_unique<platform::ProgramFile>(target);
    for (std::size_t at = 0; at < bytes.size(); at += 1024) {
        file->write(bytes.data() + at, std::min<std::size_t>(1024, bytes.size() - at));
    }
    if (finish) file->finish();
    return file;
}

// Starts program detached and returns the record that the probe wrote. The
// probe's record file and done event are passed through the environment.
class ProbeRun {
public:
    explicit ProbeRun(std::string work_dir) : work_dir_(std::move(work_dir)) {}

    nlohmann::json start(const std::string& program, const std::vector<std::string>& args) {
        ++runs_;
        const std::string record = join(work_dir_, "record " + std::to_string(runs_) + ".json");
        const std::wstring event_name = L"Local\\courier-probe-" +
                                        std::to_wstring(GetCurrentProcessId()) + L"-" +
                                        std::to_wstring(runs_);
        const HANDLE done = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
        if (done == nullptr) throw Failure("CreateEvent failed");
        SetEnvironmentVariableW(L"COURIER_PROBE_RECORD", wide(record).c_str());
        SetEnvironmentVariableW(L"COURIER_PROBE_EVENT", event_name.c_str());
        DWORD waited = WAIT_FAILED;
        try {
            platform::start_detached_process(program, args);
            // Not a margin: the probe sets the event as soon as it has written its
            // record; the bound only turns a probe that never ran into a failure.
            waited = WaitForSingleObject(done, 120000);
        } catch (...) {
            CloseHandle(done);
            throw;
        }
        CloseHandle(done);
        if (waited != WAIT_OBJECT_0) throw Failure("the started program never reported");
        return nlohmann::json::parse(read_bytes(record));
    }

private:
    std::string work_dir_;
    int runs_ = 0;
};

std::string show(const std::vector<std::string>& list) { return nlohmann::json(list).dump(); }

void expect_started_as(const nlohmann::json& record, const std::string& program,
                       const std::vector<std::string>& args) {
    std::vector<std::string> want = {program};
    want.insert(want.end(), args.begin(), args.end());
    const auto got = record.at("argv").get<std::vector<std::string>>();
    expect(got == want, "argv " + show(got) + ", want " + show(want) + "; command line " +
                            record.at("command_line").dump());
    const auto image = record.at("image").get<std::string>();
    expect(_wcsicmp(wide(image).c_str(), wide(program).c_str()) == 0,
           "runs from " + image + ", want " + program);
}

// --- signatures ---------------------------------------------------------------

struct SignatureCase {
    const char* file;
    const char* what;
    // Trusted once the stage has added the test CA to the machine's roots.
    bool trusted;
    // Part of WinVerifyTrust's reason for a refusal.
    const char* reason;
};

const SignatureCase signature_cases[] = {
    {"unsigned.exe", "an unsigned program", false, "no signature"},
    {"tampered.exe", "a signed program with bytes of its code changed", false,
     "does not match its signature"},
    {"unknown-chain.exe", "a program signed under an unknown CA, its certificate included", false,
     "root the machine does not trust"},
    {"unknown-leaf.exe", "a program signed under an unknown CA, only the signer's certificate",
     false, "does not chain to a trusted root"},
    {"self-signed.exe", "a program signed with a self-signed certificate", false,
     "root the machine does not trust"},
    {"other-publisher.exe",
     "a program signed by another publisher under the trusted CA, its certificate included", false,
     "not the vendor's"},
    {"signed.exe", "a program signed under the trusted CA, only the signer's certificate", true,
     ""},
    {"signed-chain.exe", "a program signed under the trusted CA, its certificate included", true,
     ""},
};

// Each file as the update attempt handles it: written as a download, verified
// while held, then deleted when refused or started when trusted. Before the stage
// trusts the test CA (ca_trusted false) every file must be refused.
void check_signatures(const std::string& files, const std::string& work, ProbeRun& probe,
                      bool ca_trusted) {
    const std::string downloads = join(work, "Talvero Data");
    const std::string logs = join(work, "install logs");
    CreateDirectoryW(wide(downloads).c_str(), nullptr);
    CreateDirectoryW(wide(logs).c_str(), nullptr);

    // The vendor's certificate is pinned in update-signers.crt beside the bundle.
    const std::string bundle = join(files, "ca-bundle.crt");
    for (const auto& c : signature_cases) {
        const bool trusted = c.trusted && ca_trusted;
        // Distinct names in the two phases, which run in separate processes.
        const std::string version =
            (ca_trusted ? "1.2." : "1.1.") + std::to_string(&c - signature_cases);
        const std::string target = join(downloads, "agent_update_" + version + ".exe");
        std::string verdict;
        check(std::string(c.what) + (trusted ? " is trusted and started with the installer's "
                                               "arguments while held"
                                             : " is refused and deleted"),
              [&] {
                  auto held = download(read_bytes(join(files, c.file)), target);
                  const auto result = platform::verify_file_signature(target, bundle);
                  verdict = result.trusted ? "trusted" : result.detail;
                  expect(result.trusted == trusted, "WinVerifyTrust said " + verdict);
                  if (!trusted) {
                      if (ca_trusted) {
                          expect(result.detail.find(c.reason) != std::string::npos,
                                 "the reason does not say \"" + std::string(c.reason) + "\"");
                      }
                      // The update attempt lets the file go, then deletes it.
                      held->close();
                      expect(DeleteFileW(wide(target).c_str()) != 0, "cannot delete it");
                      expect(GetFileAttributesW(wide(target).c_str()) == INVALID_FILE_ATTRIBUTES,
                             "it is still there");
                      return;
                  }
                  const std::vector<std::string> args = {
                      "/VERYSILENT",
                      "/SUPPRESSMSGBOXES",
                      "/NORESTART",
                      "/SP-",
                      "/NOCLOSEAPPLICATIONS",
                      "/LOG=" + join(logs, "agent_install_" + version + ".log")};
                  const auto record = probe.start(target, args);
                  expect_started_as(record, target, args);
              });
        std::cout << "  " << c.file << ": " << verdict << std::endl;
    }

    check("a file that does not exist is not trusted", [&] {
        expect(!platform::verify_file_signature(join(downloads, "none.exe"), bundle).trusted,
               "trusted");
    });
    check("without a pinned vendor certificate nothing is trusted", [&] {
        const auto result =
            platform::verify_file_signature(join(files, "signed.exe"), join(work, "ca-bundle.crt"));
        expect(!result.trusted, "trusted");
        expect(!ca_trusted ||
                   result.detail.find("no update signer's certificate") != std::string::npos,
               "the reason is " + result.detail);
    });
}

// --- holding the file ---------------------------------------------------------------

// One attempt by another party on the file; true when the system allowed it.
struct Intrusion {
    const char* what;
    std::function<bool(const std::string& path)> attempt;
};

bool open_ok(const std::string& path, DWORD access, DWORD share) {
    const HANDLE h = CreateFileW(wide(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

void check_holding(const std::string& files, const std::string& work) {
    const std::string dir = join(work, "held files");
    CreateDirectoryW(wide(dir).c_str(), nullptr);
    const std::string program = read_bytes(join(files, "signed.exe"));

    const std::vector<Intrusion> intrusions = {
        {"open it for writing",
         [](const std::string& p) { return open_ok(p, GENERIC_WRITE, share_all); }},
        {"open it for reading and execution, sharing reading",
         [](const std::string& p) {
             return open_ok(p, GENERIC_READ | GENERIC_EXECUTE, FILE_SHARE_READ | FILE_SHARE_DELETE);
         }},
        {"delete it", [](const std::string& p) { return DeleteFileW(wide(p).c_str()) != 0; }},
        {"rename it",
         [](const std::string& p) {
             return MoveFileExW(wide(p).c_str(), wide(p + ".moved").c_str(), 0) != 0;
         }},
        {"replace it by a rename",
         [](const std::string& p) {
             const std::string decoy = p + ".decoy";
             write_bytes(decoy, "decoy");
             const bool ok = MoveFileExW(wide(decoy).c_str(), wide(p).c_str(),
                                         MOVEFILE_REPLACE_EXISTING) != 0;
             DeleteFileW(wide(decoy).c_str());
             return ok;
         }},
    };
    enum class Phase { writing, held, closed };
    struct Row {
        Phase phase;
        const char* phase_name;
        // Allowed, per intrusion above.
        std::vector<bool> allowed;
    } rows[] = {
        // While it is written, the verifier and the loader are kept out too.
        {Phase::writing, "while it is written", {false, false, false, false, false}},
        // Held after writing: only reading (the verifier, the loader) gets in.
        {Phase::held, "while it is held after writing", {false, true, false, false, false}},
        {Phase::closed, "after it is let go", {true, true, true, true, true}},
    };
    int n = 0;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < intrusions.size(); ++i) {
            const bool allowed = row.allowed[i];
            check(std::string("others ") + (allowed ? "can " : "cannot ") +
                      intrusions[i].what + " " + row.phase_name,
                  [&] {
                      const std::string path = join(dir, "program " + std::to_string(++n) + ".exe");
                      auto file = download(program, path, row.phase != Phase::writing);
                      if (row.phase == Phase::closed) file->close();
                      const bool got = intrusions[i].attempt(path);
                      expect(got == allowed, got ? "it could" : "it could not");
                      if (row.phase == Phase::held) {
                          // Whatever was tried, the bytes are the ones written.
                          expect(read_bytes(path) == program, "the content changed");
                      }
                  });
        }
    }

    check("the file is created new, never through an existing one", [&] {
        const std::string path = join(dir, "existing.exe");
        write_bytes(path, "planted");
        try {
            platform::ProgramFile file(path);
            throw Failure("an existing file was opened");
        } catch (const std::system_error& e) {
            expect(e.code() == std::errc::file_exists, std::string("refused with ") + e.what());
        }
        expect(read_bytes(path) == "planted", "the existing file changed");
    });

    check("a file in a missing folder is an error of its own kind", [&] {
        try {
            platform::ProgramFile file(join(dir, "no such folder\\x.exe"));
            throw Failure("created");
        } catch (const std::system_error& e) {
            expect(e.code() != std::errc::file_exists && e.code() != std::errc::permission_denied,
                   std::string("refused with ") + e.what());
        }
    });

    check("what was written before finishing is all in the file", [&] {
        const std::string path = join(dir, "large.exe");
        std::string bytes;
        for (int i = 0; bytes.size() < 300000; ++i) bytes += std::to_string(i) + ",";
        auto file = download(bytes, path);
        expect(read_bytes(path) == bytes, "the content differs");
        bool refused = false;
        try {
            file->write("x", 1);
        } catch (const std::system_error&) {
            refused = true;
        }
        expect(refused, "a write after finishing was accepted");
    });
}

// --- detached starts -----------------------------------------------------------------

void check_arguments(const std::string& files, const std::string& work, ProbeRun& probe) {
    const std::string dir = join(work, "Program Files");
    CreateDirectoryW(wide(dir).c_str(), nullptr);
    const std::string program = join(dir, "installer probe.exe");
    write_bytes(program, read_bytes(join(files, "unsigned.exe")));

    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"no arguments", {}},
        {"the installer's arguments with a log path with blanks",
         {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-", "/NOCLOSEAPPLICATIONS",
          "/LOG=C:\\ProgramData\\Talvero Agent\\monitor_install_1.4.0.log"}},
        {"an empty argument and quotes", {"", "a\"b", "\"", "x \"y\" z"}},
        {"backslashes before quotes and at the end",
         {"a\\\"b", "end\\", "x y\\", "\\\\", "a\\\\b"}},
        {"tabs, blanks and text beyond ASCII", {"tab\there", "  ", "caf\xc3\xa9 \xe2\x82\xac"}},
        {"shell characters", {"a&b", "c|d", "%PATH%", "^", "<x>", "$HOME", "*"}},
    };
    for (const auto& c : cases) {
        check(std::string("a detached start passes ") + c.what + " exactly", [&] {
            const auto record = probe.start(program, c.args);
            expect_started_as(record, program, c.args);
        });
    }
    check("a program that does not exist is an error, not a start", [&] {
        bool refused = false;
        try {
            platform::start_detached_process(join(dir, "missing.exe"), {"/VERYSILENT"});
        } catch (const std::system_error&) {
            refused = true;
        }
        expect(refused, "no error");
    });
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring phase = argc == 4 ? argv[1] : L"";
    if (phase != L"untrusted" && phase != L"trusted") {
        std::cerr << "usage: signature_check.exe untrusted|trusted FILES_DIR WORK_DIR" << std::endl;
        return 2;
    }
    const auto narrow = [](const wchar_t* text) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
        std::string out(static_cast<std::size_t>(n), '\0');
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
        out.pop_back();
        return out;
    };
    const std::string files = narrow(argv[2]);
    const std::string work = narrow(argv[3]);
    ProbeRun probe(work);
    try {
        if (phase == L"untrusted") {
            check_signatures(files, work, probe, false);
        } else {
            check_signatures(files, work, probe, true);
            check_holding(files, work);
            check_arguments(files, work, probe);
        }
    } catch (const std::exception& e) {
        windows_check::report().fail(e.what());
    }
    return windows_check::report().finish();
}
