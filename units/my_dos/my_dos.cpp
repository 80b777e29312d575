// The shared file layer: opens that wait for held files, the handle registry, block and line I/O.
#include "units/my_dos/my_dos.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos/dos.hpp"

namespace my_dos {

namespace {

constexpr std::size_t read_ahead = 64 * 1024;

bool combined() { return active != version::nodebridge; }

std::string_view path_of(const file_typ& f) { return f.name.view(); }

std::uint8_t open_mode(const file_typ& f) {
    return combined() ? f.file_modus : static_cast<std::uint8_t>(f.file_modus | f.file_share);
}

void drop_read_ahead(file_typ& f) {
    f.buf_at_ = f.buf_len_ = 0;
    f.buf_start_ = 0;
}

// The real file position is ahead of the logical one while bytes wait in the read-ahead; put
// it back where the caller stands before anything but a read.
bool settle(file_typ& f) {
    if (f.buf_len_ == 0) return true;
    std::int64_t logical = f.buf_start_ + static_cast<std::int64_t>(f.buf_at_), at = 0;
    drop_read_ahead(f);
    return dos::seek(static_cast<dos::handle>(f.handle), logical, dos::from_start, at).good();
}

void register_handle(std::uint16_t h) {
    ++offene;
    offene_handles[offene] = h;
    if (combined()) close_handles[offene] = true;
}

void run_time_error(int code) {
    std::fflush(stdout);
    std::fprintf(stderr, "Runtime error %03d\n", code);
    std::exit(code);
}

}  // namespace

void start_up(version v) {
    active = v;
    if (v == version::nodebridge) {
        m_r = 0x00;
        m_w = 0x01;
        m_both = 0x02;
        if (!test_share()) {
            std::fputs("Share mu\xc3\x9f installiert sein !\n", stdout);
            std::exit(100);
        }
    } else {
        m_r = 0x10;
        m_w = 0x11;
        m_both = 0x12;
        m_share = 0x42;
    }
    if (v == version::splitchat || v == version::nodebridge) {
        offene = 0;
        offene_handles.fill(0);
    }
}

void _assign(file_typ& f, std::string_view name, std::uint8_t modus) {
    io = 0;
    std::string z(name.substr(0, 254));
    z += '\0';
    f.name.assign(z);
    f.file_modus = modus;
    if (!combined()) f.file_share = s_nothing;
}

void _reset(file_typ& f) {
    for (unsigned attempt = 0;; ++attempt) {
        if (offene >= max_offen) {
            io = dos::too_many_open_files;
            return;
        }
        dos::handle h = 0;
        dos::status s = dos::open(path_of(f), open_mode(f), h);
        io = s.error;
        if (s.good()) {
            f.handle = static_cast<std::int16_t>(h);
            drop_read_ahead(f);
            register_handle(h);
            io = 0;
            return;
        }
        if (s.error == dos::invalid_access_code && combined()) run_time_error(12);
        // Only a file held by another opener is worth waiting for.
        if (!s.held) return;
        dos::pause_before_retry(attempt);
    }
}

void _rewrite(file_typ& f) {
    for (unsigned attempt = 0;; ++attempt) {
        if (offene >= max_offen) {
            io = dos::too_many_open_files;
            return;
        }
        dos::handle h = 0;
        dos::status s = dos::create(path_of(f), 0, h);
        io = s.error;
        if (s.good()) {
            f.handle = static_cast<std::int16_t>(h);
            register_handle(h);
            _close(f);
            // The file stays open in the record's own mode; a failure of that open stands.
            _reset(f);
            return;
        }
        if (!s.held) return;
        dos::pause_before_retry(attempt);
    }
}

void _close(file_typ& f) {
    io = 0;
    dos::status s = dos::close(static_cast<dos::handle>(f.handle));
    if (!s.good()) {
        io = s.error;
        return;
    }
    std::uint16_t closed = static_cast<std::uint16_t>(f.handle);
    f.handle = 0;
    drop_read_ahead(f);
    if (offene > 0) --offene;
    for (int i = 1; i <= max_offen; ++i)
        if (offene_handles[i] == closed) offene_handles[i] = 0;
}

std::uint16_t _blockread(file_typ& f, void* data, std::uint16_t bytes) {
    io = 0;
    auto h = static_cast<dos::handle>(f.handle);
    if (!f.buffered) {
        std::size_t done = 0;
        dos::status s = dos::read(h, data, bytes, done);
        io = s.error;
        return s.good() ? static_cast<std::uint16_t>(done) : 0;
    }
    auto* out = static_cast<std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < bytes) {
        if (f.buf_at_ == f.buf_len_) {
            std::int64_t at = 0;
            dos::status s = dos::seek(h, 0, dos::from_current, at);
            if (s.good()) {
                f.buf_.resize(read_ahead);
                std::size_t got = 0;
                s = dos::read(h, f.buf_.data(), f.buf_.size(), got);
                f.buf_start_ = at;
                f.buf_at_ = 0;
                f.buf_len_ = s.good() ? got : 0;
            }
            if (!s.good()) {
                io = s.error;
                return 0;
            }
            if (f.buf_len_ == 0) break;
        }
        std::size_t n = std::min<std::size_t>(bytes - done, f.buf_len_ - f.buf_at_);
        std::memcpy(out + done, f.buf_.data() + f.buf_at_, n);
        f.buf_at_ += n;
        done += n;
    }
    return static_cast<std::uint16_t>(done);
}

std::uint16_t _blockwrite(file_typ& f, const void* data, std::uint16_t bytes) {
    io = 0;
    if (!settle(f)) {
        io = dos::invalid_handle;
        return 0;
    }
    std::size_t done = 0;
    dos::status s = dos::write(static_cast<dos::handle>(f.handle), data, bytes, done);
    io = s.error;
    return s.good() ? static_cast<std::uint16_t>(done) : 0;
}

bool _seek(file_typ& f, std::int32_t pos) {
    io = 0;
    if (f.buf_len_ != 0 && pos >= f.buf_start_ &&
        pos <= f.buf_start_ + static_cast<std::int64_t>(f.buf_len_)) {
        f.buf_at_ = static_cast<std::size_t>(pos - f.buf_start_);
        return true;
    }
    drop_read_ahead(f);
    std::int64_t at = 0;
    dos::status s = dos::seek(static_cast<dos::handle>(f.handle), pos, dos::from_start, at);
    io = s.error;
    return s.good();
}

std::int32_t _filepos(file_typ& f) {
    io = 0;
    if (f.buf_len_ != 0) return static_cast<std::int32_t>(f.buf_start_ + static_cast<std::int64_t>(f.buf_at_));
    std::int64_t at = 0;
    dos::status s = dos::seek(static_cast<dos::handle>(f.handle), 0, dos::from_current, at);
    io = s.error;
    return s.good() ? static_cast<std::int32_t>(at) : -1;
}

std::int32_t _filesize(file_typ& f) {
    std::int32_t here = _filepos(f);
    if (here < 0) return -1;
    auto h = static_cast<dos::handle>(f.handle);
    std::int64_t real = 0, end = 0;
    dos::seek(h, 0, dos::from_current, real);
    dos::status s = dos::seek(h, 0, dos::from_end, end);
    if (!s.good()) {
        io = s.error;
        return -1;
    }
    // The way back is taken on trust, as it always was; the read-ahead keeps its place.
    dos::seek(h, real, dos::from_start, real);
    return static_cast<std::int32_t>(end);
}

bool _eof(file_typ& f) { return _filesize(f) == _filepos(f); }

void _readln(file_typ& f, std::string& s, std::size_t capacity) {
    s.clear();
    capacity = std::min<std::size_t>(capacity, 255);
    bool kept_cr = false;  // the byte before this one was a CR and is the last one kept
    for (;;) {
        std::uint8_t c = 0;
        if (_blockread(f, &c, 1) != 1) return;
        if (c == '\n') {
            if (kept_cr) s.pop_back();
            return;
        }
        kept_cr = false;
        if (s.size() < capacity) {
            s.push_back(static_cast<char>(c));
            kept_cr = c == '\r';
        }
    }
}

std::string int2str(std::int32_t l) { return std::to_string(l); }

bool parse_number(std::string_view s, std::int32_t& value) {
    value = 0;
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    bool hex = i < s.size() && s[i] == '$';
    if (hex) ++i;
    if (i == s.size()) return false;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        v = v * (hex ? 16 : 10) + digit;
        if (v > (hex ? 0xFFFFFFFFull : 0x80000000ull)) return false;
    }
    if (hex) {
        auto u = static_cast<std::uint32_t>(v);
        value = static_cast<std::int32_t>(negative ? 0u - u : u);
        return true;
    }
    if (!negative && v > 0x7FFFFFFFull) return false;
    value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v)) : static_cast<std::int32_t>(v);
    return true;
}

std::int32_t str2int(std::string_view s) {
    std::int32_t v = 0;
    return parse_number(s, v) ? v : 0;
}

namespace {
constexpr int TiJ = 365;
constexpr int TiM[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
}  // namespace

std::int64_t mail_datum(int year, int month, int day) {
    std::int64_t n = 0;
    const bool leap = year % 4 == 0;
    for (int y = 1995; y < year; ++y) n += TiJ + (y % 4 == 0 ? 1 : 0);
    for (int m = 1; m < month && m <= 12; ++m) n += TiM[m - 1] + (m == 2 && leap ? 1 : 0);
    // In February of a leap year every day counts one higher, as the mailbox always counted.
    n += day + (month == 2 && leap ? 1 : 0);
    return n;
}

std::int64_t mail_datum() {
    dos::date_rec d = dos::get_date();
    return mail_datum(d.year, d.month, d.day);
}

std::int32_t mail_zeit(int hour, int minute, int second) { return hour * 3600 + minute * 60 + second; }

std::int32_t mail_zeit() {
    dos::time_rec t = dos::get_time();
    return mail_zeit(t.hour, t.minute, t.second);
}

namespace {
// What info.dat holds behind the record, written back unchanged.
std::vector<std::uint8_t> info_tail;
}  // namespace

void read_info() {
    file_typ f;
    _assign(f, m_path + "info.dat", m_both);
    _reset(f);
    if (io != 0) return;
    formats::info_typ fresh{};
    std::uint16_t got = _blockread(f, &fresh, sizeof fresh);
    std::uint8_t err = io;
    info_tail.clear();
    if (err == 0 && got == sizeof fresh) {
        std::uint8_t chunk[4096];
        while (std::uint16_t n = _blockread(f, chunk, sizeof chunk)) info_tail.insert(info_tail.end(), chunk, chunk + n);
        err = io;
    }
    _close(f);
    if (err == 0) info = fresh;  // an older, shorter record reads its missing bytes as 0
    io = err ? err : io;
}

void write_info() {
    file_typ f;
    _assign(f, m_path + "info.dat", m_both);
    // The record is written over the old one and the file cut behind it, so a crash in between
    // never leaves the mailbox an empty info.dat.
    _reset(f);
    if (io == dos::file_not_found) _rewrite(f);
    if (io != 0) return;
    _blockwrite(f, &info, sizeof info);
    std::uint8_t err = io;
    if (err == 0 && !info_tail.empty()) {
        for (std::size_t at = 0; at < info_tail.size() && err == 0;) {
            auto n = static_cast<std::uint16_t>(std::min<std::size_t>(info_tail.size() - at, 0xFFF0));
            at += _blockwrite(f, info_tail.data() + at, n);
            err = io;
        }
    }
    if (err == 0) {
        _blockwrite(f, nullptr, 0);
        err = io;
    }
    _close(f);
    if (err) io = err;
}

void up_string(std::string& s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

bool test_share() { return dos::sharing_loaded(); }

void jump(jmpbuf& jb, std::int16_t retcode) {
    // Without a recorded point there is nowhere to go: the caller simply goes on.
    if (!jb.recorded) return;
    throw jump_signal{&jb, retcode};
}

}  // namespace my_dos
