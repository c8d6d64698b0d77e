// Serves the files of a folder over HTTPS on loopback for a client on another
// platform (the Windows build under Wine): https_file_server DIR [--piece N]
// Generates a CA and a server certificate (DNS:localhost, IP:127.0.0.1) into
// DIR/certs and copies the CA to DIR/ca.pem, then answers GET /P with the bytes of
// DIR/www/P (everything else: 404), and GET /eof/P with the same bytes without a
// Content-Length: that body ends where the server closes the TLS stream. The files are read once, at start. --piece N
// sends each body in writes of N bytes, so that TLS records end at odd places.
// DIR/port.txt, written last under a temporary name first, holds the port: its
// presence means the server listens. Serves until SIGTERM or SIGINT.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "https_test_server.h"
#include "stop_signals.h"
#include "test_certs.h"

namespace fs = std::filesystem;
using namespace courier::test;

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--piece")) {
        std::cerr << "usage: https_file_server DIR [--piece N]\n";
        return 2;
    }
    const StopSignals stop;  // before any thread starts

    const fs::path dir = fs::absolute(argv[1]);
    const std::size_t piece = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 0;
    try {
        const TestCerts certs = make_test_certs(dir / "certs");
        fs::copy_file(certs.ca_cert, dir / "ca.pem", fs::copy_options::overwrite_existing);
        HttpsTestServer server(certs.server_cert, certs.server_key);
        const fs::path www = dir / "www";
        int files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(www)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            HttpsReply reply;
            reply.body.assign(std::istreambuf_iterator<char>(in), {});
            if (in.bad()) throw std::runtime_error("cannot read " + entry.path().string());
            reply.write_piece = piece;
            const std::string path = entry.path().lexically_relative(www).generic_string();
            server.set_reply("/" + path, reply);
            reply.close_delimited = true;
            server.set_reply("/eof/" + path, std::move(reply));
            ++files;
        }
        {
            std::ofstream out(dir / "port.txt.new", std::ios::binary);
            out << server.port() << "\n";
        }
        fs::rename(dir / "port.txt.new", dir / "port.txt");
        std::cout << "https_file_server: " << files << " files on " << server.url("/") << std::endl;

        stop.wait();
        for (const auto& target : server.requests()) std::cout << "GET " << target << "\n";
    } catch (const std::exception& e) {
        std::cerr << "https_file_server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
