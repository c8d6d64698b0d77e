// A check run on every test folder before it is removed: no log file there may hold a
// secret from a config.ini in the same folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace courier::test {

// Values of the secret keys of Config::SECRET_KEYS (any section, any case)
// in every config.ini under dir. Values shorter than MIN_SECRET_LENGTH are left out:
// one to three characters turn up in any log by chance.
std::vector<std::string> configured_secrets(const std::filesystem::path& dir);
inline constexpr std::size_t MIN_SECRET_LENGTH = 4;

// Files under dir whose names end in .log, .out or .err (logs of the programs and
// outputs the tests saved) and that contain one of the secrets, as "file: key value
// found" descriptions without the secret itself.
std::vector<std::string> find_secrets_in_logs(const std::filesystem::path& dir);

// Reports each finding of find_secrets_in_logs as a test failure. TempDir calls it.
void check_no_secrets_in_logs(const std::filesystem::path& dir);

}  // namespace courier::test
