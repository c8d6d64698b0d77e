// A config.ini in a fresh temporary data folder, with a Config that reads it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/config.h"
#include "test_util.h"

namespace courier::test {

class TempConfig {
  public:
    // Writes ini_text to <temp>/config.ini; the data folder is the temp folder and the
    // executable folder is executable_dir.
    explicit TempConfig(std::string_view ini_text,
                        std::string executable_dir = "/opt/talvero/agent");

    Config& config() { return *config_; }
    const TempDir& dir() const { return dir_; }
    std::string file() const { return (dir_ / "config.ini").string(); }
    // Replaces the file's text; the Config sees it after reload().
    void rewrite(std::string_view ini_text) const;

  private:
    TempDir dir_;
    std::unique_ptr<Config> config_;
};

}  // namespace courier::test
