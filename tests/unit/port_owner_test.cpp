#include "platform/port_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace {

// Binds a loopback TCP socket on a free port; listens when asked.
int bound_socket(bool listening, std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    if (listening && ::listen(fd, 4) != 0) return -1;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

TEST(PortOwner, ListenerInThisProcess) {
    std::uint16_t port = 0;
    const int fd = bound_socket(true, port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(courier::platform::listening_port_owner(port), ::getpid());
    ::close(fd);
    // Closed: nothing listens there any more.
    EXPECT_EQ(courier::platform::listening_port_owner(port), std::nullopt);
}

TEST(PortOwner, BoundButNotListeningIsNoOwner) {
    std::uint16_t port = 0;
    const int fd = bound_socket(false, port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(courier::platform::listening_port_owner(port), std::nullopt);
    ::close(fd);
}

TEST(PortOwner, ListenerInAnotherProcess) {
    std::uint16_t port = 0;
    const int fd = bound_socket(true, port);
    ASSERT_GE(fd, 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the child of a threaded process. It keeps the
        // listening socket; the parent gives its copy up.
        ::close(ready[0]);
        [[maybe_unused]] auto written = ::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(fd);
    EXPECT_EQ(courier::platform::listening_port_owner(port), child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
