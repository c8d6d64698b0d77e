// Deflate through zlib (raw deflate, no header or checksum: the bytes never leave the
// process, and the length is kept beside them). Builds on any platform with zlib, so
// the benchmarks can compare it with the POSIX choice on the same machine.
#include "platform/compression.h"

#include <zlib.h>

#include <limits>

namespace courier::platform {

namespace {

constexpr int LEVEL = 1;  // fastest regular level, as on POSIX
constexpr std::size_t MAX_KEPT_SCRATCH = 256 * 1024;
constexpr int RAW_DEFLATE_BITS = -15;

// One deflate stream per thread, reset between texts: setting one up allocates and
// clears its tables, which costs more than compressing a reply.
struct Deflater {
    z_stream stream{};
    bool ready = false;
    std::string scratch;
    Deflater() {
        ready = deflateInit2(&stream, LEVEL, Z_DEFLATED, RAW_DEFLATE_BITS, 8,
                             Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (ready) deflateEnd(&stream);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

struct Inflater {
    z_stream stream{};
    bool ready = false;
    Inflater() { ready = inflateInit2(&stream, RAW_DEFLATE_BITS) == Z_OK; }
    ~Inflater() {
        if (ready) inflateEnd(&stream);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

constexpr std::size_t MAX_CHUNK = std::numeric_limits<uInt>::max();

}  // namespace

std::string_view compression_name() { return "zlib"; }

bool compress(std::string_view text, std::string& out) {
    thread_local Deflater d;
    if (!d.ready || text.size() > MAX_CHUNK) return false;
    if (deflateReset(&d.stream) != Z_OK) return false;
    // Room for exactly text.size() - 1 bytes: anything longer is not worth keeping, and
    // deflate then stops with Z_OK instead of Z_STREAM_END.
    if (text.empty()) return false;
    d.scratch.resize(text.size() - 1);
    d.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    d.stream.avail_in = static_cast<uInt>(text.size());
    d.stream.next_out = reinterpret_cast<Bytef*>(d.scratch.data());
    d.stream.avail_out = static_cast<uInt>(d.scratch.size());
    const int rc = deflate(&d.stream, Z_FINISH);
    const bool useful = rc == Z_STREAM_END;
    if (useful) out.assign(d.scratch.data(), d.scratch.size() - d.stream.avail_out);
    if (d.scratch.capacity() > MAX_KEPT_SCRATCH) d.scratch = std::string();
    return useful;
}

bool decompress(std::string_view packed, std::string& text, std::string& error) {
    if (packed.size() > MAX_CHUNK || text.size() > MAX_CHUNK) {
        error = "too large";
        return false;
    }
    Inflater i;
    if (!i.ready) {
        error = "out of memory";
        return false;
    }
    i.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    i.stream.avail_in = static_cast<uInt>(packed.size());
    i.stream.next_out = reinterpret_cast<Bytef*>(text.data());
    i.stream.avail_out = static_cast<uInt>(text.size());
    const int rc = inflate(&i.stream, Z_FINISH);
    if (rc != Z_STREAM_END) {
        error = i.stream.msg ? i.stream.msg : (rc == Z_BUF_ERROR ? "wrong length" : "damaged");
        return false;
    }
    if (i.stream.avail_out != 0 || i.stream.avail_in != 0) {
        error = "wrong length";
        return false;
    }
    return true;
}

}  // namespace courier::platform
