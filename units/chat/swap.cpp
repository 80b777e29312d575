// The swap file's records and the delivery of text between the copies, as chat.hpp lays it down.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/wait_clock/wait_clock.hpp"
#include "platform/dos/dos.hpp"
#include "units/chat/chat.hpp"

namespace chat {

namespace {

using formats::swap_typ;

constexpr std::size_t tail_at = formats::swap_data_size - tail_size;

// What this copy knows of each other line, kept by this copy alone.
struct peer_state {
    std::uint32_t seen_epoch = 0;  // the session of line p whose stream we take
    std::uint32_t taken = 0;       // stream position up to which we have taken it
    swap_typ out{};                // our record for line p, as last written
    std::uint32_t dead_epoch = 0;  // a session of line p that stopped taking our text
    std::uint32_t last_ack = 0;    // its acknowledgement when we began to wait for room
    std::int64_t waiting_since = -1;
    // The last whole record that line p wrote for us, for the moments when it cannot be read
    // whole (a damaged file that its writer has not mended yet).
    bool known = false;
    swap_typ last{};
};
std::array<peer_state, formats::swap_lines + 1> peers{};
std::array<std::atomic<bool>, formats::swap_lines + 1> watched{};  // a thread waits for the line's lock to go

// What this copy last wrote into each of its own records, byte for byte, so a damaged file can
// be mended; and which records of other lines read torn last time (a record that stays torn
// is not waited for again and again).
std::array<swap_typ, formats::swap_lines + 1> written{};
std::array<bool, formats::swap_lines + 1> has_written{};
std::array<bool, formats::swap_lines + 1> torn_before{};

// What the copy has read of the file since it last changed: every record is read at most once,
// and a line's lock is asked about at most once. Nothing that another copy writes meanwhile is
// missed: each write makes the watch readable, so the next wait ends at once, and a wait that
// finds the watch (or the presence news) readable, or that cannot rely on a watch, forgets all.
// Off until the chat loop starts a look, so that a caller of the unit alone reads afresh.
struct look_state {
    bool on = false;
    std::array<bool, formats::swap_lines + 1> have{};
    std::array<seal, formats::swap_lines + 1> sealed{};
    std::array<swap_typ, formats::swap_lines + 1> rec{};
    std::array<std::int8_t, formats::swap_lines + 1> alive{-1, -1, -1, -1, -1};  // -1 not asked yet, else the answer
    void forget() {
        have.fill(false);
        alive.fill(-1);
    }
};
look_state look{};

dos::handle swap_handle() { return static_cast<dos::handle>(swap_file.handle); }

// Records changed while writes are held, not yet in the file. A line's four records lie side
// by side in the file as in `written`, so the held ones go out in one positioned write: one
// write, one change for every other copy's watch to wake for, instead of one per record.
std::array<bool, formats::swap_lines + 1> held{};
int holding = 0;

void write_range(std::uint8_t lo, std::uint8_t hi) {
    // Whole records at their own positions; any between that are not held go again as they
    // stand, byte for byte what this copy last wrote there.
    std::size_t done = 0;
    dos::status s = dos::write_at(swap_handle(), formats::swap_position(own_line, lo), &written[lo],
                                  sizeof(swap_typ) * (hi - lo + 1u), done);
    my_dos::io = s.error;
}

void write_held() {
    std::uint8_t lo = 0, hi = 0;
    for (std::uint8_t r = 1; r <= formats::swap_lines; ++r) {
        if (!held[r]) continue;
        if (lo == 0) lo = r;
        hi = r;
    }
    if (lo == 0) return;
    // A record never written lies between only before the join has written all four.
    std::uint8_t from = lo;
    for (std::uint8_t r = lo; r <= hi; ++r) {
        if (has_written[r]) continue;
        if (r > from) write_range(from, static_cast<std::uint8_t>(r - 1));
        from = static_cast<std::uint8_t>(r + 1);
    }
    if (from <= hi) write_range(from, hi);
    held.fill(false);
}

void put_record(std::uint8_t reader, const swap_typ& rec) {
    // One positioned write per record: the handle's own position means nothing to anyone.
    // While writes are held, a record that changes again is written first, so the file passes
    // through every state of each record that it passed through before.
    if (holding > 0 && held[reader]) write_held();
    std::memcpy(&written[reader], &rec, sizeof rec);
    has_written[reader] = true;
    if (holding > 0) held[reader] = true;
    else write_range(reader, reader);
    if (reader == own_line && look.on) {
        // Only this copy writes its own record: what it wrote is what a read would find.
        std::memcpy(&look.rec[reader], &rec, sizeof rec);
        look.sealed[reader] = seal::ours;
        look.have[reader] = true;
    }
}
std::uint8_t next_pull = 1;
std::array<bool, formats::swap_lines + 1>
    ack_owed{};  // text taken from the line whose acknowledgement is not written yet

// The presence locks: one byte per line behind the records, so that a lock never covers bytes
// that anyone reads or writes (some network file systems enforce byte-range locks on I/O).
int lock_fd = -1;
bool locking = false;
int news[2] = {-1, -1};  // a byte here tells that a lock went

flock lock_of(std::uint8_t line, short type) {
    flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(lock_position(line));
    fl.l_len = 1;
    fl.l_pid = 0;
    return fl;
}

// Whether a live copy holds line p's lock (a read lock conflicts only with its write lock).
bool line_alive(std::uint8_t p) {
    if (lock_fd < 0) return true;
    // A thread that still waits for the lock says that it is held; once the lock goes, the
    // thread's news ends the wait and the next look asks again.
    if (watched[p]) return true;
    if (look.on && look.alive[p] >= 0) return look.alive[p] != 0;
    flock fl = lock_of(p, F_RDLCK);
    const bool alive = fcntl(lock_fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
    if (look.on) look.alive[p] = alive ? 1 : 0;
    return alive;
}

// Waits in a thread of its own until line p's lock goes (its copy ended, however), then wakes
// the copy's wait; nothing polls meanwhile. Not where only the timed look runs: there each look
// asks line_alive anyway, and a cluster mount's lock server can stop answering everyone once a
// client leaves with lock waits pending.
void watch_lock(std::uint8_t p) {
    if (lock_fd < 0 || !watching_changes() || watched[p].exchange(true)) return;
    // The program's signals (its ending, the alarm that serves it) stay with its own thread.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread([p] {
        flock fl = lock_of(p, F_RDLCK);
        while (fcntl(lock_fd, F_OFD_SETLKW, &fl) != 0 && errno == EINTR) {
        }
        // Held for a moment only: a new copy for the line tries its claim again.
        flock un = lock_of(p, F_UNLCK);
        fcntl(lock_fd, F_OFD_SETLK, &un);
        watched[p] = false;
        const char b = 1;
        if (news[1] >= 0) (void)!::write(news[1], &b, 1);
    }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool is_ours(std::uint32_t m) { return m == magic || m == marked; }
std::uint32_t our_mark() { return locking ? marked : magic; }

std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t fnv(std::uint32_t h, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

// Over the header, the text and the tail without its last word; only the valid text counts,
// so bytes behind `count` may be anything.
std::uint32_t checksum(const swap_typ& rec) {
    const std::uint8_t* b = formats::bytes_of(rec);
    std::uint32_t h = fnv(2166136261u, b, offsetof(swap_typ, data));
    std::size_t n = std::min<std::size_t>(rec.count, text_room);
    h = fnv(h, rec.data, n);
    return fnv(h, rec.data + tail_at, tail_size - 4);
}

void set_tail(swap_typ& rec, const tail_typ& t) {
    std::uint8_t* p = rec.data + tail_at;
    put32(p, t.magic);
    put32(p + 4, t.epoch);
    put32(p + 8, t.peer_epoch);
    put32(p + 12, t.base);
    put32(p + 16, t.ack);
    put32(p + 20, checksum(rec));
}

seal read_once(swap_typ& rec, std::uint8_t a) {
    // The own record as the file holds it: what is held is part of it.
    if (a == own_line) write_held();
    std::memset(&rec, 0, sizeof rec);
    std::size_t done = 0;
    dos::status st = dos::read_at(swap_handle(), formats::swap_position(a, own_line), &rec, sizeof rec, done);
    my_dos::io = st.error;
    // What another writer may have left is cut to what the fields hold before anyone reads it.
    if (rec.count > formats::swap_data_size) rec.count = static_cast<std::uint16_t>(formats::swap_data_size);
    if (rec.name.len > 40) rec.name.len = 40;
    tail_typ t = tail_of(rec);
    if (!is_ours(t.magic)) return seal::foreign;
    if (rec.count > text_room || t.check != checksum(rec)) return seal::torn;
    return seal::ours;
}

std::uint32_t new_epoch() {
    std::uint32_t e = 0;
    while (e == 0) {
        if (getrandom(&e, sizeof e, 0) != static_cast<ssize_t>(sizeof e)) {
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            e = static_cast<std::uint32_t>(ts.tv_nsec) ^ static_cast<std::uint32_t>(getpid()) << 16 ^
                static_cast<std::uint32_t>(ts.tv_sec);
        }
    }
    return e;
}

void fresh_out(std::uint8_t p, std::string_view name, std::uint8_t state) {
    swap_typ& o = peers[p].out;
    std::memset(&o, 0, sizeof o);
    o.state = state;
    o.name = name;
    o.from_line = own_line;
    o.count = 0;
}

void write_out(std::uint8_t p) {
    peer_state& ps = peers[p];
    ack_owed[p] = false;
    set_tail(ps.out, {our_mark(), epoch, ps.seen_epoch, tail_of(ps.out).base, ps.taken, 0});
    put_record(p, ps.out);
}

// Reads line p's record for us and follows its sessions. Nothing changes on a torn read.
seal follow(std::uint8_t p, swap_typ& rec) {
    seal s = read_swap(rec, p);
    if (s != seal::ours) return s;
    tail_typ t = tail_of(rec);
    peer_state& ps = peers[p];
    if (t.epoch != ps.seen_epoch) {
        // A new session of line p: nothing of the old one's streams counts any more.
        ps.seen_epoch = t.epoch;
        ps.taken = 0;
        ps.out.count = 0;
        set_tail(ps.out, {our_mark(), epoch, t.epoch, 0, 0, 0});
    }
    return s;
}

}  // namespace

void seal_with(swap_typ& rec, const tail_typ& t) { set_tail(rec, t); }

tail_typ tail_of(const swap_typ& rec) {
    const std::uint8_t* p = rec.data + tail_at;
    return {get32(p), get32(p + 4), get32(p + 8), get32(p + 12), get32(p + 16), get32(p + 20)};
}

bool open_swap(std::string_view dos_path) {
    my_dos::_assign(swap_file, dos_path, my_dos::m_share);
    my_dos::_reset(swap_file);
    look.forget();
    if (my_dos::io != 0) return false;
    swap_host_path = dos::host_path(dos_path).host;
    return true;
}

seal read_swap(swap_typ& rec, std::uint8_t a) {
    seal s = seal::torn;
    // A writer is done with a record within microseconds; a few looks get past it. One that
    // was torn at the last read too is damaged, and its writer mends it in its own time.
    if (look.on && look.have[a]) {
        std::memcpy(&rec, &look.rec[a], sizeof rec);
        return look.sealed[a];
    }
    if (look.on && a == own_line && has_written[a]) {
        // Only this copy writes its own record; damage to it is mended from this same copy.
        std::memcpy(&rec, &written[a], sizeof rec);
        return seal::ours;
    }
    const int attempts = torn_before[a] ? 4 : 50;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        s = read_once(rec, a);
        if (s != seal::torn) break;
        if (attempt >= 3) wait_clock::sleep_us(200);
    }
    torn_before[a] = s == seal::torn;
    // A torn record is read again at the next use: its writer is done with it in a moment.
    if (look.on && s != seal::torn) {
        std::memcpy(&look.rec[a], &rec, sizeof rec);
        look.sealed[a] = s;
        look.have[a] = true;
    }
    return s;
}

void begin_look() { look.on = true; }

void end_look() { look.forget(); }

void hold_writes() { ++holding; }

void write_held_now() { write_held(); }

void release_writes() {
    if (holding > 0 && --holding == 0) write_held();
}

void write_swap(swap_typ& rec, std::uint8_t a) {
    if (rec.count > text_room) rec.count = text_room;
    if (a != own_line) {
        // The stream in this line's record for a belongs to the delivery; only the header is new.
        swap_typ& o = peers[a].out;
        o.state = rec.state;
        o.name = rec.name;
        o.from_line = rec.from_line;
        write_out(a);
        return;
    }
    set_tail(rec, {our_mark(), epoch, 0, 0, 0, 0});
    put_record(own_line, rec);
}

void join(std::string_view name) {
    look.forget();
    ack_owed.fill(false);
    epoch = new_epoch();
    has_written.fill(false);
    torn_before.fill(false);
    next_pull = own_line;
    for (std::uint8_t p = 1; p <= formats::swap_lines; ++p) {
        peers[p] = peer_state{};
        if (p == own_line) continue;
        fresh_out(p, name, formats::swap_joined);
        write_out(p);
    }
    swap_typ own{};
    seal s = read_swap(own, own_line);
    // Text that the file held for this line stays, as long as it is text we can trust.
    if (s != seal::ours && own.count > text_room) own.count = text_room;
    own.name = name;
    own.state = formats::swap_joined;
    write_swap(own, own_line);
}

void leave() {
    for (std::uint8_t p = 1; p <= formats::swap_lines; ++p) {
        if (p == own_line) continue;
        peers[p].out.state = formats::swap_left;
        write_out(p);
    }
    swap_typ own{};
    read_swap(own, own_line);
    own.state = formats::swap_left;
    write_swap(own, own_line);
    // Leaving may come from the program's end in the middle of anything: nothing stays held.
    holding = 0;
    write_held();
}

bool present(std::uint8_t p, swap_typ& rec) {
    if (p == own_line) {
        if (read_swap(rec, p) != seal::ours) {
            // Damaged under us: what we wrote stands until we mend it.
            if (!has_written[p]) return false;
            std::memcpy(&rec, &written[p], offsetof(swap_typ, data));
            rec.count = 0;
        }
        return rec.state == formats::swap_joined;
    }
    seal s = follow(p, rec);
    peer_state& ps = peers[p];
    if (s == seal::ours) {
        ps.known = true;
        std::memcpy(&ps.last, &rec, offsetof(swap_typ, data));
        std::memcpy(ps.last.data + tail_at, rec.data + tail_at, tail_size);
    } else if (ps.known && tail_of(ps.last).magic == marked && line_alive(p)) {
        // A record of a live copy that cannot be read whole now: it is what it was until its
        // writer mends it.
        std::memcpy(&rec, &ps.last, offsetof(swap_typ, data));
        rec.count = 0;
    } else {
        return false;
    }
    if (rec.state != formats::swap_joined) return false;
    if (tail_of(ps.last).magic == marked) {
        if (!line_alive(p)) return false;
        watch_lock(p);
        return true;
    }
    return ps.dead_epoch == 0 || ps.dead_epoch != tail_of(rec).epoch;
}

bool judged_by_lock(std::uint8_t p) { return p != own_line && peers[p].known && tail_of(peers[p].last).magic == marked; }

claim claim_line() {
    locking = false;
    if (swap_host_path.empty()) return claim::unsupported;
    if (news[0] < 0 && pipe2(news, O_NONBLOCK | O_CLOEXEC) != 0) news[0] = news[1] = -1;
    lock_fd = ::open(swap_host_path.c_str(), O_RDWR | O_CLOEXEC);
    if (lock_fd < 0) return claim::unsupported;
    flock fl = lock_of(own_line, F_WRLCK);
    // Another copy's watcher holds the byte for a moment when the line's last copy has ended.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (fcntl(lock_fd, F_OFD_SETLK, &fl) == 0) {
            locking = true;
            return claim::ours;
        }
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            ::close(lock_fd);
            lock_fd = -1;
            return claim::unsupported;
        }
        wait_clock::sleep_ms(10);
    }
    ::close(lock_fd);
    lock_fd = -1;
    return claim::taken;
}

mend_result mend_own_records() {
    // Only what the file holds can be compared.
    write_held();
    struct stat st {};
    if (lock_fd >= 0 && fstat(lock_fd, &st) == 0 && st.st_nlink == 0) return mend_result::file_gone;
    mend_result r = mend_result::whole;
    // The line's four records lie side by side: one read takes them all. What lies behind the
    // end of a file cut short reads as zeros, and so differs.
    static std::array<swap_typ, formats::swap_lines> found;
    std::memset(found.data(), 0, sizeof found);
    std::size_t done = 0;
    dos::read_at(swap_handle(), formats::swap_position(own_line, 1), found.data(), sizeof found, done);
    for (std::uint8_t p = 1; p <= formats::swap_lines; ++p) {
        if (!has_written[p]) continue;
        if (std::memcmp(&found[p - 1], &written[p], sizeof(swap_typ)) == 0) continue;
        // Only this copy writes these records: what stands there now is damage.
        write_range(p, p);
        r = mend_result::mended;
    }
    return r;
}

namespace {
bool news_ready = true;  // before the first wait, news may wait
}  // namespace

void detail::presence_may_wait(bool ready) { news_ready = ready; }

bool presence_news() {
    // A byte that comes later makes the pipe readable, and the next wait ends at once for it.
    if (news[0] < 0 || !news_ready) return false;
    char buf[64];
    bool any = false;
    while (::read(news[0], buf, sizeof buf) > 0) any = true;
    return any;
}

int presence_fd() { return news[0]; }

void reset() {
    if (swap_file.handle) write_held();
    held.fill(false);
    holding = 0;
    if (swap_file.handle) my_dos::_close(swap_file);
    // The lock goes with the descriptor; a thread that waits for another line's lock ends on
    // its own once that lock goes, and its news is only a wake.
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
    locking = false;
    for (auto& p : peers) p = peer_state{};
    has_written.fill(false);
    torn_before.fill(false);
    ack_owed.fill(false);
    look = look_state{};
    next_pull = 1;
    news_ready = true;
    state = unit_state{};
    detail::reset_wait();
}

namespace {

// What waits for a line is dropped: nobody will take it.
offer_result dropped(peer_state& ps) {
    ps.out.count = 0;
    offer_result r;
    r.gone = true;
    return r;
}

// The line's session has stopped taking our text: it counts as gone until the line joins anew.
offer_result give_up(peer_state& ps) {
    ps.dead_epoch = ps.seen_epoch;
    ps.waiting_since = -1;
    return dropped(ps);
}

}  // namespace

offer_result offer(std::uint8_t t, std::string_view text) {
    offer_result r;
    if (text.empty()) return r;
    swap_typ rec{};
    if (t == own_line) {
        if (read_swap(rec, t) == seal::torn) return r;
        if (rec.count > 0 && rec.from_line != own_line) return r;  // the inbox holds another's text
        std::size_t room = rec.count < text_room ? text_room - rec.count : 0;
        std::size_t n = std::min(room, text.size());
        if (n == 0) return r;
        std::memcpy(rec.data + rec.count, text.data(), n);
        rec.count = static_cast<std::uint16_t>(rec.count + n);
        rec.from_line = own_line;
        write_swap(rec, t);
        r.taken = n;
        return r;
    }
    seal s = follow(t, rec);
    peer_state& ps = peers[t];
    const bool by_lock = judged_by_lock(t);
    if (by_lock && !line_alive(t)) return dropped(ps);
    if (s != seal::ours && by_lock) return r;  // its writer lives and mends it
    if (s == seal::torn) {
        // A record that never reads whole again (a damaged file) is waited for no longer than
        // a receiver that takes nothing.
        const std::int64_t now = wait_clock::now_ms();
        if (ps.waiting_since < 0) ps.waiting_since = now;
        if (now - ps.waiting_since < stall_ms) return r;
        return give_up(ps);
    }
    const bool given_up = ps.dead_epoch != 0 && ps.dead_epoch == ps.seen_epoch;
    if (s != seal::ours || rec.state != formats::swap_joined || given_up) return dropped(ps);
    tail_typ rt = tail_of(rec);
    tail_typ ot = tail_of(ps.out);
    std::uint32_t base = ot.base;
    std::uint16_t count = ps.out.count;
    if (rt.peer_epoch == epoch) {
        std::uint32_t done = rt.ack - base;
        if (done > 0 && done <= count) {
            std::memmove(ps.out.data, ps.out.data + done, count - done);
            count = static_cast<std::uint16_t>(count - done);
            base = rt.ack;
        }
    }
    std::size_t room = text_room - count;
    std::size_t n = std::min(room, text.size());
    if (n < text.size() && !by_lock) {
        // The receiver's room is used up. A copy that takes nothing for stall_ms has died
        // without leaving (a killed process keeps its state 4): this session of it is given up.
        const std::int64_t now = wait_clock::now_ms();
        if (ps.waiting_since < 0 || rt.ack != ps.last_ack) {
            ps.waiting_since = now;
            ps.last_ack = rt.ack;
        } else if (now - ps.waiting_since >= stall_ms) {
            return give_up(ps);
        }
    } else {
        ps.waiting_since = -1;
    }
    if (n == 0) {
        ps.out.count = count;
        set_tail(ps.out, {our_mark(), epoch, ps.seen_epoch, base, ps.taken, 0});
        return r;
    }
    std::memcpy(ps.out.data + count, text.data(), n);
    ps.out.count = static_cast<std::uint16_t>(count + n);
    ps.out.from_line = own_line;
    set_tail(ps.out, {our_mark(), epoch, ps.seen_epoch, base, ps.taken, 0});
    write_out(t);
    r.taken = n;
    return r;
}

void send_acks() {
    for (std::uint8_t p = 1; p <= formats::swap_lines; ++p)
        if (ack_owed[p]) write_out(p);
}

bool pull(std::uint8_t only, std::size_t limit) {
    swap_typ own{};
    if (read_swap(own, own_line) == seal::torn || own.count > 0) return false;
    for (int i = 1; i <= formats::swap_lines; ++i) {
        std::uint8_t p = static_cast<std::uint8_t>((next_pull + i - 1) % formats::swap_lines + 1);
        if (p == own_line || (only != 0 && p != only)) continue;
        swap_typ rec;
        if (follow(p, rec) != seal::ours) continue;
        if (rec.state != formats::swap_joined && rec.state != formats::swap_left) continue;
        tail_typ t = tail_of(rec);
        peer_state& ps = peers[p];
        if (t.peer_epoch != epoch || t.epoch != ps.seen_epoch) continue;
        std::uint32_t off = ps.taken - t.base;
        if (off >= rec.count) continue;  // nothing new (or a stream we cannot place)
        std::size_t n = std::min<std::size_t>({rec.count - off, limit, text_room});
        if (n == 0) return false;
        std::memcpy(own.data, rec.data + off, n);
        own.count = static_cast<std::uint16_t>(n);
        own.from_line = p;
        write_swap(own, own_line);
        ps.taken += static_cast<std::uint32_t>(n);
        // In the chat loop the acknowledgement goes out once the text is on the screen (the
        // text is safe in the own record already); the sender waits for it only for room.
        if (look.on) ack_owed[p] = true;
        else write_out(p);
        next_pull = p;
        return true;
    }
    return false;
}

}  // namespace chat
