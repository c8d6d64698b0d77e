// Runs under Wine from scripts/windows/50-update.sh: one installer download through
// the product's own Updater, TLS context and configuration, so that the stage can
// compare the file with what the server holds (the full update attempt deletes an
// unsigned download before anyone could look at it).
// Placed beside sqlcourier.exe, it reads the agent's config.ini and CA bundle.
// Usage: update_download.exe VERSION   prints the downloaded file's path; exit 0 when
// a file was downloaded, 1 otherwise.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "platform/tls.h"
#include "service/config.h"
#include "service/update_check.h"

using namespace courier;
namespace asio = boost::asio;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: update_download.exe VERSION\n";
        return 2;
    }
    try {
        const Config config;
        auto context =
            std::make_shared<tls::Context>(config.get_ca_bundle_path(), config.get_verify_peer());
        Updater updater(context, config, "monitor");
        const std::string version = argv[1];
        asio::io_context loop;
        auto downloading = updater._download_installer(updater._get_download_url(version), version);
        auto result = asio::co_spawn(loop, std::move(downloading), asio::use_future);
        loop.run();
        const std::optional<std::string> path = result.get();
        if (!path) {
            std::cout << "nothing downloaded" << std::endl;
            return 1;
        }
        std::cout << "downloaded " << *path << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << "failed: " << e.what() << std::endl;
        return 1;
    }
}
