// The in-process FOSSIL line: a socket pair behind the driver's `fd` backend.
#include "tests/fossil/line_pair.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "platform/fossil/fossil_driver.hpp"

namespace fossil_test {

namespace {

std::string variable(int com) { return "ORBIT_COM" + std::to_string(com); }

unsigned long inode_of(int fd) {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

}  // namespace

line_pair::line_pair(int com, std::string_view words) : com_(com) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    door_ = sv[0];
    caller_ = sv[1];
    door_inode_ = inode_of(door_);
    // Room for a screenful of output many times over between two looks.
    int big = 1 << 20;
    setsockopt(door_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(caller_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(door_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(caller_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    fcntl(caller_, F_SETFL, fcntl(caller_, F_GETFL) | O_NONBLOCK);
    const std::string name = variable(com);
    if (const char* old = std::getenv(name.c_str())) {
        had_setting_ = true;
        old_setting_ = old;
    }
    std::string setting = "fd ";
    setting += std::to_string(door_);
    if (!words.empty()) setting.append(" ").append(words);
    setenv(name.c_str(), setting.c_str(), 1);
}

line_pair::~line_pair() {
    fossil_driver::regs r{};
    r.set_ah(0x05);
    r.dx = static_cast<std::uint16_t>(com_ - 1);
    fossil_driver::int14(r);
    // A door that hung up has closed its end already; the number may belong to another by now.
    if (door_ >= 0 && inode_of(door_) == door_inode_) ::close(door_);
    if (caller_ >= 0) ::close(caller_);
    const std::string name = variable(com_);
    if (had_setting_) setenv(name.c_str(), old_setting_.c_str(), 1);
    else unsetenv(name.c_str());
}

void line_pair::type(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = ::send(caller_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (w > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(w));
        } else if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            struct pollfd pf = {caller_, POLLOUT, 0};
            ::poll(&pf, 1, 1000);
        } else {
            throw std::runtime_error("line_pair: the door's end is gone");
        }
    }
}

std::string line_pair::sent() {
    // What the driver still holds in its transmit ring would reach the pair within a millisecond;
    // the door's writes count as sent when its calls return.
    fossil_driver::flush(com_ - 1);
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(caller_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return got;
    }
}

void line_pair::hang_up() { ::shutdown(caller_, SHUT_WR); }

bool line_pair::door_hung_up() const {
    struct pollfd pf = {caller_, POLLRDHUP, 0};
    return ::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLRDHUP | POLLHUP));
}

}  // namespace fossil_test
