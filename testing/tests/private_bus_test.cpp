/*
 * Starts a private bus, checks that its address has the form "unix:path=…", and connects a Unix
 * stream socket to that path to show that something accepts connections there.
 */
#include "orvel_testing/private_bus.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace orvel_testing {
namespace {

TEST(PrivateBus, PrintsAnAddressThatAcceptsConnections) {
    std::string error;
    auto bus = PrivateBus::start(error);
    ASSERT_TRUE(bus) << error;
    const std::string prefix = "unix:path=";
    // An `rfind` at position 0 only matches the prefix at the start of the address.
    ASSERT_EQ(bus->address().rfind(prefix, 0), 0u) << bus->address();
    std::string path = bus->address().substr(prefix.size());
    // Cuts the path at the first comma so any options after it are dropped:
    // "unix:path=/tmp/b,guid=x" gives "/tmp/b".
    path = path.substr(0, path.find(','));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the buffer, so the zero left there by `addr{}` ends the
    // path.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(fd);
}

}  // namespace
}  // namespace orvel_testing
