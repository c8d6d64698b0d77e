// Stands in for an installer under Wine: records how it was started, for
// signature_check.exe. It writes a JSON record to the file named by the environment
// variable COURIER_PROBE_RECORD and then sets the event named by COURIER_PROBE_EVENT;
// both come from the starting process's environment, so the command line carries
// only the arguments under test. Record: "argv" (as the C runtime split the command
// line, argv[0] included), "command_line" (as passed) and "image" (the file this
// process runs from).
#include <windows.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string narrow(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.pop_back();
    return out;
}

std::wstring variable(const wchar_t* name) {
    wchar_t buffer[1024];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    if (n == 0 || n >= 1024) return {};
    return std::wstring(buffer, n);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring record_path = variable(L"COURIER_PROBE_RECORD");
    const std::wstring event_name = variable(L"COURIER_PROBE_EVENT");
    if (record_path.empty() || event_name.empty()) return 2;

    nlohmann::json record;
    record["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) record["argv"].push_back(narrow(argv[i]));
    record["command_line"] = narrow(GetCommandLineW());
    wchar_t image[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, image, MAX_PATH);
    record["image"] = narrow(image);

    // Written beside the final name, then moved there: a reader sees all or nothing.
    const std::wstring partial = record_path + L".partial";
    {
        std::ofstream out(partial.c_str(), std::ios::binary | std::ios::trunc);
        out << record.dump();
        if (!out) return 3;
    }
    if (!MoveFileExW(partial.c_str(), record_path.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;

    const HANDLE done = OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name.c_str());
    if (done == nullptr) return 5;
    SetEvent(done);
    CloseHandle(done);
    return 0;
}
