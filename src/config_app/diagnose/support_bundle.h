// The support bundle: one tar.gz archive of what support needs to look at an
// installation (the diagnosis, the configuration without its secrets, the tails of
// the logs, the install logs, the version files and the programs' status records),
// with nothing secret in it.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config_app/diagnose/diagnose.h"

namespace courier::bundle {

class BundleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How much of the end of each log goes in.
inline constexpr std::size_t LOG_TAIL_BYTES = 5 * 1024 * 1024;
// Secrets shorter than this are not searched for: one to three characters turn up
// in any text by chance, and removing them would ruin the logs.
inline constexpr std::size_t MIN_SECRET_LENGTH = 4;

// The values of the secret keys (password, db_password, status_key, and any other
// whose name holds "password" or "secret" or ends in "_key") in any section of an INI
// text, as written (each line too) and as the programs read them (continuation lines
// joined, percent signs undone, references filled in, the values they refer to, the
// DEFAULT section inherited). Lines that name a secret key count even where the reader
// takes them as part of another value, or refuses the text.
std::vector<std::string> secrets_of_config(std::string_view ini_text);
// The same, as the programs read the file at `path` (its encoding included); empty
// when they cannot read it.
std::vector<std::string> secrets_of_config_file(const std::string& path);

// Replaces every occurrence of each secret in `text` by asterisks: as written, as a
// JSON string escapes it (both the programs' ASCII-only form and plain UTF-8 with
// escaped quotes and backslashes) and with "%" doubled. All forms of all secrets are
// searched for at once, in one pass: a stretch that occurrences cover, overlapping or
// one inside another, becomes one run of asterisks.
std::string scrub(std::string text, const std::vector<std::string>& secrets);

// config.ini for support: secret values replaced by asterisks and the text of every
// comment line removed (a comment may hold an old password). Which line holds which
// value is what the configuration reader itself finds (an indented key line, a
// continuation line); a line that names a secret key is masked wherever it stands. A
// text the reader refuses keeps its section headers only, every value masked.
std::string redact_config(std::string_view ini_text);

// The last `limit` bytes of a file, starting at a line boundary when cut; empty when
// the file cannot be read.
std::string file_tail(const std::string& path, std::size_t limit);

// A ustar archive of regular files, compressed with gzip.
class TarGzWriter {
public:
    // Creates `path` new: a file, link or anything else already there is refused,
    // never replaced or written through. Throws BundleError.
    explicit TarGzWriter(const std::string& path);
    ~TarGzWriter();
    TarGzWriter(const TarGzWriter&) = delete;
    TarGzWriter& operator=(const TarGzWriter&) = delete;

    // name: a relative path with '/' separators, at most 99 bytes.
    void add(std::string_view name, std::string_view content);
    // Writes the end of the archive and closes the file.
    void finish();

private:
    struct Impl;
    Impl* impl_;
};

struct Options {
    diagnose::Options diagnose;
    // Where the archive goes; empty: courier-support-YYYYMMDD-HHMMSS.tar.gz in the
    // current folder.
    std::string output;
};

struct Result {
    std::string path;
    std::vector<std::string> entries;
    diagnose::Report report;
};

// Runs the diagnosis and writes the archive. Throws BundleError when the archive
// cannot be written.
Result write_bundle(const Options& options);

}  // namespace courier::bundle
