// The program's settings, read once from config.ini in the data folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace courier {

// A value that cannot be read (wrong form, bad percent sign, required key
// missing). The text names the section and the key.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file as a whole cannot be read (structure error or bytes that are not text).
class ConfigFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The INI dialect of config.ini: DEFAULT inheritance, continuation lines,
// "%%" and "%(name)s" interpolation, case-insensitive keys.
class IniReader {
public:
    struct Section {
        std::string name;
        // Keys (lower case) with their raw, uninterpolated values, in file order.
        std::vector<std::pair<std::string, std::string>> keys;
    };

    // Where a value stands in a text: its section ("DEFAULT" for the defaults), its
    // key (lower case) and its lines, counted from 1: the key line and the last
    // continuation line that added to the value.
    struct KeyLines {
        std::string section;
        std::string key;
        std::size_t first_line = 0;
        std::size_t last_line = 0;
    };

    // Parses text; throws ConfigFileError on a structural error. Keys read now
    // replace or add to what was there; none are removed. With `key_lines`, it also
    // gives where each key line of this text is, in text order (only on success).
    void read_string(std::string_view text, std::string_view source = "<string>",
                     std::vector<KeyLines>* key_lines = nullptr);
    // A file that does not exist counts as empty; one that exists but cannot be read,
    // or whose bytes are not text, throws ConfigFileError. Returns the encoding the
    // file was read in (see decode_config_bytes), empty when there was no file.
    std::string read_file(const std::string& path);

    bool has_section(std::string_view section) const;
    // Section names in file order, DEFAULT excluded.
    std::vector<std::string> sections() const;
    const std::vector<std::pair<std::string, std::string>>& defaults() const { return defaults_; }
    const std::vector<Section>& section_list() const { return sections_; }

    // Raw value of a key, looking in the section and then in DEFAULT. Absent when
    // neither has the key, or when the section does not exist (section "DEFAULT"
    // reads the defaults alone).
    std::optional<std::string> get_raw(std::string_view section, std::string_view key) const;
    // Interpolated value; absent as above. Throws ConfigError on a bad percent sign.
    std::optional<std::string> get(std::string_view section, std::string_view key) const;

private:
    std::vector<std::pair<std::string, std::string>> defaults_;
    std::vector<Section> sections_;
};

// One data source's database record. Absent keys stay absent (null).
struct DbConfig {
    std::string name;  // section name without its first two characters
    std::optional<std::string> host;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> database;
};

// Records by data-source id, in the order in which each id first appears in the
// file; a later section with the same id replaces the record in place.
using DbConfigs = std::vector<std::pair<std::int64_t, DbConfig>>;

// (id, password) of one data-source section.
using ConnectionPair = std::pair<std::int64_t, std::string>;

class Config {
public:
    // Reads config.ini in the platform's data folder; derived paths come from the
    // data folder and the folder of the running executable.
    Config();
    // Reads the given file; derived paths still come from the platform.
    explicit Config(std::string config_file);
    // Fully explicit, for tools and tests.
    Config(std::string config_file, std::string data_folder, std::string executable_dir);

    // DEFAULT section.
    bool get_debug() const;
    std::int64_t get_connection_retry_timeout() const;
    std::int64_t get_update_interval() const;
    std::string get_update_url() const;
    std::string get_version_url() const;
    bool get_update_wait() const;
    std::int64_t get_status_port() const;
    std::string get_status_key() const;

    // server section.
    std::string get_varn_server_host() const;
    std::int64_t get_varn_server_port() const;
    bool get_verify_peer() const;
    // The outbound proxy: "http://host:port", or "none" for direct connections;
    // absent (or empty) when not set, so that the system's setting applies
    // (service/proxy_setting.h).
    std::optional<std::string> get_proxy() const;
    // Empty when not set: no authentication is offered to the proxy.
    std::string get_proxy_user() const;
    std::string get_proxy_password() const;

    // Data sources.
    std::vector<std::string> get_agent_sections() const;
    std::vector<ConnectionPair> get_varn_connection_config() const;
    DbConfigs get_db_configs() const;

    // Derived paths.
    std::string get_config_path() const;
    std::string get_log_path(std::string_view name = "agent") const;
    std::string get_program_dir(std::string_view app_name = "agent") const;
    std::string get_ca_bundle_path() const;

    // Operations nothing in the programs calls.
    void reload();
    const IniReader& get_config_parser() const { return reader_; }
    std::int64_t get_agent_id(std::string_view section) const;
    std::string get_agent_password(std::string_view section) const;
    std::string get_db_host(std::string_view section) const;
    std::string get_db_user(std::string_view section) const;
    std::string get_db_password(std::string_view section) const;
    std::string get_db_database(std::string_view section) const;

    const std::string& file_path() const { return file_; }
    // The encoding config.ini was read in ("UTF-16LE", "UTF-8", "ANSI code page 1252",
    // ...); empty when there was no file.
    const std::string& file_encoding() const { return file_encoding_; }

    // Built-in defaults of the values left to the installation.
    static constexpr std::string_view DEFAULT_SERVER_HOST = "agent.talvero.example";
    static constexpr std::string_view DEFAULT_UPDATE_URL = "https://agent.talvero.example";
    static constexpr std::string_view DEFAULT_VERSION_URL =
        "https://app.talvero.example/api/agent/version";
    static constexpr std::string_view DEFAULT_STATUS_KEY = "courier-local";

    // Keys whose values are secrets in any section: masked wherever settings are
    // shown, removed from support bundles, never logged.
    static constexpr std::string_view SECRET_KEYS[] = {"password", "db_password", "status_key",
                                                       "proxy_password"};
    // Case-insensitive, blanks around the name ignored.
    static bool is_secret_key(std::string_view key);

private:
    std::string file_;
    std::string data_folder_;
    std::string executable_dir_;
    IniReader reader_;
    std::string file_encoding_;
};

// Text forms of the reading rules, shared with tools: "yes"/"On"/... and decimal integers.
// Throw ConfigError naming section and key on a wrong form.
bool parse_ini_bool(std::string_view text, std::string_view section, std::string_view key);
std::int64_t parse_ini_int(std::string_view text, std::string_view section, std::string_view key);

}  // namespace courier
