// A small program for the ending tests: registers steps that leave marks in a file, then ends
// the way its command line says.
//
//   ending_probe MARKS STEP...
//   register        an action in each of the three steps ("exit", "line", "terminal"), the
//                   terminal's with a signal-safe form too ("terminal-signal")
//   terminal_only   the terminal step alone
//   own_handler     a SIGTERM handler of the program's own ("own"), installed first
//   ignore_term     SIGTERM ignored from the start
//   stop_hooks      hooks for a stop ("stop") and a continue ("cont")
//   ready FILE      create FILE
//   wait            wait at a safe place for ever
//   busy MS         work MS milliseconds without a safe point
//   run_steps       the steps now, as a program's own halt
//   epipe           write into a pipe whose reader has gone ("epipe" when the program lives on)
//   exit N | throw | segv | abort
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ending/ending.hpp"

namespace {

int marks = -1;

// Only write(): the marks are made from signal handlers too.
void mark(const char* text) {
    ssize_t ignored = ::write(marks, text, std::strlen(text));
    (void)ignored;
}

void exit_step() { mark("exit\n"); }
void line_step() { mark("line\n"); }
void terminal_step() { mark("terminal\n"); }
void terminal_signal_step() { mark("terminal-signal\n"); }
void own_term(int) { mark("own\n"); }
void stop_hook() { mark("stop\n"); }
void cont_hook() { mark("cont\n"); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    marks = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::vector<std::string> a(argv + 2, argv + argc);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::string& c = a[i];
        if (c == "register") {
            // Registered out of order: the steps' order is theirs, not the registrations'.
            ending::at_end(ending::step::terminal, terminal_step, terminal_signal_step);
            ending::at_end(ending::step::line, line_step);
            ending::at_end(ending::step::exit_procedures, exit_step);
            ending::at_end(ending::step::exit_procedures, exit_step);  // once is enough
        } else if (c == "terminal_only") {
            ending::at_end(ending::step::terminal, terminal_step, terminal_signal_step);
        } else if (c == "own_handler") {
            struct sigaction act {};
            act.sa_handler = own_term;
            sigaction(SIGTERM, &act, nullptr);
        } else if (c == "ignore_term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (c == "stop_hooks") {
            ending::on_stop(stop_hook, cont_hook);
        } else if (c == "ready") {
            const std::string file = a[++i];
            std::ofstream(file + ".new") << "ready\n";
            std::rename((file + ".new").c_str(), file.c_str());
        } else if (c == "wait") {
            for (;;) {
                ending::safe_wait w;
                ::usleep(50000);
            }
        } else if (c == "busy") {
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(a[++i]));
            std::size_t n = 0;
            while (std::chrono::steady_clock::now() < end) n += std::string(100 + n % 50, 'x').size();
            if (n == 0) return 4;
        } else if (c == "run_steps") {
            ending::run_steps();
        } else if (c == "epipe") {
            int p[2];
            if (pipe(p) != 0) return 5;
            ::close(p[0]);
            if (::write(p[1], "x", 1) < 0 && errno == EPIPE) mark("epipe\n");
            ::close(p[1]);
        } else if (c == "exit") {
            std::exit(std::stoi(a[++i]));
        } else if (c == "throw") {
            throw std::runtime_error("nobody catches this");
        } else if (c == "segv") {
            ::raise(SIGSEGV);
        } else if (c == "abort") {
            std::abort();
        } else {
            std::fprintf(stderr, "ending_probe: unknown step %s\n", c.c_str());
            return 2;
        }
    }
    return 0;
}
