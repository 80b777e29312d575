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

dos::handle handle_of(const file_typ& f) { return static_cast<dos::handle>(f.handle); }

void drop_read_ahead(file_typ& f) {
    f.buf_at_ = f.buf_len_ = 0;
    f.buf_start_ = 0;
}

void fresh_state(file_typ& f) {
    drop_read_ahead(f);
    f.pos_ = 0;
    f.size_ = -1;
}

void register_handle(std::uint16_t h) {
    ++offene;
    offene_handles[offene] = h;
    if (combined()) close_handles[offene] = true;
    state.registry_top = std::max<int>(state.registry_top, offene);
}

void run_time_error(int code) {
    std::fflush(stdout);
    std::fprintf(stderr, "Runtime error %03d\n", code);
    std::exit(code);
}

// Bytes at the buffered file's position: the read-ahead refilled when it has none there.
// False with `io` set on a failed read; an empty span at the end of the file.
bool buffered_bytes(file_typ& f, const std::uint8_t*& p, std::size_t& n) {
    if (f.pos_ < f.buf_start_ || f.pos_ >= f.buf_start_ + static_cast<std::int64_t>(f.buf_len_)) {
        f.buf_.resize(read_ahead);
        std::size_t got = 0;
        dos::status s = dos::read_at(handle_of(f), f.pos_, f.buf_.data(), f.buf_.size(), got);
        if (!s.good()) {
            drop_read_ahead(f);
            io = s.error;
            return false;
        }
        f.buf_start_ = f.pos_;
        f.buf_at_ = 0;
        f.buf_len_ = got;
    }
    f.buf_at_ = static_cast<std::size_t>(f.pos_ - f.buf_start_);
    p = f.buf_.data() + f.buf_at_;
    n = f.buf_len_ - f.buf_at_;
    return true;
}

}  // namespace

void reset() { state = unit_state{}; }

void start_up(version v) {
    active = v;
    if (v == version::nodebridge) {
        m_r = 0x00;
        m_w = 0x01;
        m_both = 0x02;
        if (!test_share()) {
            std::fputs("Share muß installiert sein !\n", stdout);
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
        state.registry_top = 0;
    }
}

void _assign(file_typ& f, std::string_view name, std::uint8_t modus) {
    io = 0;
    // A name holds at most 254 characters and its NUL; a longer path is not cut to another
    // file's name but refused by every open (path not found).
    f.name_too_long_ = name.size() > 254;
    const std::size_t n = std::min<std::size_t>(name.size(), 254);
    std::memcpy(f.name.chars, name.data(), n);
    f.name.chars[n] = 0;
    f.name.len = static_cast<std::uint8_t>(n + 1);
    f.file_modus = modus;
    if (!combined()) f.file_share = s_nothing;
}

void _reset(file_typ& f) {
    dos::handle h = 0;
    dos::status s = dos::retry_while_held([&]() -> dos::status {
        if (f.name_too_long_) return {dos::path_not_found};
        if (offene >= max_offen) return {dos::too_many_open_files};
        return dos::open(path_of(f), open_mode(f), h, f.no_links ? dos::links::refuse : dos::links::follow);
    });
    io = s.error;
    if (s.good()) {
        f.handle = static_cast<std::int16_t>(h);
        fresh_state(f);
        register_handle(h);
        return;
    }
    if (s.error == dos::invalid_access_code && combined()) run_time_error(12);
}

void _rewrite(file_typ& f) {
    dos::handle h = 0;
    dos::status s = dos::retry_while_held([&]() -> dos::status {
        if (f.name_too_long_) return {dos::path_not_found};
        if (offene >= max_offen) return {dos::too_many_open_files};
        return dos::create(path_of(f), 0, h);
    });
    io = s.error;
    if (!s.good()) return;
    f.handle = static_cast<std::int16_t>(h);
    register_handle(h);
    _close(f);
    // The file stays open in the record's own mode; a failure of that open stands.
    _reset(f);
}

void _close(file_typ& f) {
    io = 0;
    dos::status s = dos::close(handle_of(f));
    if (!s.good()) {
        io = s.error;
        return;
    }
    std::uint16_t closed = static_cast<std::uint16_t>(f.handle);
    f.handle = 0;
    fresh_state(f);
    if (offene > 0) --offene;
    for (int i = 1; i <= state.registry_top; ++i)
        if (offene_handles[i] == closed) offene_handles[i] = 0;
}

std::uint16_t _blockread(file_typ& f, void* data, std::uint16_t bytes) {
    io = 0;
    if (!f.buffered) {
        std::size_t done = 0;
        dos::status s = dos::read(handle_of(f), data, bytes, done);
        io = s.error;
        return s.good() ? static_cast<std::uint16_t>(done) : 0;
    }
    auto* out = static_cast<std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < bytes) {
        const std::uint8_t* p = nullptr;
        std::size_t n = 0;
        if (!buffered_bytes(f, p, n)) return 0;
        if (n == 0) break;
        n = std::min<std::size_t>(n, bytes - done);
        std::memcpy(out + done, p, n);
        f.pos_ += static_cast<std::int64_t>(n);
        done += n;
    }
    return static_cast<std::uint16_t>(done);
}

std::uint16_t _blockwrite(file_typ& f, const void* data, std::uint16_t bytes) {
    io = 0;
    if (!f.buffered) {
        std::size_t done = 0;
        dos::status s = dos::write(handle_of(f), data, bytes, done);
        io = s.error;
        return s.good() ? static_cast<std::uint16_t>(done) : 0;
    }
    drop_read_ahead(f);
    std::size_t done = 0;
    if (bytes == 0) {
        // A write of no bytes sets the end of the file at the position.
        std::int64_t at = 0;
        dos::status s = dos::seek(handle_of(f), f.pos_, dos::from_start, at);
        if (s.good()) s = dos::write(handle_of(f), nullptr, 0, done);
        io = s.error;
        f.size_ = -1;
        return 0;
    }
    dos::status s = dos::write_at(handle_of(f), f.pos_, data, bytes, done);
    io = s.error;
    if (!s.good()) return 0;
    f.pos_ += static_cast<std::int64_t>(done);
    if (f.size_ >= 0) f.size_ = std::max(f.size_, f.pos_);
    return static_cast<std::uint16_t>(done);
}

bool _seek(file_typ& f, std::int64_t pos) {
    io = 0;
    if (f.buffered) {
        if (pos < 0) {
            io = dos::invalid_function;
            return false;
        }
        f.pos_ = pos;
        return true;
    }
    std::int64_t at = 0;
    dos::status s = dos::seek(handle_of(f), pos, dos::from_start, at);
    io = s.error;
    return s.good();
}

std::int32_t _filepos(file_typ& f) {
    io = 0;
    if (f.buffered) return static_cast<std::int32_t>(f.pos_);
    std::int64_t at = 0;
    dos::status s = dos::seek(handle_of(f), 0, dos::from_current, at);
    io = s.error;
    return s.good() ? static_cast<std::int32_t>(at) : -1;
}

std::int32_t _filesize(file_typ& f) {
    io = 0;
    if (f.buffered) {
        if (f.size_ < 0) {
            std::int64_t size = 0;
            dos::status s = dos::file_size(handle_of(f), size);
            if (!s.good()) {
                io = s.error;
                return -1;
            }
            f.size_ = size;
        }
        return static_cast<std::int32_t>(f.size_);
    }
    std::int32_t here = _filepos(f);
    if (here < 0) return -1;
    auto h = handle_of(f);
    std::int64_t end = 0, back = 0;
    dos::status s = dos::seek(h, 0, dos::from_end, end);
    if (!s.good()) {
        io = s.error;
        return -1;
    }
    // The way back is taken on trust, as it always was.
    dos::seek(h, here, dos::from_start, back);
    return static_cast<std::int32_t>(end);
}

bool _eof(file_typ& f) { return _filesize(f) == _filepos(f); }

void _readln(file_typ& f, std::string& s, std::size_t capacity) {
    s.clear();
    capacity = std::min<std::size_t>(capacity, 255);
    bool kept_cr = false;  // the byte before this one was a CR and is the last one kept
    if (f.buffered) {
        // The same line, taken from the read-ahead a stretch at a time.
        for (;;) {
            const std::uint8_t* p = nullptr;
            std::size_t n = 0;
            if (!buffered_bytes(f, p, n) || n == 0) return;
            const auto* lf = static_cast<const std::uint8_t*>(std::memchr(p, '\n', n));
            std::size_t stretch = lf ? static_cast<std::size_t>(lf - p) : n;
            std::size_t room = capacity - s.size();
            if (stretch > 0) {
                s.append(reinterpret_cast<const char*>(p), std::min(stretch, room));
                kept_cr = stretch <= room && p[stretch - 1] == '\r';
            }
            f.pos_ += static_cast<std::int64_t>(stretch + (lf ? 1 : 0));
            if (lf) {
                if (kept_cr) s.pop_back();
                return;
            }
        }
    }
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

const std::string& info_path() {
    static std::string base, path;
    if (path.empty() || base != m_path) {
        base = m_path;
        path = m_path + "info.dat";
    }
    return path;
}
}  // namespace

void read_info() {
    file_typ f;
    _assign(f, info_path(), m_both);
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
    _assign(f, info_path(), m_both);
    // The record is written over the old one with what lay behind it, so a crash in between
    // never leaves the mailbox an empty info.dat; the file never gets shorter that way.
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
    _close(f);
    if (err) io = err;
}

void change_info(const std::function<bool(formats::info_typ&)>& change) {
    file_typ f;
    _assign(f, info_path(), m_both);
    _reset(f);
    if (io != 0) return;
    // The record is read and written in place: bytes behind it stay as they are, and an older,
    // shorter file reads its missing bytes as 0 and grows to the whole record.
    formats::info_typ fresh{};
    std::size_t got = 0;
    dos::status s = dos::read_at(handle_of(f), 0, &fresh, sizeof fresh, got);
    std::uint8_t err = s.error;
    if (err == 0) {
        info = fresh;
        if (change(info)) {
            std::size_t put = 0;
            s = dos::write_at(handle_of(f), 0, &info, sizeof info, put);
            err = !s.good() ? s.error : put != sizeof info ? dos::disk_full : 0;
        }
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
