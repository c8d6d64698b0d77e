// Linux: the listening socket's inode from /proc/net/tcp, then the process whose
// /proc/PID/fd holds "socket:[INODE]".
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/port_owner.h"

namespace courier::platform {

namespace {

// The state column is compared as the text the kernel prints, two hex digits, so it needs no
// parsing.
constexpr const char* TCP_LISTEN = "0A";

// Inodes of the sockets that listen on the port.
std::set<std::string> listening_inodes(std::uint16_t port) {
    // A set, because several sockets can listen on one port, for instance on different local
    // addresses.
    std::set<std::string> inodes;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retransmit, uid, timeout, inode;
        if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmit >> uid >>
              timeout >> inode))
            continue;
        if (state != TCP_LISTEN) continue;
        // The address reads like 0100007F:1F90, with the port in hex after the colon: 1F90 is
        // 8080. A field with anything after the hex digits is skipped.
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        char* end = nullptr;
        const unsigned long local_port = std::strtoul(local.c_str() + colon + 1, &end, 16);
        if (*end != '\0' || local_port != port) continue;
        // Inode 0 stands for no socket, so no descriptor link could match it.
        if (inode != "0") inodes.insert(inode);
    }
    return inodes;
}

// Closes the directory stream on every way out, including the return from inside the two nested
// loops. A failed open leaves a null pointer, which callers must test through get() before
// reading. Copies are forbidden because two owners would close the same stream twice.
class Dir {
  public:
    explicit Dir(const std::string& path) : dir_(::opendir(path.c_str())) {}
    ~Dir() {
        if (dir_) ::closedir(dir_);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

// Picks process ids in /proc and descriptor numbers in a fd folder, and so drops "." and ".." as
// well. Empty text does not count as a number.
bool all_digits(const char* text) {
    if (*text == '\0') return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

}  // namespace

// The first process found with a matching descriptor is returned, even if others share the socket.
// The catch-all keeps the noexcept promise: a failed allocation gives nullopt instead of ending
// the program.
std::optional<std::int64_t> listening_port_owner(std::uint16_t port) noexcept {
    try {
        const auto inodes = listening_inodes(port);
        if (inodes.empty()) return std::nullopt;
        Dir proc("/proc");
        if (!proc.get()) return std::nullopt;
        while (dirent* entry = ::readdir(proc.get())) {
            if (!all_digits(entry->d_name)) continue;
            const std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
            Dir fds(fd_dir);
            if (!fds.get()) continue;  // gone, or another account's
            while (dirent* fd = ::readdir(fds.get())) {
                if (!all_digits(fd->d_name)) continue;
                char target[64];
                const std::string link = fd_dir + "/" + fd->d_name;
                // readlink writes no terminating null, so the text is built from the returned
                // length.
                const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
                if (n <= 0) continue;
                const std::string text(target, static_cast<std::size_t>(n));
                if (text.rfind("socket:[", 0) != 0 || text.back() != ']') continue;
                // Cuts out the inode: "socket:[12345]" has 14 characters, so 14 - 9 = 5 are taken
                // from position 8.
                if (inodes.count(text.substr(8, text.size() - 9)))
                    return std::strtoll(entry->d_name, nullptr, 10);
            }
        }
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace courier::platform
