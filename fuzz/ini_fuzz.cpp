// config.ini as the programs read it: the INI reader (structure, continuation lines,
// DEFAULT inheritance, interpolation) and every typed getter on top of it; and the
// support bundle's copy of it, which must read the same with its secrets masked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config_app/diagnose/support_bundle.h"
#include "fuzz_util.h"
#include "service/config.h"

using namespace courier;

namespace {

template <typename Fn>
void tolerate_config_errors(Fn fn) {
    try {
        fn();
    } catch (const ConfigError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The support bundle's config.ini, for any text: secrets found, redacted.
    (void)bundle::secrets_of_config(text);
    const std::string redacted = bundle::redact_config(text);

    // The reader alone: each key it lists must be readable through get() or rejected
    // as a value error, and a listed key must never read as absent.
    IniReader reader;
    try {
        reader.read_string(text);
    } catch (const ConfigFileError&) {
        return 0;
    }

    // What the reader read, the redacted text reads the same (sections, keys, order),
    // with each secret value masked.
    IniReader again;
    try {
        again.read_string(redacted);
    } catch (const ConfigFileError&) {
        __builtin_trap();
    }
    auto same_keys = [](const auto& read, const auto& masked) {
        if (read.size() != masked.size()) __builtin_trap();
        for (std::size_t i = 0; i < read.size(); ++i) {
            if (read[i].first != masked[i].first) __builtin_trap();
            const std::string& key = read[i].first;
            const bool secret = key == "password" || key == "db_password" || key == "status_key";
            if (secret && masked[i].second != "********") __builtin_trap();
        }
    };
    same_keys(reader.defaults(), again.defaults());
    if (reader.section_list().size() != again.section_list().size()) __builtin_trap();
    for (std::size_t i = 0; i < reader.section_list().size(); ++i) {
        if (reader.section_list()[i].name != again.section_list()[i].name) __builtin_trap();
        same_keys(reader.section_list()[i].keys, again.section_list()[i].keys);
    }
    auto check_keys = [&](std::string_view section, const auto& keys) {
        for (const auto& entry : keys) {
            const std::string& key = entry.first;
            if (!reader.get_raw(section, key)) __builtin_trap();
            tolerate_config_errors([&] {
                if (!reader.get(section, key)) __builtin_trap();
            });
        }
    };
    check_keys("DEFAULT", reader.defaults());
    for (const auto& section : reader.section_list()) check_keys(section.name, section.keys);

    // The whole file through Config, as a program starts.
    static const auto file = fuzz::scratch_dir() / "ini" / "config.ini";
    fuzz::write_text(file, text);
    try {
        Config config(file.string(), file.parent_path().string(),
                      (fuzz::scratch_dir() / "ini" / "bin").string());
        tolerate_config_errors([&] { config.get_debug(); });
        tolerate_config_errors([&] { config.get_connection_retry_timeout(); });
        tolerate_config_errors([&] { config.get_update_interval(); });
        tolerate_config_errors([&] { config.get_update_url(); });
        tolerate_config_errors([&] { config.get_version_url(); });
        tolerate_config_errors([&] { config.get_update_wait(); });
        tolerate_config_errors([&] { config.get_status_port(); });
        tolerate_config_errors([&] { config.get_status_key(); });
        tolerate_config_errors([&] { config.get_varn_server_host(); });
        tolerate_config_errors([&] { config.get_varn_server_port(); });
        tolerate_config_errors([&] { config.get_verify_peer(); });
        tolerate_config_errors([&] { config.get_varn_connection_config(); });
        tolerate_config_errors([&] { config.get_db_configs(); });
        for (const auto& section : config.get_agent_sections()) {
            tolerate_config_errors([&] { config.get_agent_id(section); });
            tolerate_config_errors([&] { config.get_agent_password(section); });
            tolerate_config_errors([&] { config.get_db_host(section); });
            tolerate_config_errors([&] { config.get_db_user(section); });
            tolerate_config_errors([&] { config.get_db_password(section); });
            tolerate_config_errors([&] { config.get_db_database(section); });
        }
    } catch (const ConfigFileError&) {
        // read_file also refuses bytes that are not UTF-8.
    }
    return 0;
}
