// The board tests' kernel stand-in, resident on a mailbox while the test runs, and the means to reach its board.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "formats/board.hpp"
#include "platform/memory/memory.hpp"
#include "tests/support/child.hpp"
#include "tests/support/test_support.hpp"

namespace board_testing {

// Waits until `ready` holds, polling; false when `limit` ran out first.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// What a program on a line reported on its standard output, one "name=value" a line.
inline std::map<std::string, std::string> report_of(const std::string& out) {
    std::map<std::string, std::string> r;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t nl = out.find('\n', at), eq = out.find('=', at);
        if (nl == std::string::npos) nl = out.size();
        if (eq < nl) r[out.substr(at, eq - at)] = out.substr(eq + 1, nl - eq - 1);
        at = nl + 1;
    }
    return r;
}

// The board of the running kernel, attached in this process as any program on the box would.
inline formats::older::message_typ* attach_board(const std::filesystem::path& mailbox) {
    auto p = memory::parse_publication(test_support::read_text(mailbox / "mail" / "system.krl"));
    if (memory::attach(p.mapping_path) != memory::result::ok) return nullptr;
    return memory::resolve_as<formats::older::message_typ>(p.where);
}

// Stops a program with the signal and waits for its end; the exit code, or 128 + signal. One that
// has ended already just answers how.
inline int stop(test_support::child& program, int sig = SIGTERM) {
    program.kill(sig);
    return program.finish();
}

// The kernel stand-in resident on a mailbox directory, until the object goes.
class resident_kernel {
public:
    explicit resident_kernel(const std::filesystem::path& mailbox, std::vector<std::string> extra = {})
        : mailbox_(mailbox), errors_(mailbox / ("kernel-" + std::to_string(counter()) + ".err")),
          process_(test_support::kernel_program, with(mailbox, extra), {}, {}, "/dev/null", errors_) {
        // It says so once system.krl holds the board's address; an old system.krl may be there before.
        if (!process_.read_until("resident") || !process_.running())
            throw std::runtime_error("the kernel did not publish its board: " + test_support::read_text(errors_));
    }
    ~resident_kernel() { stop(SIGTERM); }
    // Ends the kernel with the signal; how it ended.
    int stop(int sig = SIGTERM) { return board_testing::stop(process_, sig); }
    // Runs a subcommand of the kernel on this mailbox.
    test_support::run_result command(const std::vector<std::string>& args) const {
        return test_support::run_program(test_support::kernel_program, with(mailbox_, args));
    }

private:
    static int counter() {
        static int n = 0;
        return n++;
    }
    static std::vector<std::string> with(const std::filesystem::path& mailbox, const std::vector<std::string>& rest) {
        std::vector<std::string> a{mailbox.string()};
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    }
    std::filesystem::path mailbox_;
    std::filesystem::path errors_;
    test_support::child process_;
};

}  // namespace board_testing
