// Test helper: one line of the mailbox at work on the shared files, through the DOS stand-in.
//
//   mailbox_line calls DIR N          N calls: info.dat's call counter raised by one each time
//   mailbox_line uploads DIR N PREFIX N uploads: a file PREFIXk.UP placed in DIR and its entry
//                                     appended to DIR's files.dat, the count raised, as the
//                                     mailbox appends (compatibility mode) under the update lock
//   mailbox_line hold PATH MS         holds PATH (read/write, deny all) for MS milliseconds;
//                                     prints "held" once it has it
//
// For info.dat and a held file the line opens read/write and denies all others, and waits while
// another opener holds the file; every update is one open, read, write and close.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/files.hpp"
#include "formats/info.hpp"
#include "platform/dos/dos.hpp"

namespace {

constexpr std::uint8_t update_mode = dos::access_read_write | dos::share_deny_all;

dos::handle open_waiting(const std::string& path) {
    dos::handle h = 0;
    dos::status s = dos::open(path, update_mode, h);
    for (unsigned attempt = 0; s.held; ++attempt) {
        dos::pause_before_retry(attempt);
        s = dos::open(path, update_mode, h);
    }
    if (!s.good()) {
        std::fprintf(stderr, "mailbox_line: %s: DOS error %d\n", path.c_str(), s.error);
        std::exit(1);
    }
    return h;
}

void must(dos::status s, const char* what) {
    if (!s.good()) {
        std::fprintf(stderr, "mailbox_line: %s: DOS error %d\n", what, s.error);
        std::exit(1);
    }
}

void nap(long microseconds) {
    struct timespec ts = {0, microseconds * 1000};
    ::nanosleep(&ts, nullptr);
}

int calls(const std::string& dir, int n) {
    for (int i = 0; i < n; ++i) {
        dos::handle h = open_waiting(dir + "/info.dat");
        formats::info_typ info;
        std::size_t done = 0;
        std::int64_t pos = 0;
        must(dos::read(h, &info, sizeof info, done), "read info.dat");
        if (done != sizeof info) return 1;
        info.anrufe = info.anrufe.get() + 1;
        must(dos::seek(h, 0, dos::from_start, pos), "seek info.dat");
        must(dos::write(h, &info, sizeof info, done), "write info.dat");
        dos::close(h);
        nap(500);
    }
    return 0;
}

int uploads(const std::string& dir, int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i) {
        const std::string name = prefix + std::to_string(i) + ".UP";
        dos::handle f = 0;
        must(dos::create(dir + "/" + name, 0, f), "create upload");
        std::size_t done = 0;
        const std::string bytes = "upload " + name;
        must(dos::write(f, bytes.data(), bytes.size(), done), "write upload");
        dos::close(f);

        // The mailbox appends with a plain open in compatibility mode; as a native program that
        // follows the published protocol, the line also takes the update byte while it appends.
        const std::string cat = dir + "/files.dat";
        dos::handle h = 0;
        must(dos::open(cat, dos::access_read_write | dos::share_compat, h), "open files.dat");
        dos::run_lock lock;
        must(dos::lock_for_update(cat, lock), "lock files.dat");
        formats::le16 count{};
        std::int64_t end = 0, pos = 0;
        must(dos::read(h, &count, sizeof count, done), "read files.dat");
        formats::datei_typ e;
        std::memset(&e, 0, sizeof e);
        e.name = name;
        e.file_size = static_cast<std::int32_t>(bytes.size());
        e.komment = "vom Modem";
        must(dos::seek(h, 0, dos::from_end, end), "seek files.dat");
        must(dos::write(h, &e, sizeof e, done), "append entry");
        count = static_cast<std::uint16_t>(count.get() + 1);
        must(dos::seek(h, 0, dos::from_start, pos), "seek files.dat");
        must(dos::write(h, &count, sizeof count, done), "raise count");
        dos::release_lock(lock);
        dos::close(h);
        nap(2000);
    }
    return 0;
}

int hold(const std::string& path, long ms) {
    dos::handle h = open_waiting(path);
    std::printf("held\n");
    std::fflush(stdout);
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    ::nanosleep(&ts, nullptr);
    dos::close(h);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "calls") == 0) return calls(argv[2], std::atoi(argv[3]));
    if (argc >= 5 && std::strcmp(argv[1], "uploads") == 0) return uploads(argv[2], std::atoi(argv[3]), argv[4]);
    if (argc >= 4 && std::strcmp(argv[1], "hold") == 0) return hold(argv[2], std::atol(argv[3]));
    std::fprintf(stderr, "usage: mailbox_line calls DIR N | uploads DIR N PREFIX | hold PATH MS\n");
    return 2;
}
