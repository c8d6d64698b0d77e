/*
 * Looks for configured passwords and similar values that ended up in log files. The config.ini
 * files below a folder are read first, as INI or, when that fails, line by line, and the values of
 * secret keys gather in one set. The log and output files below the same folder are then searched
 * for each value as plain text. Every hit becomes a gtest failure that gives the file and the
 * secret's length.
 */
#include "secret_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "service/config.h"

namespace courier::test {

namespace fs = std::filesystem;

namespace {

bool is_secret_key(std::string_view key) { return Config::is_secret_key(key); }

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// No newline in the set, since getline has already removed it; the \r is there for files with CRLF
// line ends.
std::string trim(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

// Tests also write broken files on purpose; for those, plain "key = value" lines.
void collect_by_lines(const std::string& text, std::set<std::string>& out) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the first separator only, so "password = ab=cd" gives the value "ab=cd".
        const auto sep = line.find_first_of("=:");
        if (sep == std::string::npos) continue;
        std::string key = trim(std::string_view(line).substr(0, sep));
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (is_secret_key(key)) out.insert(trim(std::string_view(line).substr(sep + 1)));
    }
}

void collect(const fs::path& file, std::set<std::string>& out) {
    const std::string text = slurp(file);
    IniReader reader;
    try {
        // Nothing enters out until the whole text has parsed, so the fallback starts without
        // half-read results.
        reader.read_string(text, file.string());
    } catch (const std::exception&) {
        collect_by_lines(text, out);
        return;
    }
    auto take = [&](const std::vector<std::pair<std::string, std::string>>& keys) {
        for (const auto& [key, value] : keys)
            if (is_secret_key(key)) out.insert(value);
    };
    take(reader.defaults());
    for (const auto& section : reader.section_list()) take(section.keys);
}

template <typename Fn>
void each_file(const fs::path& dir, Fn fn) {
    // With the error code a missing or unreadable folder ends the walk quietly instead of
    // throwing.
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) fn(it->path());
    }
}

}  // namespace

std::vector<std::string> configured_secrets(const fs::path& dir) {
    std::set<std::string> found;
    each_file(dir, [&](const fs::path& p) {
        if (p.filename() == "config.ini") collect(p, found);
    });
    std::vector<std::string> out;
    // The length limit also drops empty values, which find() would report in every file.
    for (const auto& s : found)
        if (s.size() >= MIN_SECRET_LENGTH) out.push_back(s);
    return out;
}

std::vector<std::string> find_secrets_in_logs(const fs::path& dir) {
    std::vector<std::string> findings;
    const auto secrets = configured_secrets(dir);
    if (secrets.empty()) return findings;
    each_file(dir, [&](const fs::path& p) {
        const auto ext = p.extension();
        if (ext != ".log" && ext != ".out" && ext != ".err") return;
        const std::string text = slurp(p);
        for (const auto& secret : secrets) {
            if (text.find(secret) != std::string::npos) {
                // The secret's length only: the report must not repeat it.
                findings.push_back(p.string() + ": holds a configured secret of " +
                                   std::to_string(secret.size()) + " characters");
            }
        }
    });
    return findings;
}

void check_no_secrets_in_logs(const fs::path& dir) {
    // ADD_FAILURE does not end the test, so all findings are reported.
    for (const auto& finding : find_secrets_in_logs(dir)) ADD_FAILURE() << finding;
}

}  // namespace courier::test
