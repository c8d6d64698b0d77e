#include "config_app/diagnose/support_bundle.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "service/config.h"
#include "service/json_text.h"

namespace courier::bundle {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool is_secret_key(std::string_view key) { return Config::is_secret_key(trim(key)); }

// Splits "key = value" / "key: value" at the first delimiter.
bool split_key(std::string_view line, std::string_view& key, std::string_view& value) {
    const auto at = line.find_first_of("=:");
    if (at == std::string_view::npos) return false;
    key = line.substr(0, at);
    value = trim(line.substr(at + 1));
    return true;
}

bool is_comment(std::string_view line) {
    const auto t = trim(line);
    return !t.empty() && (t.front() == ';' || t.front() == '#');
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

}  // namespace

std::vector<std::string> secrets_of_config(std::string_view ini_text) {
    std::vector<std::string> out;
    auto add = [&](std::string value) {
        if (value.size() >= MIN_SECRET_LENGTH &&
            std::find(out.begin(), out.end(), value) == out.end())
            out.push_back(std::move(value));
    };
    // Line by line, so that a file the reader refuses still gives up its secrets.
    std::size_t pos = 0;
    while (pos <= ini_text.size()) {
        auto end = ini_text.find('\n', pos);
        if (end == std::string_view::npos) end = ini_text.size();
        const std::string_view line = ini_text.substr(pos, end - pos);
        pos = end + 1;
        std::string_view key, value;
        if (is_comment(line) || line.empty() || line.front() == ' ' || line.front() == '\t')
            continue;
        if (!split_key(line, key, value) || !is_secret_key(key)) continue;
        add(std::string(value));
        std::string read(value);
        replace_all(read, "%%", "%");
        add(std::move(read));
    }
    // As the programs read them, interpolation included.
    try {
        IniReader reader;
        reader.read_string(ini_text);
        std::vector<std::string> sections = {"DEFAULT"};
        for (const auto& s : reader.sections()) sections.push_back(s);
        for (const auto& section : sections) {
            for (const std::string_view key : Config::SECRET_KEYS) {
                try {
                    if (auto v = reader.get(section, key)) add(*v);
                } catch (const std::exception&) {
                }
            }
        }
    } catch (const std::exception&) {
    }
    return out;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        const std::string stars(8, '*');
        std::vector<std::string> forms = {secret};
        try {
            const std::string quoted = json::quote(secret);
            forms.push_back(quoted.substr(1, quoted.size() - 2));
        } catch (const std::exception&) {
        }
        const std::string plain =
            nlohmann::json(secret).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        forms.push_back(plain.substr(1, plain.size() - 2));
        std::string doubled = secret;
        replace_all(doubled, "%", "%%");
        forms.push_back(std::move(doubled));
        // Longest first, so that a form that holds another goes whole.
        std::sort(forms.begin(), forms.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        for (const auto& form : forms) replace_all(text, form, stars);
    }
    return text;
}

std::string redact_config(std::string_view ini_text) {
    std::string out;
    bool in_secret = false;
    std::size_t pos = 0;
    while (pos < ini_text.size()) {
        auto end = ini_text.find('\n', pos);
        const bool has_newline = end != std::string_view::npos;
        if (!has_newline) end = ini_text.size();
        std::string_view line = ini_text.substr(pos, end - pos);
        pos = end + 1;
        const bool continuation =
            !line.empty() && (line.front() == ' ' || line.front() == '\t') && !trim(line).empty();
        std::string kept;
        if (is_comment(line)) {
            const auto t = trim(line);
            kept = std::string(1, t.front()) + " (comment removed)";
        } else if (continuation) {
            kept = in_secret ? std::string() : std::string(line);
            if (in_secret) continue;
        } else {
            in_secret = false;
            std::string_view key, value;
            if (!trim(line).empty() && trim(line).front() != '[' && split_key(line, key, value) &&
                is_secret_key(key)) {
                in_secret = true;
                kept = fmt::format("{} = ********", trim(key));
            } else {
                kept = std::string(line);
            }
        }
        if (!kept.empty() && kept.back() == '\r') kept.pop_back();
        out += kept;
        out += '\n';
    }
    return out;
}

std::string file_tail(const std::string& path, std::size_t limit) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
    const std::size_t start = size > limit ? size - limit : 0;
    in.seekg(static_cast<std::streamoff>(start));
    std::string data(size - start, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    if (start > 0) {
        const auto nl = data.find('\n');
        data.erase(0, nl == std::string::npos ? data.size() : nl + 1);
    }
    return data;
}

// ---- tar.gz -------------------------------------------------------------------------

struct TarGzWriter::Impl {
    std::ofstream file;
    z_stream zs{};
    bool deflating = false;
    std::string path;

    void write_compressed(const void* data, std::size_t size, int flush) {
        zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        zs.avail_in = static_cast<uInt>(size);
        unsigned char out[64 * 1024];
        do {
            zs.next_out = out;
            zs.avail_out = sizeof out;
            const int rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) throw BundleError("compression failed");
            const std::size_t produced = sizeof out - zs.avail_out;
            if (produced > 0 && !file.write(reinterpret_cast<const char*>(out),
                                            static_cast<std::streamsize>(produced)))
                throw BundleError(fmt::format("cannot write {}", path));
        } while (zs.avail_out == 0);
    }
};

TarGzWriter::TarGzWriter(const std::string& path) : impl_(new Impl) {
    impl_->path = path;
    const auto fs_path = std::filesystem::u8path(path);
    std::error_code ec;
    if (std::filesystem::exists(fs_path, ec)) {
        delete impl_;
        throw BundleError(fmt::format("{} exists already; name another file with --output", path));
    }
    impl_->file.open(fs_path, std::ios::binary | std::ios::trunc);
    if (!impl_->file) {
        delete impl_;
        throw BundleError(fmt::format("cannot create {}", path));
    }
    if (deflateInit2(&impl_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        delete impl_;
        throw BundleError("compression cannot start");
    }
    impl_->deflating = true;
}

TarGzWriter::~TarGzWriter() {
    if (impl_->deflating) deflateEnd(&impl_->zs);
    delete impl_;
}

void TarGzWriter::add(std::string_view name, std::string_view content) {
    if (name.empty() || name.size() > 99)
        throw BundleError(fmt::format("bad archive name {}", name));
    char header[512] = {};
    std::copy(name.begin(), name.end(), header);
    auto octal = [&](std::size_t offset, std::size_t width, std::uint64_t value) {
        const std::string text = fmt::format("{:0{}o}", value, width - 1);
        std::copy(text.begin(), text.end(), header + offset);
    };
    octal(100, 8, 0644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, content.size());
    octal(136, 12,
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()));
    header[156] = '0';
    std::copy_n("ustar", 6, header + 257);
    header[263] = '0';
    header[264] = '0';
    std::fill(header + 148, header + 156, ' ');
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    const std::string checksum = fmt::format("{:06o}", sum);
    std::copy(checksum.begin(), checksum.end(), header + 148);
    header[154] = '\0';
    header[155] = ' ';
    impl_->write_compressed(header, sizeof header, Z_NO_FLUSH);
    impl_->write_compressed(content.data(), content.size(), Z_NO_FLUSH);
    const std::size_t pad = (512 - content.size() % 512) % 512;
    const char zeros[512] = {};
    impl_->write_compressed(zeros, pad, Z_NO_FLUSH);
}

void TarGzWriter::finish() {
    const char zeros[1024] = {};
    impl_->write_compressed(zeros, sizeof zeros, Z_FINISH);
    deflateEnd(&impl_->zs);
    impl_->deflating = false;
    impl_->file.close();
    if (!impl_->file) throw BundleError(fmt::format("cannot write {}", impl_->path));
}

// ---- the bundle -----------------------------------------------------------------------

namespace {

std::string read_whole(const std::string& path) { return file_tail(path, std::string::npos / 2); }

struct Now {
    std::chrono::year_month_day date;
    std::chrono::hh_mm_ss<std::chrono::seconds> time;
};

Now now_utc() {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto day = std::chrono::floor<std::chrono::days>(now);
    return {std::chrono::year_month_day(day),
            std::chrono::hh_mm_ss<std::chrono::seconds>(now - day)};
}

std::string compact_stamp(const Now& n) {
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(n.date.year()),
                       static_cast<unsigned>(n.date.month()), static_cast<unsigned>(n.date.day()),
                       n.time.hours().count(), n.time.minutes().count(), n.time.seconds().count());
}

std::string iso_stamp(const Now& n) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(n.date.year()),
                       static_cast<unsigned>(n.date.month()), static_cast<unsigned>(n.date.day()),
                       n.time.hours().count(), n.time.minutes().count(), n.time.seconds().count());
}

}  // namespace

Result write_bundle(const Options& options) {
    const auto& d = options.diagnose;
    const std::string config_path =
        d.config_file ? *d.config_file : platform::join_path(d.data_folder, "config.ini");
    const std::string config_text = read_whole(config_path);
    const auto secrets = secrets_of_config(config_text);

    Result result;
    result.report = diagnose::run(d);
    const Now now = now_utc();
    result.path = options.output.empty()
                      ? fmt::format("courier-support-{}.tar.gz", compact_stamp(now))
                      : options.output;

    const std::string root = "courier-support/";
    nlohmann::ordered_json manifest;
    manifest["created"] = iso_stamp(now);
    manifest["config_file"] = config_path;
    manifest["install_dir"] = d.install_dir;
    manifest["data_folder"] = d.data_folder;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    nlohmann::ordered_json missing = nlohmann::ordered_json::array();

    std::vector<std::pair<std::string, std::string>> entries;
    auto put = [&](std::string name, std::string content, std::string what) {
        content = scrub(std::move(content), secrets);
        files.push_back({{"name", root + name}, {"bytes", content.size()}, {"what", what}});
        entries.emplace_back(root + name, std::move(content));
    };
    auto put_file = [&](const std::string& name, const std::string& path, std::size_t limit,
                        std::string what) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::u8path(path), ec)) {
            missing.push_back({{"name", name}, {"path", path}});
            return;
        }
        put(name, file_tail(path, limit), std::move(what));
    };

    put("diagnose.json",
        result.report.json().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
        "the report of courierctl diagnose");
    if (config_text.empty()) {
        missing.push_back({{"name", "config.ini"}, {"path", config_path}});
    } else {
        put("config.ini", redact_config(config_text), "config.ini, secrets and comments removed");
    }
    put_file("agent.log", platform::join_path(d.data_folder, "agent.log"), LOG_TAIL_BYTES,
             "the end of the agent's log");
    put_file("monitor.log", platform::join_path(d.data_folder, "monitor.log"), LOG_TAIL_BYTES,
             "the end of the monitor's log");
    std::error_code ec;
    std::vector<std::string> install_logs;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::u8path(d.data_folder), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find("_install_") != std::string::npos && name.ends_with(".log"))
            install_logs.push_back(name);
    }
    std::sort(install_logs.begin(), install_logs.end());
    for (const auto& name : install_logs)
        put_file("install-logs/" + name, platform::join_path(d.data_folder, name), LOG_TAIL_BYTES,
                 "an installer's log");
    for (const char* app : {"agent", "monitor"}) {
        const std::string file = std::string("VERSION_") + app;
        put_file(file, platform::join_path(platform::join_path(d.install_dir, app), file), 4096,
                 "the installed version");
    }
    for (const auto& r : result.report.results) {
        if ((r.id == "agent.status" || r.id == "agent.monitor") && !r.details.empty()) {
            put(r.id == "agent.status" ? "status/agent.json" : "status/monitor.json",
                r.details.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                "the status record, as the endpoint gave it");
        }
    }
    manifest["files"] = std::move(files);
    manifest["not_found"] = std::move(missing);
    manifest["secrets_removed"] =
        "values of password, db_password and status_key, wherever they occur; comment lines "
        "of config.ini";
    const std::string manifest_text =
        manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    TarGzWriter writer(result.path);
    writer.add(root + "manifest.json", scrub(manifest_text, secrets));
    result.entries.push_back(root + "manifest.json");
    for (const auto& [name, content] : entries) {
        writer.add(name, content);
        result.entries.push_back(name);
    }
    writer.finish();
    return result;
}

}  // namespace courier::bundle
