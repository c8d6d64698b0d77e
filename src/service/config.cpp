#include "service/config.h"
#include "service/config_file.h"
#include "service/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "platform/paths.h"

namespace courier {

namespace {

// Compared exactly, so [default] in lower case is an ordinary section.
constexpr std::string_view DEFAULT_SECTION = "DEFAULT";
// No line feed here because lines are already split at it; parse_ini_int, which sees joined
// values, passes its own set.
constexpr std::string_view BLANKS = " \t\f\v\r";
// Nesting limit of "%(name)s" references; deeper means a reference loop.
constexpr int MAX_INTERPOLATION_DEPTH = 10;

constexpr std::int64_t DEFAULT_RETRY_TIMEOUT = 5;
constexpr std::int64_t DEFAULT_UPDATE_INTERVAL = 14400;
constexpr std::int64_t NON_POSITIVE_UPDATE_INTERVAL = 86400;
constexpr std::int64_t DEFAULT_STATUS_PORT = 9854;
constexpr std::int64_t DEFAULT_SERVER_PORT = 9852;

std::string_view trim(std::string_view s, std::string_view blanks = BLANKS) {
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through untouched
// and the locale plays no part.
std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

using KeyList = std::vector<std::pair<std::string, std::string>>;

// The caller must pass the key already in lower case. The pointer refers into the list and is good
// only until the list changes.
const std::string* find_key(const KeyList& keys, std::string_view lower_key) {
    for (const auto& [k, v] : keys)
        if (k == lower_key) return &v;
    return nullptr;
}

// Throws ConfigFileError naming the first line that holds bytes that are not UTF-8.
void check_utf8(std::string_view text, std::string_view source) {
    const std::size_t bad = utf8::find_invalid(text);
    if (bad == std::string_view::npos) return;
    const auto line =
        1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(bad), '\n');
    throw ConfigFileError(fmt::format("{}: line {} is not valid UTF-8 text", source, line));
}

// The value being read, kept open while continuation lines may follow.
struct PendingValue {
    // Non-null exactly while a value is open. It points into the section being filled, so finish()
    // has to run before a new section is added, which may move the sections in memory.
    KeyList* keys = nullptr;
    std::size_t index = 0;
    std::size_t indent = 0;
    std::vector<std::string> parts;

    void finish() {
        // Blank lines at the end are dropped, but the first part stays even when empty, so "key ="
        // stores an empty string. Parts "1", "", "2", "" become "1\n\n2".
        if (!keys) return;
        while (parts.size() > 1 && parts.back().empty()) parts.pop_back();
        std::string joined;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) joined.push_back('\n');
            joined += parts[i];
        }
        (*keys)[index].second = std::move(joined);
        keys = nullptr;
        parts.clear();
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Typed forms

bool parse_ini_bool(std::string_view text, std::string_view section, std::string_view key) {
    // The whole text must match one of the words; an empty value or a number such as "2" throws
    // instead of counting as false.
    const std::string lower = to_lower(text);
    if (lower == "1" || lower == "yes" || lower == "true" || lower == "on") return true;
    if (lower == "0" || lower == "no" || lower == "false" || lower == "off") return false;
    throw ConfigError(fmt::format("invalid boolean for [{}] {}: '{}'", section, key, text));
}

std::int64_t parse_ini_int(std::string_view text, std::string_view section, std::string_view key) {
    // Line feeds are trimmed too, because a value written on the line below its key is stored with
    // one in front: "id =" followed by an indented "5" arrives as "\n5" and gives 5.
    std::string_view digits = trim(text, " \t\n\r\f\v");
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        // One sign at most is removed, and the rest must be digits. A lone "-" leaves nothing and
        // "+-5" leaves "-5"; both are rejected as invalid.
        digits.remove_prefix(1);
    }
    const bool all_digits =
        !digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!all_digits)
        throw ConfigError(fmt::format("invalid integer for [{}] {}: '{}'", section, key, text));

    // Parse the magnitude as unsigned so that the most negative value fits.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    constexpr auto max_positive = static_cast<std::uint64_t>(INT64_MAX);
    if (ec != std::errc() || end != digits.data() + digits.size() ||
        magnitude > max_positive + (negative ? 1 : 0))
        throw ConfigError(
            fmt::format("integer out of range for [{}] {}: '{}'", section, key, text));
    // The magnitude 9223372036854775808 is accepted only with a minus sign. It gets its own branch
    // because its positive counterpart does not fit in int64_t, so it can't be made by negation.
    if (negative)
        return magnitude == max_positive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// ---------------------------------------------------------------------------
// IniReader

void IniReader::read_string(std::string_view text, std::string_view source,
                            std::vector<KeyLines>* key_lines) {
    // Parse into copies so that a structural error leaves the reader as it was.
    KeyList defaults = defaults_;
    std::vector<Section> sections = sections_;

    // Duplicates count within this one text only; an earlier read is merged into.
    std::set<std::string> seen_sections;
    std::set<std::pair<std::string, std::string>> seen_keys;

    const std::string* current_name = nullptr;
    KeyList* current = nullptr;
    PendingValue pending;
    // The last entry is the value being read.
    std::vector<KeyLines> lines_of_keys;

    std::size_t line_no = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        const bool last = eol == text.size();
        pos = eol + 1;
        ++line_no;
        if (last && line.empty()) break;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        const auto fail = [&](std::string_view what) {
            throw ConfigFileError(fmt::format("{}: line {}: {}", source, line_no, what));
        };

        const std::string_view stripped = trim(line);
        if (stripped.empty()) {
            // Kept inside a multi-line value; dropped again if nothing follows.
            if (pending.keys) pending.parts.emplace_back();
            continue;
        }
        if (stripped.front() == '#' || stripped.front() == ';') continue;

        const std::size_t indent = line.find_first_not_of(BLANKS);
        if (pending.keys && indent > pending.indent) {
            pending.parts.emplace_back(stripped);
            lines_of_keys.back().last_line = line_no;
            continue;
        }
        pending.finish();

        if (stripped.size() >= 2 && stripped.front() == '[' && stripped.back() == ']') {
            const std::string_view name = stripped.substr(1, stripped.size() - 2);
            if (name.empty()) fail("empty section name");
            if (name == DEFAULT_SECTION) {
                current = &defaults;
                static const std::string default_name(DEFAULT_SECTION);
                current_name = &default_name;
                continue;
            }
            if (!seen_sections.emplace(name).second)
                fail(fmt::format("section [{}] appears more than once", name));
            auto it = std::find_if(sections.begin(), sections.end(),
                                   [&](const Section& s) { return s.name == name; });
            if (it == sections.end()) {
                sections.push_back(Section{std::string(name), {}});
                it = std::prev(sections.end());
            }
            current = &it->keys;
            current_name = &it->name;
            continue;
        }

        if (!current) fail("text before the first section header");
        const std::size_t sep = stripped.find_first_of("=:");
        if (sep == std::string_view::npos)
            fail("neither a section header, a key line nor a comment");
        std::string key = to_lower(trim(stripped.substr(0, sep)));
        if (key.empty()) fail("key name missing before the separator");
        if (!seen_keys.emplace(*current_name, key).second)
            fail(fmt::format("key '{}' appears more than once in [{}]", key, *current_name));
        lines_of_keys.push_back(KeyLines{*current_name, key, line_no, line_no});

        auto it = std::find_if(current->begin(), current->end(),
                               [&](const auto& kv) { return kv.first == key; });
        if (it == current->end()) {
            current->emplace_back(std::move(key), std::string());
            it = std::prev(current->end());
        }
        pending.keys = current;
        pending.index = static_cast<std::size_t>(it - current->begin());
        pending.indent = indent;
        pending.parts.emplace_back(trim(stripped.substr(sep + 1)));
    }
    pending.finish();

    defaults_ = std::move(defaults);
    sections_ = std::move(sections);
    if (key_lines) *key_lines = std::move(lines_of_keys);
}

std::string IniReader::read_file(const std::string& path) {
    // Only a file that does not exist is an empty configuration; one that exists and
    // cannot be read fails (see read_config_file).
    ConfigText file = read_config_file(path);
    if (file.encoding.empty()) return {};
    check_utf8(file.text, path);
    read_string(file.text, path);
    return file.encoding;
}

bool IniReader::has_section(std::string_view section) const {
    return std::any_of(sections_.begin(), sections_.end(),
                       [&](const Section& s) { return s.name == section; });
}

std::vector<std::string> IniReader::sections() const {
    std::vector<std::string> names;
    names.reserve(sections_.size());
    for (const auto& s : sections_) names.push_back(s.name);
    return names;
}

// An unknown section gives nullopt even if DEFAULT has the key. A key present with no value gives
// an empty string, not nullopt, so callers don't use their fallback for it.
std::optional<std::string> IniReader::get_raw(std::string_view section,
                                              std::string_view key) const {
    const std::string lower = to_lower(key);
    if (section != DEFAULT_SECTION) {
        auto it = std::find_if(sections_.begin(), sections_.end(),
                               [&](const Section& s) { return s.name == section; });
        if (it == sections_.end()) return std::nullopt;
        if (const std::string* v = find_key(it->keys, lower)) return *v;
    }
    if (const std::string* v = find_key(defaults_, lower)) return *v;
    return std::nullopt;
}

namespace {

// Expands "%%" and "%(name)s" in raw, looking names up in the asking section.
// Messages name the key that was asked for, never the value (it may be a password).
void interpolate(const IniReader& reader, std::string_view section, std::string_view key,
                 std::string_view raw, int depth, std::string& out) {
    // The value asked for is at depth 0, so ten nested references pass and the eleventh throws. "a
    // = %(a)s" ends here instead of recursing without limit.
    if (depth > MAX_INTERPOLATION_DEPTH)
        throw ConfigError(fmt::format(
            "references in [{}] {} are nested too deeply (a reference loop?)", section, key));
    for (std::size_t i = 0; i < raw.size();) {
        const char c = raw[i];
        if (c != '%') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < raw.size() && raw[i + 1] == '%') {
            out.push_back('%');
            i += 2;
            continue;
        }
        if (i + 1 < raw.size() && raw[i + 1] == '(') {
            const std::size_t close = raw.find(')', i + 2);
            if (close != std::string_view::npos && close > i + 2 && close + 1 < raw.size() &&
                raw[close + 1] == 's') {
                // For "%(dir)s/x" with i = 0, close is 5, the name is the 3 characters from index
                // 2, and scanning resumes at 7, the slash.
                const std::string_view name = raw.substr(i + 2, close - i - 2);
                const auto referenced = reader.get_raw(section, name);
                if (!referenced)
                    throw ConfigError(fmt::format("[{}] {} refers to missing key '{}'", section,
                                                  key, to_lower(name)));
                // The referenced value is expanded in turn, still for the asking section: a
                // DEFAULT value "%(host)s" read for [db1] takes host from [db1] if it is set
                // there.
                interpolate(reader, section, key, *referenced, depth + 1, out);
                i = close + 2;
                continue;
            }
        }
        // Everything else after a percent sign ends here: "50%", an unclosed or empty name, or a
        // letter other than "s".
        throw ConfigError(fmt::format(
            "invalid percent sign in [{}] {} (write %% for a single percent sign)", section, key));
    }
}

}  // namespace

std::optional<std::string> IniReader::get(std::string_view section, std::string_view key) const {
    auto raw = get_raw(section, key);
    if (!raw) return std::nullopt;
    std::string out;
    interpolate(*this, section, to_lower(key), *raw, 0, out);
    return out;
}

// ---------------------------------------------------------------------------
// Config

namespace {

std::string read_text(const IniReader& r, std::string_view section, std::string_view key,
                      std::string_view fallback) {
    auto v = r.get(section, key);
    return v ? std::move(*v) : std::string(fallback);
}

std::int64_t read_int(const IniReader& r, std::string_view section, std::string_view key,
                      std::int64_t fallback) {
    auto v = r.get(section, key);
    // The fallback covers a missing key only; a value that is no integer, the empty one included,
    // throws ConfigError.
    return v ? parse_ini_int(*v, section, key) : fallback;
}

bool read_bool(const IniReader& r, std::string_view section, std::string_view key, bool fallback) {
    auto v = r.get(section, key);
    return v ? parse_ini_bool(*v, section, key) : fallback;
}

// For settings without a sensible fallback. A key set in DEFAULT satisfies it for every existing
// section, and so does an empty value.
std::string require(const IniReader& r, std::string_view section, std::string_view key) {
    auto v = r.get(section, key);
    if (!v) throw ConfigError(fmt::format("missing value for [{}] {}", section, key));
    return std::move(*v);
}

}  // namespace

Config::Config()
    : Config(platform::join_path(platform::data_folder(), "config.ini"), platform::data_folder(),
             platform::executable_dir()) {}

Config::Config(std::string config_file)
    : Config(std::move(config_file), platform::data_folder(), platform::executable_dir()) {}

Config::Config(std::string config_file, std::string data_folder, std::string executable_dir)
    : file_(std::move(config_file)),
      data_folder_(std::move(data_folder)),
      executable_dir_(std::move(executable_dir)) {
    file_encoding_ = reader_.read_file(file_);
}

bool Config::get_debug() const { return read_bool(reader_, DEFAULT_SECTION, "debug", false); }

std::int64_t Config::get_connection_retry_timeout() const {
    return read_int(reader_, DEFAULT_SECTION, "retry_timeout", DEFAULT_RETRY_TIMEOUT);
}

std::int64_t Config::get_update_interval() const {
    const auto value =
        read_int(reader_, DEFAULT_SECTION, "update_interval", DEFAULT_UPDATE_INTERVAL);
    // Zero and negative intervals are replaced, so callers get a positive number: a missing key
    // gives 14400, "0" gives 86400.
    return value > 0 ? value : NON_POSITIVE_UPDATE_INTERVAL;
}

std::string Config::get_update_url() const {
    return read_text(reader_, DEFAULT_SECTION, "update_url", DEFAULT_UPDATE_URL);
}

std::string Config::get_version_url() const {
    return read_text(reader_, DEFAULT_SECTION, "version_url", DEFAULT_VERSION_URL);
}

bool Config::get_update_wait() const {
    return read_bool(reader_, DEFAULT_SECTION, "update_wait", true);
}

std::int64_t Config::get_status_port() const {
    return read_int(reader_, DEFAULT_SECTION, "status_port", DEFAULT_STATUS_PORT);
}

std::string Config::get_status_key() const {
    return read_text(reader_, DEFAULT_SECTION, "status_key", DEFAULT_STATUS_KEY);
}

std::string Config::get_varn_server_host() const {
    return read_text(reader_, "server", "host", DEFAULT_SERVER_HOST);
}

std::int64_t Config::get_varn_server_port() const {
    return read_int(reader_, "server", "port", DEFAULT_SERVER_PORT);
}

bool Config::get_verify_peer() const { return read_bool(reader_, "server", "verify_peer", true); }

std::optional<std::string> Config::get_proxy() const {
    auto v = reader_.get("server", "proxy");
    if (!v || v->empty()) return std::nullopt;
    return v;
}

std::string Config::get_proxy_user() const { return read_text(reader_, "server", "proxy_user", ""); }

std::string Config::get_proxy_password() const {
    return read_text(reader_, "server", "proxy_password", "");
}

bool Config::is_secret_key(std::string_view key) {
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    for (const std::string_view secret : SECRET_KEYS) {
        if (std::equal(key.begin(), key.end(), secret.begin(), secret.end(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> Config::get_agent_sections() const {
    std::vector<std::string> names;
    // The prefix is matched by case, so "db1" and "dbmain" count and "DB1" does not.
    for (const auto& s : reader_.section_list())
        if (s.name.starts_with("db")) names.push_back(s.name);
    return names;
}

// One section without an id or password, or with a malformed id, makes the whole call throw.
// Sections sharing an id each give a pair here, unlike in get_db_configs.
std::vector<ConnectionPair> Config::get_varn_connection_config() const {
    std::vector<ConnectionPair> pairs;
    for (const auto& section : get_agent_sections())
        pairs.emplace_back(get_agent_id(section), get_agent_password(section));
    return pairs;
}

DbConfigs Config::get_db_configs() const {
    DbConfigs configs;
    for (const auto& section : get_agent_sections()) {
        const std::int64_t id = get_agent_id(section);
        // The name drops the "db" prefix, so [db1] is recorded as "1". Missing database keys are
        // passed on as nullopt, whereas get_db_host and its siblings throw.
        DbConfig record{section.substr(2), reader_.get(section, "db_host"),
                        reader_.get(section, "db_user"), reader_.get(section, "db_password"),
                        reader_.get(section, "db_database")};
        auto it = std::find_if(configs.begin(), configs.end(),
                               [&](const auto& entry) { return entry.first == id; });
        // When two sections share an id, the later one replaces the record but keeps the earlier
        // one's place in the order.
        if (it != configs.end())
            it->second = std::move(record);
        else
            configs.emplace_back(id, std::move(record));
    }
    return configs;
}

std::string Config::get_config_path() const { return data_folder_; }

std::string Config::get_log_path(std::string_view name) const {
    return platform::join_path(data_folder_, std::string(name) + ".log");
}

std::string Config::get_program_dir(std::string_view app_name) const {
    return platform::join_path(platform::join_path(executable_dir_, ".."), app_name);
}

std::string Config::get_ca_bundle_path() const {
    return platform::join_path(platform::join_path(executable_dir_, ".."), "ca-bundle.crt");
}

void Config::reload() { file_encoding_ = reader_.read_file(file_); }

std::int64_t Config::get_agent_id(std::string_view section) const {
    return parse_ini_int(require(reader_, section, "id"), section, "id");
}

std::string Config::get_agent_password(std::string_view section) const {
    return require(reader_, section, "password");
}

std::string Config::get_db_host(std::string_view section) const {
    return require(reader_, section, "db_host");
}

std::string Config::get_db_user(std::string_view section) const {
    return require(reader_, section, "db_user");
}

std::string Config::get_db_password(std::string_view section) const {
    return require(reader_, section, "db_password");
}

std::string Config::get_db_database(std::string_view section) const {
    return require(reader_, section, "db_database");
}

}  // namespace courier
