/*
 * Runs squid for one test by composing shell commands for the helper script. The constructor picks
 * a port, writes the files squid needs into the folder and calls the script's start; the
 * destructor calls its stop with the same folder. Tests then read the access log from that folder
 * to see what went through the proxy.
 */
#include "squid_proxy.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_util.h"

namespace courier::test {

namespace {

// A single quote closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string script() { return std::string(COURIER_SOURCE_DIR) + "/scripts/squid-proxy.sh"; }

}  // namespace

bool SquidProxy::installed() {
    return std::filesystem::exists("/usr/sbin/squid") &&
           std::filesystem::exists("/usr/lib/squid/basic_ncsa_auth") &&
           std::filesystem::exists("/usr/bin/htpasswd");
}

SquidProxy::SquidProxy(const std::filesystem::path& dir, Options options) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    {
        // Port 0 lets the system choose a free port. The acceptor must close at the end of this
        // block, or squid could not bind the same port.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port_ = a.local_endpoint().port();
    }
    std::string hosts;
    for (const auto& name : options.loopback_names) hosts += "127.0.0.1 " + name + "\n";
    write_file(dir_ / "hosts", hosts);
    std::string ports;
    // Ports 443 and 8443 become the single argument "443,8443".
    for (const auto p : options.allowed_ports) ports += (ports.empty() ? "" : ",") + std::to_string(p);
    std::string command = script() + " start " + shell_quoted(dir_.string()) + " " +
                          std::to_string(port_) + " " + ports;
    // The password file must exist before the start command names it; without a login that last
    // argument is left out.
    if (options.login) {
        const auto passwords = dir_ / "passwords";
        const std::string make = "htpasswd -b -c -B " + shell_quoted(passwords.string()) + " " +
                                 shell_quoted(options.login->first) + " " +
                                 shell_quoted(options.login->second) + " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) throw std::runtime_error("htpasswd failed");
        command += " " + shell_quoted(passwords.string());
    }
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("squid did not start in " + dir_.string());
    }
}

SquidProxy::~SquidProxy() {
    const std::string command = script() + " stop " + shell_quoted(dir_.string());
    if (std::system(command.c_str()) != 0) {
        // Nothing more to do: the folder goes with the test.
    }
}

// Opens the file anew on each call, so later entries show up; a log that does not exist yet reads
// as empty.
std::string SquidProxy::access_log() const {
    std::ifstream in(dir_ / "access.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> SquidProxy::access_lines(const std::string& text) const {
    std::vector<std::string> out;
    std::istringstream in(access_log());
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
}

}  // namespace courier::test
