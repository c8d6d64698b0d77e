// courier-devserver: a stand-in agent server for development, demos and
// end-to-end tests. See --help and docs/devserver.md.
#include <cstdio>
#include <exception>

#include "options.h"
#include "server.h"

int main(int argc, char** argv) {
    using namespace courier::devserver;
    ParseResult parsed = parse_options(argc, argv);
    if (parsed.exit_now) {
        std::fputs(parsed.message.c_str(), parsed.exit_status == 0 ? stdout : stderr);
        return parsed.exit_status;
    }
    try {
        return run_server(parsed.options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "courier-devserver: %s\n", e.what());
        return 1;
    }
}
