// The kernel's resident run: memory, board placement, system.krl, and the way out on a signal.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <new>

#include "formats/board.hpp"
#include "formats/cp437.hpp"
#include "kernel/kernel.hpp"
#include "platform/dos/dos.hpp"

namespace kernel {

namespace {

std::string mail_dir_dos(const std::string& mailbox_dir) {
    std::string dir = cp437::from_utf8(mailbox_dir);
    if (dir.empty() || !dos::is_separator(dir.back())) dir += '\\';
    return dir + "mail\\";
}

}  // namespace

std::string krl_dos_path(const std::string& mailbox_dir) { return mail_dir_dos(mailbox_dir) + "system.krl"; }

std::string memory_host_path(const std::string& mailbox_dir) {
    dos::resolved mail = dos::host_path(mail_dir_dos(mailbox_dir));
    return (std::filesystem::absolute(mail.host) / "kernel.mem").lexically_normal().string();
}

bool write_publication(const std::string& dos_path, const std::vector<std::uint8_t>& bytes) {
    dos::handle h = 0;
    if (!dos::retry_while_held([&] { return dos::create(dos_path, 0, h); }).good()) return false;
    std::size_t done = 0;
    bool good = dos::write(h, bytes.data(), bytes.size(), done).good() && done == bytes.size();
    return dos::close(h).good() && good;
}

std::optional<std::string> read_publication(const std::string& dos_path) {
    dos::handle h = 0;
    if (!dos::retry_while_held([&] { return dos::open(dos_path, dos::access_read | dos::share_deny_write, h); }).good())
        return std::nullopt;
    std::string bytes(4 + 4096, '\0');
    std::size_t done = 0;
    bool good = dos::read(h, bytes.data(), bytes.size(), done).good();
    dos::close(h);
    if (!good) return std::nullopt;
    bytes.resize(done);
    return bytes;
}

int stay_resident(const std::string& mailbox_dir, memory::far_pointer at) {
    std::string krl = krl_dos_path(mailbox_dir);
    std::string mem = memory_host_path(mailbox_dir);

    // A second kernel on the same mailbox would take the board away from the programs attached
    // to the first.
    if (auto old = read_publication(krl)) {
        memory::published p = memory::parse_publication(*old);
        if (!p.where.nil() && memory::attach(p.mapping_path) == memory::result::ok) {
            memory::release();
            std::fprintf(stderr, "Ein Kernel ist für %s schon resident.\n", mailbox_dir.c_str());
            return 1;
        }
    }

    std::error_code ec;
    // The mail directory is the kernel's to make, the mailbox directory is not: a mistyped one
    // must not grow a tree of its own.
    if (!std::filesystem::is_directory(mailbox_dir, ec)) {
        std::fprintf(stderr, "Das Verzeichnis %s gibt es nicht.\n", mailbox_dir.c_str());
        return 1;
    }
    std::filesystem::create_directory(std::filesystem::path(mem).parent_path(), ec);
    if (memory::create(mem) != memory::result::ok) {
        std::fprintf(stderr, "Speicher %s kann nicht angelegt werden.\n", mem.c_str());
        return 1;
    }
    auto* board = memory::resolve_as<formats::older::message_typ>(at);
    if (!board) {
        std::fprintf(stderr, "Das Board passt nicht an %04X:%04X.\n", unsigned{at.segment}, unsigned{at.offset});
        memory::release();
        return 1;
    }
    new (board) formats::older::message_typ{};
    for (int n = 1; n <= formats::older::slots; ++n) board->inside[n - 1].real_line = static_cast<std::uint8_t>(n);

    // The signals are taken synchronously, so the way out runs as ordinary code.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);  // the sysop's terminal closed
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    if (!write_publication(krl, memory::publication(at, mem))) {
        std::fprintf(stderr, "%s kann nicht geschrieben werden.\n", cp437::to_utf8_text(krl).c_str());
        memory::release();
        std::filesystem::remove(mem, ec);
        return 1;
    }
    std::printf("Kernel resident, Board bei %04X:%04X (Ende mit Strg-C)\n", unsigned{at.segment}, unsigned{at.offset});
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);

    // Nil in the address tells every later attacher that the kernel is gone.
    bool good = write_publication(krl, std::vector<std::uint8_t>(4, 0));
    memory::release();
    std::filesystem::remove(mem, ec);
    std::printf("Kernel beendet.\n");
    if (!good) {
        std::fprintf(stderr, "%s kann nicht zurückgesetzt werden.\n", cp437::to_utf8_text(krl).c_str());
        return 1;
    }
    return 0;
}

}  // namespace kernel
