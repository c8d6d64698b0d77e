// Small helpers shared by the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace courier::test {

// A fresh folder under the system temp folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
// A loopback port that nothing listens on (bound once, then released).
std::uint16_t free_port();
std::string read_file(const std::filesystem::path& path);

// JSON text of `levels` arrays nested around `inner`: "[[" ... inner ... "]]", so
// that the whole text nests `levels` levels deep (more when `inner` nests itself).
std::string nested_arrays(std::size_t levels, std::string_view inner = "0");

// Sets an environment variable for the object's life, restoring the old value.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_old_ = false;
    std::string old_;
};

}  // namespace courier::test
