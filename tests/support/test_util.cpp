/*
 * Helpers that give a test its own port, folder, files and environment, and take back what they
 * changed when it ends. TempDir and ScopedEnv do their work in the constructor and undo it in the
 * destructor, so scope decides how long the change lasts. The file helpers work in binary mode, so
 * bytes pass unchanged.
 */
#include "test_util.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "secret_scan.h"

namespace courier::test {

// Binding to port 0 makes the system pick a port; the acceptor closes on return, which frees the
// number for the caller.
std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("courier-test-" + std::to_string(rd()) + std::to_string(rd()));
        // Returns false when the folder already exists, so a name in use leads to another try
        // instead of a shared folder.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // Last look at what the test left behind: logs must not show configured secrets.
    check_no_secrets_in_logs(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// With levels 2 and inner "0" the result is "[[0]]"; 0 levels give inner unchanged.
std::string nested_arrays(std::size_t levels, std::string_view inner) {
    std::string text(levels, '[');
    text += inner;
    text.append(levels, ']');
    return text;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // Copied before the variable changes, as setenv may invalidate the pointer. had_old_ tells a
    // variable set to "" from one that was unset.
    if (const char* old = std::getenv(name_.c_str())) {
        had_old_ = true;
        old_ = old;
    }
    if (value)
        ::setenv(name_.c_str(), value, 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_old_)
        ::setenv(name_.c_str(), old_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

}  // namespace courier::test
