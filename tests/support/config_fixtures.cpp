/*
 * Writes the ini text to disk before building the Config, so the file exists when the Config is
 * constructed.
 */
#include "config_fixtures.h"

namespace courier::test {

TempConfig::TempConfig(std::string_view ini_text, std::string executable_dir) {
    rewrite(ini_text);
    config_ = std::make_unique<Config>(file(), dir_.str(), std::move(executable_dir));
}

void TempConfig::rewrite(std::string_view ini_text) const {
    write_file(dir_ / "config.ini", ini_text);
}

}  // namespace courier::test
