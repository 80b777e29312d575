// The floor for hdrtab: the same index and info.dat, written with nothing but the system calls
// the sharing protocol needs, as the benchmark's baseline.
//   minimal_hdrtab DIR
// Per message: one open of info.dat, its three lock calls (two runs of own bytes, one probe),
// one pread, one pwrite, one close. mails.msg is read whole, the index written in large blocks,
// each progress line written as it ends (as the suite's console does).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Reads mails.msg whole, parses each message's header and turns it into a 185-byte index record.
// For every message info.dat is opened, its counter taken and advanced, and the file closed again,
// while mails.msg and mails.idx stay held to the end. Finished records gather in a buffer that is
// written in large blocks. Sharing rests on locks at this offset plus a small number, far beyond
// the data of a real file.
constexpr std::int64_t base = 0x7FFFFFFF00000000LL;

// The set command fails at once instead of waiting, and the query succeeds only if no other opener
// holds a conflicting lock. The structure must start zeroed, since these commands demand a process
// id of 0.
bool lock(int fd, short type, int cmd, int first, int count) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = base + first;
    l.l_len = count;
    return ::fcntl(fd, cmd, &l) == 0 && (cmd != F_OFD_GETLK || l.l_type == F_UNLCK);
}

// Read/write, deny all: own bytes 1-4 and 6, then no other opener's bytes 1-5.
int open_deny_all(const std::string& path, int extra) {
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | extra, 0666);
        if (fd < 0) return -1;
        // Own bytes are locked before the others are probed: of two openers arriving together, at
        // least one then sees the other. Probing first could let both through. Closing the
        // descriptor on failure drops its locks, so the other side can get on.
        if (lock(fd, F_RDLCK, F_OFD_SETLK, 1, 4) && lock(fd, F_RDLCK, F_OFD_SETLK, 6, 1) &&
            lock(fd, F_WRLCK, F_OFD_GETLK, 1, 5))
            return fd;
        ::close(fd);
        ::usleep(1000);
    }
}

// Accepts leading blanks, a sign and a $ for hexadecimal; everything after that must be digits. On
// failure v is left at 0.
bool number(std::string_view s, std::int32_t& v) {
    v = 0;
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    bool hex = i < s.size() && s[i] == '$';
    if (hex) ++i;
    if (i == s.size()) return false;
    std::uint64_t n = 0;
    for (; i < s.size(); ++i) {
        unsigned c = static_cast<unsigned char>(s[i]), d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        n = n * (hex ? 16 : 10) + d;
        // Checking after every digit keeps n far from overflowing 64 bits. The decimal limit is
        // one above the largest positive value, so that -2147483648 still passes; the same number
        // without a sign is refused below.
        if (n > (hex ? 0xFFFFFFFFull : 0x80000000ull)) return false;
    }
    if (hex) {
        // Hexadecimal uses all 32 bits and wraps into the sign: $FFFFFFFF gives -1.
        auto u = static_cast<std::uint32_t>(n);
        v = static_cast<std::int32_t>(neg ? 0u - u : u);
        return true;
    }
    if (!neg && n > 0x7FFFFFFFull) return false;
    v = neg ? static_cast<std::int32_t>(-static_cast<std::int64_t>(n)) : static_cast<std::int32_t>(n);
    return true;
}

std::int32_t num0(std::string_view s, std::size_t from, std::size_t count) {
    std::int32_t v = 0;
    // A start past the end would make substr throw; a date cut short gives 0 for its missing parts
    // instead.
    if (from >= s.size()) return 0;
    return number(s.substr(from, count), v) ? v : 0;
}

void put16(std::uint8_t* p, unsigned v) {
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}
// A length byte, then the text cut to n, so a field takes n + 1 bytes: the one at 16 with a limit
// of 40 ends at 56, and the next starts at 57.
void putstr(std::uint8_t* p, std::string_view s, std::size_t n) {
    n = std::min(n, s.size());
    p[0] = static_cast<std::uint8_t>(n);
    std::memcpy(p + 1, s.data(), n);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string dir = argv[1];
    if (dir.back() != '/') dir += '/';
    std::setvbuf(stdout, nullptr, _IOLBF, 4096);
    std::puts("Messagebase-Index Creat Utility");

    int msg = open_deny_all(dir + "mails.msg", 0);
    if (msg < 0) return 1;
    struct stat st;
    ::fstat(msg, &st);
    std::vector<char> data(static_cast<std::size_t>(st.st_size));
    // A read may deliver less than asked, so it repeats until all is there; a file that ends early
    // counts as a failure.
    for (std::size_t got = 0; got < data.size();) {
        ssize_t n = ::pread(msg, data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (n <= 0) return 1;
        got += static_cast<std::size_t>(n);
    }
    // The index is emptied only once the locks are held; truncating in the open itself would cut a
    // file another program still uses.
    int idx = open_deny_all(dir + "mails.idx", O_CREAT);
    if (idx < 0 || ::ftruncate(idx, 0) != 0) return 1;
    const std::string info_path = dir + "info.dat";

    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    if (const char* fixed = std::getenv("ORBIT_CLOCK"))
        std::sscanf(fixed, "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec),
            tm.tm_year -= 1900, tm.tm_mon -= 1;
    const int year = tm.tm_year + 1900, month = tm.tm_mon + 1;
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Days count from 1 January 1995 as day 1: 1 March 1997 is 365 + 366 + 31 + 28 + 1 = 791.
    std::int64_t day = 0;
    for (int y = 1995; y < year; ++y) day += 365 + (y % 4 == 0);
    for (int m = 1; m < month; ++m) day += days[m - 1] + (m == 2 && year % 4 == 0);
    day += tm.tm_mday + (month == 2 && year % 4 == 0);
    const std::int32_t second = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;

    std::puts("Bearbeite Nachrichten...");
    std::vector<std::uint8_t> out;
    out.reserve(1 << 16);
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    std::int64_t pos = 0;
    for (std::int32_t nr = 1; pos != size; ++nr) {
        std::printf("Bearbeite Nr.: %d\n", nr);
        // Also catches the position one past the end that a body longer than the file leaves
        // behind. The progress line is already out by then.
        if (size - pos < 4) break;
        std::uint8_t rec[185] = {};
        const std::int64_t head = pos;
        std::string abs, emp, bet, file;
        std::int32_t len = 0, y = 0, mo = 0, d = 0, h = 0, mi = 0;
        bool bin = false;
        for (int lines = 0;;) {
            // One line: up to 255 characters kept, the CR before the LF dropped.
            std::string line;
            bool kept_cr = false, ended = false;
            while (pos < size) {
                char c = data[static_cast<std::size_t>(pos++)];
                if (c == '\n') {
                    ended = true;
                    break;
                }
                // Reset for every character, so only a stored CR right before the LF is dropped. A
                // CR beyond the 255 kept must not cost the line its last character.
                kept_cr = false;
                if (line.size() < 255) {
                    line += c;
                    kept_cr = c == '\r';
                }
            }
            if (ended && kept_cr) line.pop_back();
            auto colon = line.find(':');
            if (colon != std::string::npos && colon + 1 != line.size()) {
                // One blank after the colon belongs to the format and further ones are removed:
                // "BET:   Text" has r = 5 and b = 2 and becomes "BET: Text".
                std::size_t r = colon + 1 + (line[colon + 1] == ' ');
                std::size_t b = 0;
                while (r + b + 1 < line.size() && line[r + b] == ' ') ++b;
                // A value made of blanks alone shrinks to a single blank rather than to nothing.
                if (r + b + 1 == line.size() && line.back() == ' ') line = line.substr(0, r) + " ";
                else line.erase(r, b);
            }
            static const char* kw[] = {"ABS:", "EMP:", "BET:", "EDA:", "LEN:", "TYP:", "FILE:"};
            for (int k = 0; k < 7; ++k) {
                std::size_t n = std::strlen(kw[k]);
                if (line.compare(0, n, kw[k]) != 0) continue;
                std::string_view v = std::string_view(line).substr(n);
                if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
                std::int32_t x = 0;
                switch (k) {
                case 0: abs = v; break;
                case 1: emp = v; break;
                case 2: bet = v; break;
                case 3:
                    y = num0(v, 0, 4);
                    mo = num0(v, 4, 2);
                    d = num0(v, 6, 2);
                    h = num0(v, 8, 2);
                    mi = num0(v, 10, 2);
                    break;
                // A negative or unreadable length counts as 0, so the position can never move
                // backwards.
                case 4: len = number(v, x) && x > 0 ? x : 0; break;
                // Any text after TYP: marks the message as binary, whatever it says.
                case 5: bin = !v.empty(); break;
                case 6: file = v; break;
                }
                break;
            }
            ++lines;
            // An empty line ends the header only from the third line on; earlier ones are passed
            // over.
            if ((line.empty() && lines > 2) || pos >= size) break;
        }
        rec[0] = bin ? 0 : 1;
        rec[2] = 1;
        rec[3] = emp == "/";
        put32(rec + 4, static_cast<std::uint32_t>(len));
        put32(rec + 8, static_cast<std::uint32_t>(head));
        // The position now stands behind the empty line, where the body begins.
        put32(rec + 12, static_cast<std::uint32_t>(pos));
        putstr(rec + 16, abs, 40);
        putstr(rec + 57, emp, 40);
        putstr(rec + 98, bet, 40);
        for (int i = 0; i < 8; ++i) rec[152 + i] = static_cast<std::uint8_t>(day >> (8 * i));
        put32(rec + 160, static_cast<std::uint32_t>(second));
        put16(rec + 164, static_cast<unsigned>(y));
        put16(rec + 166, static_cast<unsigned>(d));
        put16(rec + 168, static_cast<unsigned>(mo));
        put16(rec + 172, static_cast<unsigned>(h));
        put16(rec + 174, static_cast<unsigned>(mi));

        // The counter is read and written back under one hold of the file, so two programs cannot
        // take the same number. Closing it after each message lets others in between.
        int info = open_deny_all(info_path, 0);
        if (info < 0) return 1;
        std::uint8_t rec_info[139] = {};
        // A shorter info.dat is accepted: the missing bytes stay zero, and the write below brings
        // it to full size.
        if (::pread(info, rec_info, sizeof rec_info, 0) < 0) return 1;
        std::int32_t counter;
        std::memcpy(&counter, rec_info + 94, 4);
        put32(rec + 180, static_cast<std::uint32_t>(counter));
        if (bin) {
            putstr(rec + 139, file, 12);
        } else {
            // Counter 1000 gives the name 1000.1, since the extension is the remainder by 999.
            char name[32];
            int n = std::snprintf(name, sizeof name, "%d.%d", counter, counter % 999);
            putstr(rec + 139, std::string_view(name, static_cast<std::size_t>(n)), 12);
        }
        // Binary messages use up a number too, although they keep their own file name.
        put32(rec_info + 94, static_cast<std::uint32_t>(counter) + 1);
        if (::pwrite(info, rec_info, sizeof rec_info, 0) != static_cast<ssize_t>(sizeof rec_info)) return 1;
        ::close(info);

        out.insert(out.end(), rec, rec + sizeof rec);
        // Flushes while the next record would still fit the reserve: after 354 records, 65490 of
        // 65536 bytes, so the buffer never grows.
        if (out.size() >= (1 << 16) - sizeof rec) {
            if (::write(idx, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 1;
            out.clear();
        }
        // The body is skipped unread. A length past the end is capped at size + 1, not size, so
        // the loop goes round once more and stops at its own check.
        pos = std::min(pos + len, size + 1);
    }
    if (!out.empty() && ::write(idx, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 1;
    ::close(idx);
    ::close(msg);
    return 0;
}
