// Fuzz target: the bytes that reach the node bridge on its first port, frames whole, cut and joined.
//
// The board lies in a memory this process creates, as the kernel creates it; the bridge's
// ports are FOSSIL ports on socket pairs (the `fd N` backend) whose far ends this process
// holds: it writes what arrives on port 1 and reads what goes out on every port. The clock is
// held, so the bridge's bounded waits pass only where the input says. The bridge runs as it
// runs in the program, one `handle_link` pass after another; the mailbox publishing its
// messages is played from inside the driver calls, so it may come at any moment of a pass.
//
// Input: a head of 9 bytes, then segments of 5 bytes and the bytes that arrive.
//   head[0]      bits 0-1 the ports less one; bit 2 this box's name is 159 characters long,
//                else "orbit"; bits 3-4 the bridge slot: free, holding a message of the mailbox,
//                claimed by a writer that never lets go, free with the bytes of an old frame
//   head[1..8]   line n: bits 0-2 its user's alias (from a table, with look-alikes), bits 3-4
//                its state (online, offline, outside, chat), bits 5-6 its slot: free, a text
//                the line has not taken yet, claimed by another writer, a chat request
//   segment      event, ctrl, publish, length (little end first), the bytes
//     event      bit 7: before the bytes, the user of line (bits 0-2) leaves (bit 6 clear) or a
//                user with alias (bits 3-5) comes online there (bit 6 set)
//     ctrl       bit 2: the mailbox publishes a message once publish × 16 driver calls have
//                been made (it waits for a free slot; it gives up when the slot stays taken);
//                after the bytes, bit 0: the frame wait passes, bit 1: the lines take their
//                messages, bit 7: the slot wait passes
// At the end every wait passes, so what waited is delivered or dropped.
//
// Properties:
//   - a line slot changes only while it is free, online, its user the one addressed, and the
//     line the first with that alias; it then holds the text of one whole frame for it: a known
//     type, from_syno the sender cut to 40, from_line 51, the data; nothing else of it changes.
//     Messages for one line keep their order; a first one for a free line is delivered at once,
//     one that waited as soon as the line has taken the one before (within the slot wait), and
//     one whose line stayed busy past the slot wait never
//   - what goes out is whole frames, their strings inside their fields, filler 0 (or the mark of
//     a frame known by its contents, as it came); the mailbox's messages carry the box's stamp
//     behind the sender's text, which the comparisons leave out; a frame with an identity (a
//     stamp whose check holds, or the mark to be known by its contents) is taken once in an
//     input, as by a bridge just started; a frame for another box goes out cut to its fields
//     on every other port, in order; nothing goes back on port 1 but the mailbox's messages,
//     which go out once on every port; a frame for this box goes out nowhere
//   - the bridge slot holds, once the passes rest, the bytes it held, a whole frame or a
//     message of the mailbox, never a partial frame; it is left free, never claimed (a writer
//     that never lets go keeps it only until a frame comes)
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "formats/frame.hpp"
#include "nodebridge/bridge.hpp"
#include "platform/wait_clock/wait_clock.hpp"
#include "platform/fossil/fossil_driver.hpp"
#include "platform/memory/memory.hpp"
#include "tests/fuzz/bridge_model.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "units/c_fos/c_fos.hpp"
#include "units/fossil/fossil.hpp"
#include "units/multi/multi.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

using bridge_model::alias_of;
using bridge_model::box_of;
using bridge_model::cut;
using formats::frame_size;
using formats::older::mess_typ;
using formats::older::message_typ;
using formats::older::nodebridge_typ;
using frame_bytes = std::array<std::uint8_t, frame_size>;

constexpr int most_ports = 4;
constexpr int first_line_fd = 140;  // the bridge's ends of the lines, out of the way of others
constexpr std::size_t head_size = 9;
constexpr std::size_t segment_head = 5;
constexpr std::uint8_t claimed = 0xFF;
constexpr int most_passes = 5000;

const std::array<std::string, 8> aliases = {"Hans", "Eva", "hans", "", std::string(40, 'W'), "Otto", "Hans ", "J\x94rg"};

message_typ* board = nullptr;
int peer[most_ports + 1] = {};

// --- the model: what the bridge must make of what arrives ------------------------------------

// A frame for one of this box's lines, as it must arrive in the line's slot.
struct for_line {
    std::size_t line;
    std::string who, from_syno, data;
    std::uint8_t typ;
    std::int64_t came_at;      // the clock when its stage began: the bridge's wait for the line ends later
    unsigned line_epoch;       // how often the line's user had changed by then
    std::int64_t came_by = 0;  // the clock when its stage ended: the bridge's wait ends no later
    bool delivered = false;
    bool dropped = false;  // its line stayed busy past the wait
};

struct run_state {
    int ports = 1;
    bool stuck = false;  // the bridge slot is claimed by a writer that never lets go
    std::vector<std::uint8_t> partial;
    std::vector<for_line> messages;
    std::array<std::size_t, formats::older::slots> next_of_line{};  // order: the next may not come before
    std::array<bool, formats::older::slots> line_had_one{};
    std::array<unsigned, formats::older::slots> line_epoch{};
    std::vector<frame_bytes> passed_on;     // what every port but the first must carry
    std::vector<frame_bytes> published;     // the mailbox's messages, each on every port
    std::vector<std::uint64_t> identities;  // of the frames with one that came already
    std::array<std::vector<std::uint8_t>, most_ports + 1> out;
    // What the present stage brought.
    std::vector<frame_bytes> whole;  // frames complete, cut
    std::size_t published_before = 0;
    std::vector<std::size_t> first_for_free_line;
    std::int64_t stage_began = 0;
    // The mailbox, played from inside the driver calls.
    bool publish_due = false;
    long calls = 0, publish_at = 0;
    long sent = 0;
};
run_state st;

void mailbox_publishes() {
    nodebridge_typ& slot = board->nodebridge;
    if (formats::load_typ(slot.typ) != formats::t_nix) return;
    // As the mailbox fills it: the fields, not the bytes behind them, then the type.
    slot.suser = "fern@Otto";
    slot.euser = "fern@Eva";
    slot.from_line = 3;
    slot.to_line = 0;
    slot.data = "Vom Briefkasten " + std::to_string(st.published.size() + 1);
    formats::store_typ(slot.typ, formats::t_mes);
    frame_bytes f{};
    std::memcpy(f.data(), &slot, sizeof slot);
    f[frame_size - 1] = 0;
    st.published.push_back(f);
    st.publish_due = false;
}

void collect_output();

void driver_with_mailbox(fossil_driver::regs& r) {
    const bool sending = r.ah() == 0x01 || r.ah() == 0x0B;
    fossil_driver::int14(r);
    ++st.calls;
    // The driver sends byte by byte, and a socket holds only so many sends: the far ends read
    // as they go, as a real line's far end does.
    if (sending && ++st.sent % 64 == 0) collect_output();
    if (st.publish_due && st.calls >= st.publish_at) mailbox_publishes();
}

void arrived(const frame_bytes& raw) {
    formats::frame_typ f;
    std::memcpy(&f, raw.data(), sizeof f);
    cut(f.slot.suser);
    cut(f.slot.euser);
    cut(f.slot.data);
    // A frame with an identity (a stamp whose check holds, or the mark to be known by its
    // contents) is taken the first time only.
    std::uint64_t id = 0;
    if (nodebridge::identity_of(f, id)) {
        auto& seen = st.identities;
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
        seen.push_back(id);
    }
    if (f.filler != nodebridge::frame_by_contents) f.filler = 0;
    frame_bytes as_cut;
    std::memcpy(as_cut.data(), &f, sizeof f);
    st.whole.push_back(as_cut);
    if (box_of(f.slot.suser.view()) != nodebridge::this_box) {
        st.passed_on.push_back(as_cut);
        return;
    }
    if (f.slot.typ < formats::t_mes || f.slot.typ > formats::t_akt) return;
    const std::string who = alias_of(f.slot.euser.view());
    std::size_t n = 0;
    while (n < formats::older::slots && board->inside[n].real_syno.view() != who) ++n;
    if (n == formats::older::slots || board->inside[n].state != formats::s_online) return;
    for_line m{n,
               who,
               std::string(f.slot.suser.view().substr(0, 40)),
               std::string(f.slot.data.view()),
               f.slot.typ,
               st.stage_began,
               st.line_epoch[n]};
    if (!st.line_had_one[n] && formats::load_typ(board->inside[n].typ) == formats::t_nix)
        st.first_for_free_line.push_back(st.messages.size());
    st.line_had_one[n] = true;
    st.messages.push_back(std::move(m));
}

// --- the lines' far ends -----------------------------------------------------------------------

void send_to_port_1(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(peer[1], p, n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd pf{peer[1], POLLOUT, 0};
            ::poll(&pf, 1, 100);
        } else {
            std::abort();
        }
    }
}

void collect_output() {
    for (int k = 1; k <= most_ports; ++k) {
        std::uint8_t buf[8192];
        fossil_driver::flush(k - 1);  // what the driver's ring holds reaches the line within 1 ms
        for (;;) {
            const ssize_t n = ::recv(peer[k], buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            st.out[static_cast<std::size_t>(k)].insert(st.out[static_cast<std::size_t>(k)].end(), buf, buf + n);
        }
    }
}

// --- one stage: the bridge's passes until it rests, and what they may have done -------------

void check_lines(const message_typ& before) {
    for (std::size_t n = 0; n < formats::older::slots; ++n) {
        const mess_typ& b = before.inside[n];
        const mess_typ& a = board->inside[n];
        if (std::memcmp(&a, &b, sizeof a) == 0) continue;
        FUZZ_CHECK("frame-slot-was-free", b.typ == formats::t_nix);
        FUZZ_CHECK("frame-slot-online", a.state == formats::s_online);
        FUZZ_CHECK("frame-slot-type-known", a.typ >= formats::t_mes && a.typ <= formats::t_akt);
        FUZZ_CHECK("frame-slot-from-syno", a.from_syno.len <= 40);
        FUZZ_CHECK("frame-slot-from-line", a.from_line == nodebridge::relayed_from_line);
        // Only the type, from_syno, from_line and data, each as far as its new length.
        const auto* pa = formats::bytes_of(a);
        const auto* pb = formats::bytes_of(b);
        const std::size_t fs = offsetof(mess_typ, from_syno), fl = offsetof(mess_typ, from_line),
                          da = offsetof(mess_typ, data);
        for (std::size_t i = 0; i < sizeof a; ++i) {
            const bool may = i == 0 || (i >= fs && i <= fs + std::min<std::size_t>(a.from_syno.len, 40)) || i == fl ||
                             (i >= da && i <= da + a.data.len);
            if (!may) FUZZ_CHECK("frame-slot-other-fields", pa[i] == pb[i]);
        }
        const auto same_text = [&](const for_line& m) {
            return m.line == n && !m.delivered && !m.dropped && a.typ == m.typ && a.from_syno.view() == m.from_syno &&
                   a.data.view() == m.data;
        };
        const for_line* any = nullptr;
        for_line* hit = nullptr;
        for (std::size_t j = 0; j < st.messages.size(); ++j) {
            for_line& m = st.messages[j];
            if (!same_text(m)) continue;
            if (!any) any = &m;
            if (m.who == a.real_syno.view() && j >= st.next_of_line[n]) {
                hit = &m;
                st.next_of_line[n] = j + 1;
                break;
            }
        }
        bool was_dropped = false;
        for (const for_line& m : st.messages)
            if (m.line == n && m.dropped && a.typ == m.typ && a.from_syno.view() == m.from_syno &&
                a.data.view() == m.data)
                was_dropped = true;
        FUZZ_CHECK("frame-dropped-after-wait", any != nullptr || !was_dropped);
        FUZZ_CHECK("frame-slot-from-a-frame", any != nullptr || was_dropped);
        if (!any) continue;
        bool for_this_user = false;
        for (const for_line& m : st.messages)
            if (same_text(m) && m.who == a.real_syno.view()) for_this_user = true;
        FUZZ_CHECK("frame-slot-addressee", for_this_user);
        FUZZ_CHECK("frame-line-order", hit != nullptr);
        if (hit) hit->delivered = true;
    }
}

void check_bridge_slot(const message_typ& before) {
    const nodebridge_typ& s = board->nodebridge;
    if (!st.whole.empty()) st.stuck = false;  // the bridge takes the slot over once its wait is over
    const std::uint8_t typ = formats::load_typ(s.typ);
    FUZZ_CHECK("frame-bridge-slot-free", typ == formats::t_nix || (st.stuck && typ == claimed));
    const auto* now = formats::bytes_of(s) + 1;
    bool known = std::memcmp(now, formats::bytes_of(before.nodebridge) + 1, sizeof s - 1) == 0;
    for (const auto& f : st.whole) known = known || std::memcmp(now, f.data() + 1, sizeof s - 1) == 0;
    for (std::size_t i = st.published_before; i < st.published.size(); ++i)
        known = known || std::memcmp(now, st.published[i].data() + 1, sizeof s - 1) == 0;
    FUZZ_CHECK("frame-bridge-slot-whole", known);
}

void settle() {
    int passes = 0;
    // A wait that is over (quiet_ms 0) is the bridge's to end in its next pass.
    while (nodebridge::handle_link() || nodebridge::quiet_ms() == 0 || nodebridge::output_pending()) {
        FUZZ_CHECK("frame-bridge-settles", ++passes < most_passes);
        if (passes >= most_passes) break;
        collect_output();
    }
}

void stage(const std::uint8_t* bytes, std::size_t n, bool publish, long publish_at) {
    message_typ before;
    std::memcpy(&before, board, sizeof before);
    st.whole.clear();
    st.first_for_free_line.clear();
    st.published_before = st.published.size();
    st.stage_began = wait_clock::now_ms();
    const std::size_t first_new = st.messages.size();
    st.calls = 0;
    st.publish_at = publish_at;
    st.publish_due = publish;
    for (std::size_t i = 0; i < n; ++i) {
        st.partial.push_back(bytes[i]);
        if (st.partial.size() == frame_size) {
            frame_bytes f;
            std::copy(st.partial.begin(), st.partial.end(), f.begin());
            st.partial.clear();
            arrived(f);
        }
    }
    if (n > 0) send_to_port_1(bytes, n);
    settle();
    if (st.publish_due) {
        mailbox_publishes();
        if (!st.publish_due) settle();
    }
    st.publish_due = false;  // a slot still taken: the mailbox gives up
    for (std::size_t j = first_new; j < st.messages.size(); ++j) st.messages[j].came_by = wait_clock::now_ms();
    collect_output();
    check_lines(before);
    check_bridge_slot(before);
    for (std::size_t j : st.first_for_free_line) FUZZ_CHECK("frame-delivered", st.messages[j].delivered);
}

// The lines' programs take their messages. Each line's next message that still waits, whose
// wait is not over and whose user is the same, then comes at once.
void lines_take_their_messages() {
    for (auto& line : board->inside) formats::store_typ(line.typ, formats::t_nix);
    std::vector<std::size_t> due;
    // More than the bridge keeps waiting, and which were dropped is its choice.
    if (st.messages.size() <= 64) {
        const auto at = wait_clock::now_ms();
        for (std::size_t n = 0; n < formats::older::slots; ++n)
            for (std::size_t j = st.next_of_line[n]; j < st.messages.size(); ++j) {
                const for_line& m = st.messages[j];
                if (m.line != n || m.delivered) continue;
                if (at < m.came_at + nodebridge::slot_wait.count() && m.line_epoch == st.line_epoch[n]) due.push_back(j);
                break;
            }
    }
    stage(nullptr, 0, false, 0);
    for (std::size_t j : due) FUZZ_CHECK("frame-waiting-delivered", st.messages[j].delivered);
}

void pass_time(std::chrono::milliseconds span) {
    std::array<bool, formats::older::slots> busy{};
    for (std::size_t n = 0; n < formats::older::slots; ++n)
        busy[n] = formats::load_typ(board->inside[n].typ) != formats::t_nix;
    wait_clock::advance_ms(span.count() + 1);
    // Whatever the wait was for, a partial frame's port has brought nothing for that long.
    if (span >= nodebridge::frame_wait) st.partial.clear();
    const auto at = wait_clock::now_ms();
    stage(nullptr, 0, false, 0);
    // A message whose wait is over while its line is still busy is dropped, never written later.
    for (for_line& m : st.messages)
        if (!m.delivered && busy[m.line] && m.came_by + nodebridge::slot_wait.count() <= at) m.dropped = true;
}

// --- what went out -------------------------------------------------------------------------------

// A frame without the place where a box stamps the frames it sends first: the end of the
// sender's field, where its text leaves room.
frame_bytes unstamped(frame_bytes f) {
    constexpr std::size_t stamp = 12, suser_chars = 2, suser_room = 160;
    if (f[1] <= suser_room - stamp) std::fill_n(f.begin() + suser_chars + suser_room - stamp, stamp, 0);
    return f;
}
std::vector<frame_bytes> unstamped(std::vector<frame_bytes> fs) {
    for (auto& f : fs) f = unstamped(f);
    return fs;
}

std::vector<frame_bytes> frames_of(const std::vector<std::uint8_t>& bytes) {
    std::vector<frame_bytes> fs(bytes.size() / frame_size);
    for (std::size_t i = 0; i < fs.size(); ++i) std::copy_n(bytes.begin() + i * frame_size, frame_size, fs[i].begin());
    return unstamped(fs);
}

// Whether `got` is `a` and `b` merged, each in its order.
bool merged(const std::vector<frame_bytes>& got, const std::vector<frame_bytes>& a, const std::vector<frame_bytes>& b) {
    if (got.size() != a.size() + b.size()) return false;
    std::vector<std::vector<char>> can(a.size() + 1, std::vector<char>(b.size() + 1, 0));
    can[0][0] = 1;
    for (std::size_t i = 0; i <= a.size(); ++i)
        for (std::size_t j = 0; j <= b.size(); ++j) {
            if (!can[i][j] || i + j == got.size()) continue;
            if (i < a.size() && got[i + j] == a[i]) can[i + 1][j] = 1;
            if (j < b.size() && got[i + j] == b[j]) can[i][j + 1] = 1;
        }
    return can[a.size()][b.size()] != 0;
}

void check_output() {
    for (int k = 1; k <= most_ports; ++k) {
        const auto& bytes = st.out[static_cast<std::size_t>(k)];
        if (k > st.ports) {
            FUZZ_CHECK("frame-only-own-ports", bytes.empty());
            continue;
        }
        FUZZ_CHECK("frame-whole-frames-out", bytes.size() % frame_size == 0);
        const auto got = frames_of(bytes);
        for (const auto& f : got) {
            formats::frame_typ g;
            std::memcpy(&g, f.data(), sizeof g);
            FUZZ_CHECK("frame-out-strings-inside", g.slot.suser.len <= 160 && g.slot.euser.len <= 160);
            FUZZ_CHECK("frame-out-filler", g.filler == 0 || g.filler == nodebridge::frame_by_contents);
        }
        const auto published = unstamped(st.published);
        if (k == 1) {
            for (const auto& f : got)
                FUZZ_CHECK("frame-never-back", std::find(published.begin(), published.end(), f) != published.end());
            FUZZ_CHECK("frame-published-everywhere", got == published);
        } else {
            FUZZ_CHECK("frame-passed-on-unchanged", merged(got, unstamped(st.passed_on), published));
        }
    }
}

// --- the box -------------------------------------------------------------------------------------

void set_up_box() {
    fuzz::silence_stdout();
    my_dos::start_up(my_dos::version::nodebridge);
    fossil::use_variant(fossil::variant::node_bridge);
    multi::start_up(multi::version::older);
    if (memory::create(fuzz::scratch() + "/memory") != memory::result::ok) std::abort();
    multi::multitasker = memory::make_far(0x2E4A, 0x0006);
    board = multi::board();
    if (!board) std::abort();
    for (int k = 1; k <= most_ports; ++k) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        const int line = first_line_fd + k;
        if (::dup2(sv[0], line) < 0) std::abort();
        ::close(sv[0]);
        ::fcntl(line, F_SETFL, O_NONBLOCK);
        peer[k] = sv[1];
        ::setenv(("ORBIT_COM" + std::to_string(k)).c_str(), ("fd " + std::to_string(line)).c_str(), 1);
        nodebridge::port[static_cast<std::size_t>(k)] = static_cast<std::int16_t>(k - 1);
    }
    c_fos::driver = driver_with_mailbox;
    for (int k = 1; k <= most_ports; ++k)
        if (!c_fos::driver_answers(static_cast<std::int16_t>(k - 1))) std::abort();
    wait_clock::use_manual(0);
}

void fill_board(const std::uint8_t* head) {
    std::memset(board, 0, sizeof *board);
    for (std::size_t n = 0; n < formats::older::slots; ++n) {
        mess_typ& s = board->inside[n];
        auto* p = formats::bytes_of(s);
        for (std::size_t i = 0; i < sizeof s; ++i) p[i] = static_cast<std::uint8_t>(n * 37 + i * 11);
        const std::uint8_t h = head[1 + n];
        static constexpr std::uint8_t states[] = {formats::s_online, formats::s_offline, formats::s_outside,
                                                  formats::s_chat};
        static constexpr std::uint8_t types[] = {formats::t_nix, formats::t_mes, claimed, formats::t_cha};
        s.state = states[(h >> 3) & 3];
        s.real_syno = aliases[h & 7];
        s.real_line = static_cast<std::uint8_t>(n + 1);
        s.from_syno = "Alt";
        s.from_line = 2;
        s.aktion = "Liest Nachrichten";
        s.baud = "14400";
        s.data = "Noch nicht gelesen";
        s.typ = types[(h >> 5) & 3];
    }
    nodebridge_typ& b = board->nodebridge;
    auto* p = formats::bytes_of(b);
    for (std::size_t i = 0; i < sizeof b; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
    b.typ = formats::t_nix;
    switch ((head[0] >> 3) & 3) {
    case 0:
        b.suser = "";
        b.euser = "";
        b.data = "";
        break;
    case 1: mailbox_publishes(); break;
    case 2:
        b.typ = claimed;
        st.stuck = true;
        break;
    case 3:  // an old frame's bytes, its lengths as they came
        b.suser.len = 0xFF;
        b.euser.len = 200;
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (set_up_box(), true);
    (void)ready;
    if (size < head_size) return 0;

    st = run_state{};
    st.ports = 1 + (data[0] & 3);
    nodebridge::ports = static_cast<std::int16_t>(st.ports);
    // Each input is a bridge's start: the frames an earlier input brought are not seen before.
    // libFuzzer runs one input twice when it looks for a leak, and the second run met the
    // first's frames as known.
    nodebridge::forget_identities();
    nodebridge::this_box = (data[0] & 4) ? "orbit" + std::string(154, 'x') : std::string(nodebridge::default_box);
    FUZZ_CHECK("frame-bridge-settles", nodebridge::quiet_ms() > 0);  // nothing left from the last input
    fill_board(data);

    std::size_t at = head_size;
    while (at + segment_head <= size) {
        const std::uint8_t event = data[at], ctrl = data[at + 1], publish = data[at + 2];
        std::size_t n = data[at + 3] | std::size_t{data[at + 4]} << 8;
        at += segment_head;
        n = std::min(n, size - at);
        if (event & 0x80) {
            mess_typ& line = board->inside[event & 7];
            ++st.line_epoch[event & 7];
            if (event & 0x40) {
                line.real_syno = aliases[(event >> 3) & 7];
                line.state = formats::s_online;
            } else {
                line.state = formats::s_offline;
            }
        }
        stage(data + at, n, (ctrl & 4) != 0, long{publish} * 16);
        at += n;
        if (ctrl & 1) pass_time(nodebridge::frame_wait);
        if (ctrl & 2) lines_take_their_messages();
        if (ctrl & 0x80) pass_time(nodebridge::slot_wait);
    }
    pass_time(std::max(nodebridge::frame_wait, nodebridge::slot_wait));
    collect_output();
    check_output();
    return 0;
}
