/*
 * Gathers a diagnosis, the configuration and the ends of the logs into one tar.gz with known
 * secret values masked. write_bundle() drives it: it collects the secrets from the configuration
 * first, passes the text of the entries through scrub() with that list, and opens the archive once
 * the content is ready. The configuration also goes through redact_config(), which masks by key
 * name, so a value too short for the list is hidden there as well. TarGzWriter streams tar blocks
 * through zlib into the file; it takes the add() calls and then one finish().
 */
#include "config_app/diagnose/support_bundle.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "config_app/diagnose/text_mask.h"
#include "platform/paths.h"
#include "platform/program_file.h"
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

// The cast to unsigned char is needed: std::tolower is undefined for the negative values that
// bytes above 127 have where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Keys whose values are secret: the ones the programs read as passwords and keys
// (Config::SECRET_KEYS), in any case, and to be safe any other whose name says that it
// holds a password, a secret or a key.
bool is_secret_key(std::string_view key) {
    // Trimmed and lowered first, so " Status_Key " counts through its ending. "keyboard" does not:
    // a bare "key" must be the whole name, or "_key" its end.
    const std::string k = lower(trim(key));
    return Config::is_secret_key(k) || k.find("password") != std::string::npos ||
           k.find("secret") != std::string::npos || k == "key" || k.ends_with("_key");
}

// Splits "key = value" / "key: value" at the first delimiter.
bool split_key(std::string_view line, std::string_view& key, std::string_view& value) {
    // Later delimiters stay in the value: "a: b=c" gives "a" and "b=c". The key is not trimmed
    // here, and both outputs are left untouched when the result is false.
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

bool is_section_header(std::string_view line) {
    const auto t = trim(line);
    return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

// A line that names a secret key, wherever it stands.
bool names_secret_key(std::string_view line) {
    std::string_view key, value;
    // The order matters: split_key() has to fill `key` before is_secret_key() reads it.
    return !is_comment(line) && !is_section_header(line) && split_key(line, key, value) &&
           is_secret_key(key);
}

// `text` with every `what` replaced by `with`, in one pass.
std::string replaced(std::string_view text, std::string_view what, std::string_view with) {
    std::string out;
    std::size_t at = 0;
    // An empty `what` would match at the same place for ever, so it skips the loop and the text
    // comes back unchanged. Inserted text is not searched again, which lets "%" become "%%"
    // without end.
    for (auto hit = text.find(what); !what.empty() && hit != std::string_view::npos;
         hit = text.find(what, at)) {
        out.append(text.substr(at, hit - at)).append(with);
        at = hit + what.size();
    }
    out.append(text.substr(at));
    return out;
}

// The text the reader parses: a UTF-8 byte order mark is not part of it.
std::string_view without_bom(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

// The lines as the reader splits them: at "\n", a "\r" before it dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. A final "\n" does not open another
    // line: "a\nb\n" gives two lines, "a\n\nb" three, and an empty text none. redact_config()
    // relies on this count agreeing with the reader's line numbers.
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (last && line.empty()) break;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

// "key = ********", the key as written (indentation included).
std::string masked_key_line(std::string_view line) {
    // Expects a line with a delimiter, since what stands before the first one is copied out. "
    // password: abc" becomes "  password = ********"; the fixed run of stars does not give away
    // the value's length.
    std::string_view key = line.substr(0, line.find_first_of("=:"));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    return std::string(key) + " = ********";
}

std::string removed_comment(std::string_view line) {
    // The line must have passed is_comment(): front() on a blank line would be undefined. The
    // comment sign survives, so the line still reads as a comment.
    return std::string(1, trim(line).front()) + " (comment removed)";
}

// The names that "%(name)s" references in a raw value refer to.
std::vector<std::string> referenced_names(std::string_view raw) {
    std::vector<std::string> names;
    // "%(user)s:%(host)s" gives "user" and "host"; an unclosed "%(" ends the search. The escaped
    // "%%(user)s" is taken for a reference too, which can add a value to the secrets but not lose
    // one.
    for (auto at = raw.find("%("); at != std::string_view::npos; at = raw.find("%(", at + 2)) {
        const auto close = raw.find(')', at + 2);
        if (close == std::string_view::npos) break;
        names.emplace_back(raw.substr(at + 2, close - at - 2));
    }
    return names;
}

// Collects secret values without duplicates, in the order found. Values shorter than
// MIN_SECRET_LENGTH are not kept, since replacing them would blot out ordinary text across the
// bundle.
class SecretList {
public:
    void add(std::string value) {
        if (value.size() >= MIN_SECRET_LENGTH &&
            std::find(list_.begin(), list_.end(), value) == list_.end())
            list_.push_back(std::move(value));
    }
    // The value, each of its lines, and with "%%" read as "%".
    void add_written(std::string_view value) {
        add(std::string(value));
        // A log may quote one line of a value that spans several, so the lines count as secrets of
        // their own beside the whole.
        for (auto line : lines_of(value)) add(std::string(trim(line)));
        add(replaced(value, "%%", "%"));
    }
    // Every secret value as the reader gives it, in every section that sees it, with
    // the values that its references draw in.
    void add_read(const IniReader& reader) {
        std::vector<std::pair<std::string, const std::vector<std::pair<std::string, std::string>>*>>
            sections = {{"DEFAULT", &reader.defaults()}};
        for (const auto& s : reader.section_list()) sections.emplace_back(s.name, &s.keys);
        for (const auto& [section, keys] : sections) {
            std::vector<std::string> names;
            for (const auto& [key, raw] : *keys)
                if (is_secret_key(key)) names.push_back(key);
            // The inherited keys are read again for this section because their references can
            // resolve differently here: a DEFAULT password "%(user)s-x" takes this section's own
            // user. A name that comes up twice does no harm, as add() drops equal values.
            if (section != "DEFAULT") {
                for (const auto& [key, raw] : reader.defaults())
                    if (is_secret_key(key)) names.push_back(key);
            }
            for (const auto& name : names) add_key(reader, section, name, 0);
        }
    }
    // Moves the list out, so this is the last call on the object.
    std::vector<std::string> take() { return std::move(list_); }

private:
    void add_key(const IniReader& reader, const std::string& section, const std::string& key,
                 int depth) {
        if (depth > 10) return;  // a reference loop: the reader refuses it too
        const auto raw = reader.get_raw(section, key);
        if (!raw) return;
        // The raw text goes in before get() is tried: if the reader throws on a bad reference, the
        // value as written is already on the list.
        add_written(*raw);
        try {
            if (auto read = reader.get(section, key)) add_written(*read);
        } catch (const std::exception&) {
        }
        // What a secret refers to counts as secret whatever its key is called. With db_password =
        // %(base)s-1, the value of base is added as well as the joined result. The depth limit
        // ends a chain that refers back to itself.
        for (const auto& name : referenced_names(*raw)) add_key(reader, section, name, depth + 1);
    }

    std::vector<std::string> list_;
};

// config.ini that the reader refuses: nothing in it is known to be harmless, so every
// value goes; the structure stays.
std::string redact_unreadable(const std::vector<std::string_view>& lines, std::string_view why) {
    std::string out =
        fmt::format("; the programs cannot read this file ({}): every value removed\n", why);
    for (const auto line : lines) {
        // Comments are tested before delimiters, as a comment may hold a "=" and would otherwise
        // come out as a masked key with its words still there.
        if (is_comment(line)) {
            out += removed_comment(line);
        } else if (is_section_header(line)) {
            out += line;
        } else if (line.find_first_of("=:") != std::string_view::npos) {
            out += masked_key_line(line);
        } else if (!trim(line).empty()) {
            // Text without a delimiter may be the rest of a value from the line above, so it goes
            // too; a blank line stays blank.
            out += "; (line removed)";
        }
        out += '\n';
    }
    return out;
}

}  // namespace

std::vector<std::string> secrets_of_config(std::string_view ini_text) {
    const std::string_view text = without_bom(ini_text);
    SecretList secrets;
    // Line by line, whatever the reader makes of each line, so that a file the reader
    // refuses still gives up its secrets, and a secret key line that it reads as part
    // of another value counts too.
    for (const auto line : lines_of(text)) {
        std::string_view key, value;
        if (names_secret_key(line) && split_key(line, key, value)) secrets.add_written(value);
    }
    // As the programs read them: continuation lines joined, percent signs and
    // references filled in, DEFAULT inherited.
    try {
        IniReader reader;
        reader.read_string(text);
        secrets.add_read(reader);
    } catch (const std::exception&) {
    }
    return secrets.take();
}

// Lets the reader open the file itself instead of parsing text already in memory. Failures are
// swallowed, so a file that cannot be read or parsed adds nothing; write_bundle() merges the
// outcome with that of secrets_of_config().
std::vector<std::string> secrets_of_config_file(const std::string& path) {
    SecretList secrets;
    try {
        IniReader reader;
        reader.read_file(path);
        secrets.add_read(reader);
    } catch (const std::exception&) {
    }
    return secrets.take();
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
    // Every form of every secret in one search, so that where forms overlap or one
    // holds another, the whole stretch goes.
    std::vector<std::string> forms;
    for (const auto& secret : secrets) {
        forms.push_back(secret);
        try {
            // The JSON entries are scrubbed after they are dumped, so a secret has to be found in
            // its escaped form: a"b stands there as a\"b. The substr() strips the surrounding
            // quotes. If quote() throws, the other forms still count.
            const std::string quoted = json::quote(secret);
            forms.push_back(quoted.substr(1, quoted.size() - 2));
        } catch (const std::exception&) {
        }
        // A second JSON spelling, as nlohmann writes it, which may escape differently from
        // quote(). The replace handler keeps invalid UTF-8 from throwing.
        const std::string plain =
            nlohmann::json(secret).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        forms.push_back(plain.substr(1, plain.size() - 2));
        // In ini text a percent sign is written doubled, so the secret 50%off is also looked for
        // as 50%%off.
        forms.push_back(replaced(secret, "%", "%%"));
    }
    return TextMask(forms).apply(text, "********");
}

std::string redact_config(std::string_view ini_text) {
    const std::string_view text = without_bom(ini_text);
    const auto lines = lines_of(text);
    // Which lines hold what, as the reader itself splits the text.
    std::vector<IniReader::KeyLines> keys;
    try {
        IniReader reader;
        reader.read_string(text, "config.ini", &keys);
    } catch (const ConfigFileError& e) {
        // Without the reader's line numbers it is unknown which lines belong to a secret, so the
        // stricter redaction takes over.
        return redact_unreadable(lines, e.what());
    }
    enum class Kind : char { kept, secret_key, secret_continuation };
    std::vector<Kind> kinds(lines.size() + 1, Kind::kept);
    for (const auto& k : keys) {
        if (!is_secret_key(k.key)) continue;
        kinds[k.first_line] = Kind::secret_key;
        for (std::size_t n = k.first_line + 1; n <= k.last_line; ++n)
            kinds[n] = Kind::secret_continuation;
    }

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const Kind kind = kinds[i + 1];
        // Tested first, so a comment between the lines of a secret value leaves its placeholder
        // instead of vanishing with the continuation.
        if (is_comment(line)) {
            out += removed_comment(line);
        } else if (kind == Kind::secret_continuation) {
            // Skips the newline below as well, so a dropped line leaves no gap.
            continue;
        } else if (kind == Kind::secret_key || names_secret_key(line)) {
            // The second: a line that names a secret key but that the reader takes as
            // part of the value above it goes all the same.
            out += masked_key_line(line);
        } else {
            out += line;
        }
        out += '\n';
    }
    return out;
}

std::string file_tail(const std::string& path, std::size_t limit) {
    // Opened as binary so that offsets count bytes. A file that cannot be opened gives an empty
    // string, the same as an empty file.
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    // tellg() returns -1 on failure; the max() makes that size 0 instead of a huge unsigned
    // number.
    const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
    const std::size_t start = size > limit ? size - limit : 0;
    in.seekg(static_cast<std::streamoff>(start));
    std::string data(size - start, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // Cut to what was really read, in case the file shrank after its size was taken.
    data.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    // The cut may fall inside a line, and half a secret would not match in scrub(), so the text up
    // to the first newline goes. With size 100 and limit 30 reading starts at 70; a newline at
    // index 4 of the tail leaves 25 bytes. A tail without a newline is dropped whole.
    if (start > 0) {
        const auto nl = data.find('\n');
        data.erase(0, nl == std::string::npos ? data.size() : nl + 1);
    }
    return data;
}

// ---- tar.gz -------------------------------------------------------------------------

struct TarGzWriter::Impl {
    // Opens with the argument, not with `path`: that member is declared after `file` and does not
    // exist yet at this point.
    explicit Impl(const std::string& archive_path)
        : file(open_new(archive_path)), path(archive_path) {}

    // Created new, never through a file or link already at the path (the platform's
    // exclusive creation, as for the installer download).
    static platform::ProgramFile open_new(const std::string& path) {
        try {
            return platform::ProgramFile(path);
        } catch (const std::system_error& e) {
            if (e.code() == std::errc::file_exists)
                throw BundleError(
                    fmt::format("{} exists already; name another file with --output", path));
            throw BundleError(fmt::format("cannot create {}: {}", path, e.code().message()));
        }
    }

    void write_compressed(const void* data, std::size_t size, int flush) {
        // zlib's next_in is not const by default, though deflate() just reads from it. `size` must
        // fit in uInt.
        zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        zs.avail_in = static_cast<uInt>(size);
        unsigned char out[64 * 1024];
        do {
            zs.next_out = out;
            zs.avail_out = sizeof out;
            const int rc = deflate(&zs, flush);
            // Z_BUF_ERROR is let through on purpose: deflate() returns it when there is nothing to
            // do, as with empty content or a padding of 0 bytes.
            if (rc == Z_STREAM_ERROR) throw BundleError("compression failed");
            const std::size_t produced = sizeof out - zs.avail_out;
            if (produced > 0) write(reinterpret_cast<const char*>(out), produced);
        } while (zs.avail_out == 0);
    }

    void write(const char* data, std::size_t size) {
        try {
            file.write(data, size);
        } catch (const std::system_error& e) {
            throw BundleError(fmt::format("cannot write {}: {}", path, e.code().message()));
        }
    }

    platform::ProgramFile file;
    z_stream zs{};
    // True between a successful deflateInit2() and the matching deflateEnd(), so that the zlib
    // state is released exactly once, by finish() or by the destructor.
    bool deflating = false;
    std::string path;
};

TarGzWriter::TarGzWriter(const std::string& path) : impl_(new Impl(path)) {
    // Window bits 15 plus 16 make zlib write a gzip header and trailer instead of its own.
    if (deflateInit2(&impl_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        // A constructor that throws gets no destructor call, so impl_ has to be freed by hand.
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
    // The name field is 100 bytes, and the limit of 99 leaves a terminating zero.
    if (name.empty() || name.size() > 99)
        throw BundleError(fmt::format("bad archive name {}", name));
    char header[512] = {};
    std::copy(name.begin(), name.end(), header);
    // Writes width - 1 zero-padded octal digits; the last byte of the field stays zero from the
    // header's initialisation. A size of 1000 in the 12-byte field becomes "00000001750".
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
    // Six bytes, so the terminating zero is copied too, as the format wants it.
    std::copy_n("ustar", 6, header + 257);
    header[263] = '0';
    header[264] = '0';
    // The checksum is taken over the finished header with its own field filled with spaces, so
    // other fields must be set before this point. The sum is at most 512 * 255 = 130560, octal
    // 377000, which fits the six digits.
    std::fill(header + 148, header + 156, ' ');
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    const std::string checksum = fmt::format("{:06o}", sum);
    std::copy(checksum.begin(), checksum.end(), header + 148);
    header[154] = '\0';
    header[155] = ' ';
    impl_->write_compressed(header, sizeof header, Z_NO_FLUSH);
    impl_->write_compressed(content.data(), content.size(), Z_NO_FLUSH);
    // Content is filled up to a multiple of 512: 1000 bytes get 24 zeros. The outer modulo turns
    // 512 into 0 when the size is already a multiple, as for 1024.
    const std::size_t pad = (512 - content.size() % 512) % 512;
    const char zeros[512] = {};
    impl_->write_compressed(zeros, pad, Z_NO_FLUSH);
}

void TarGzWriter::finish() {
    // Two zero blocks of 512 bytes mark the end of a tar archive; Z_FINISH then flushes the rest
    // and writes the gzip trailer. Nothing can be added afterwards.
    const char zeros[1024] = {};
    impl_->write_compressed(zeros, sizeof zeros, Z_FINISH);
    deflateEnd(&impl_->zs);
    impl_->deflating = false;
    try {
        impl_->file.finish();
    } catch (const std::system_error& e) {
        throw BundleError(fmt::format("cannot write {}: {}", impl_->path, e.code().message()));
    }
    impl_->file.close();
}

// ---- the bundle -----------------------------------------------------------------------

namespace {

// The limit is beyond the size of a real file, so file_tail() starts at 0 and does not drop a
// first line.
std::string read_whole(const std::string& path) { return file_tail(path, std::string::npos / 2); }

struct Now {
    std::chrono::year_month_day date;
    std::chrono::hh_mm_ss<std::chrono::seconds> time;
};

Now now_utc() {
    // Cut to whole seconds first, so that subtracting midnight leaves a time without a fraction.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto day = std::chrono::floor<std::chrono::days>(now);
    return {std::chrono::year_month_day(day),
            std::chrono::hh_mm_ss<std::chrono::seconds>(now - day)};
}

// Without the colons of iso_stamp(), which Windows does not allow in file names; the fixed widths
// make names sort by time.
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
    // The list has to be complete before the first put(), which scrubs with it. Reading through
    // the file adds what the text pass did not find.
    auto secrets = secrets_of_config(config_text);
    for (auto& secret : secrets_of_config_file(config_path)) {
        if (std::find(secrets.begin(), secrets.end(), secret) == secrets.end())
            secrets.push_back(std::move(secret));
    }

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
        // Scrubbing comes before the size is taken, so "bytes" in the manifest matches what the
        // archive holds.
        content = scrub(std::move(content), secrets);
        files.push_back({{"name", root + name}, {"bytes", content.size()}, {"what", what}});
        entries.emplace_back(root + name, std::move(content));
    };
    auto put_file = [&](const std::string& name, const std::string& path, std::size_t limit,
                        std::string what) {
        std::error_code ec;
        // An error while looking counts as not found: the file is listed under not_found and the
        // bundle goes on without it.
        if (!std::filesystem::exists(std::filesystem::u8path(path), ec)) {
            missing.push_back({{"name", name}, {"path", path}});
            return;
        }
        put(name, file_tail(path, limit), std::move(what));
    };

    put("diagnose.json",
        result.report.json().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
        "the report of courierctl diagnose");
    // A missing, unreadable or empty config.ini looks the same here, as read_whole() gives an
    // empty string for each.
    if (config_text.empty()) {
        missing.push_back({{"name", "config.ini"}, {"path", config_path}});
    } else {
        put("config.ini", redact_config(config_text), "config.ini, secrets and comments removed");
    }
    put_file("agent.log", platform::join_path(d.data_folder, "agent.log"), LOG_TAIL_BYTES,
             "the end of the agent's log");
    put_file("monitor.log", platform::join_path(d.data_folder, "monitor.log"), LOG_TAIL_BYTES,
             "the end of the monitor's log");
    // With the error code, a data folder that cannot be opened yields an empty loop instead of an
    // exception.
    std::error_code ec;
    std::vector<std::string> install_logs;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::u8path(d.data_folder), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find("_install_") != std::string::npos && name.ends_with(".log"))
            install_logs.push_back(name);
    }
    // Directory order is unspecified; sorting gives the logs a stable order in the archive.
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
    // Moved in after the last put(), so the list is complete; the manifest does not list itself.
    manifest["files"] = std::move(files);
    manifest["not_found"] = std::move(missing);
    manifest["secrets_removed"] =
        "values of password, db_password, status_key and any key whose name holds password or "
        "secret or ends in _key, wherever they occur; comment lines of config.ini";
    const std::string manifest_text =
        manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    // The archive is created this late so that a failure while gathering leaves no file behind.
    TarGzWriter writer(result.path);
    // The manifest does not pass through put(), so it is scrubbed here: its paths could contain a
    // secret.
    writer.add(root + "manifest.json", scrub(manifest_text, secrets));
    result.entries.push_back(root + "manifest.json");
    for (const auto& [name, content] : entries) {
        writer.add(name, content);
        result.entries.push_back(name);
    }
    // Without this call the archive would lack its end blocks and gzip trailer.
    writer.finish();
    return result;
}

}  // namespace courier::bundle
