// Runs a command on a pseudo-terminal of 80x25 of its own and takes in all it shows, as a terminal would.
//   on_terminal COMMAND [ARG...]      exit code: the command's (128 + signal when it was killed)
// A question for the cursor position is answered at once (top left), as a terminal does, so a
// program that asks does not wait for an answer that never comes. What is shown is thrown away.
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: on_terminal COMMAND [ARG...]\n");
        return 2;
    }
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
        std::perror("forkpty");
        return 1;
    }
    if (pid == 0) {
        ::execvp(argv[1], argv + 1);
        std::perror(argv[1]);
        ::_exit(127);
    }
    static const std::string ask = "\x1b[6n";
    std::string tail;  // the last bytes seen, so a question split across two reads is found
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO: the command and everything it started have let go of the terminal
        tail.append(buf, static_cast<std::size_t>(n));
        for (std::size_t at = tail.find(ask); at != std::string::npos; at = tail.find(ask, at + ask.size()))
            write_all(master, "\x1b[1;1R", 6);
        if (tail.size() > ask.size()) tail.erase(0, tail.size() - (ask.size() - 1));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
