// The kernel's subcommands: what the mailbox does on the board, done by hand on a running kernel or a board file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "formats/board.hpp"
#include "formats/cp437.hpp"
#include "kernel/kernel.hpp"
#include "platform/dos/dos.hpp"

namespace kernel {

namespace {

using namespace std::chrono_literals;

// A writer marks a free slot with this before filling it, so two writers never fill one slot;
// readers take it for a type they do not show, and other writers see the slot busy.
constexpr std::uint8_t t_claimed = 0xFF;
constexpr auto poll_interval = 50ms;

constexpr const char* typ_names[] = {"t_nix", "t_mes", "t_cha", "t_kon", "t_sen",
                                     "t_emp", "t_akt", "t_min", "t_bla", "t_log"};
constexpr const char* state_names[] = {"s_offline", "s_outside",     "s_online",     "s_konferenz",
                                       "s_chat",    "s_mine_single", "s_mine_multi", "s_mine_wait"};

std::string typ_text(std::uint8_t t) {
    if (t < std::size(typ_names)) return typ_names[t];
    if (t == t_claimed) return "belegt";
    return std::to_string(t);
}

std::string state_text(std::uint8_t s) {
    if (s < std::size(state_names)) return state_names[s];
    if (s == formats::re_login) return "re_login";
    return std::to_string(s);
}

template <std::size_t N>
std::string shown(const formats::pstring<N>& s) {
    // Built by appending: GCC 12 at -O3 takes a literal put in front of a string for a possible
    // overlap (-Wrestrict).
    // Every byte as its glyph: a control character that came in a frame (an escape sequence)
    // shows as the box's screen shows it and never acts on the sysop's terminal.
    std::string quoted(1, '"');
    quoted += cp437::to_utf8(s.view());
    quoted += '"';
    return quoted;
}

// Polls `free` until it holds, telling the sysop once what is waited for. Gives up when the
// kernel the slot lives in has ended meanwhile (for the memory board).
template <typename Free>
bool wait_for(Free&& free, const std::string& busy, bool in_memory) {
    for (bool told = false; !free();) {
        if (in_memory && !memory::owner_alive()) {
            std::fprintf(stderr, "Der Kernel ist nicht mehr resident.\n");
            return false;
        }
        if (!told) {
            told = true;
            std::printf("%s ist belegt, warte ...\n", busy.c_str());
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(poll_interval);
    }
    return true;
}

bool line_in(int line, int slots) {
    if (line >= 1 && line <= slots) return true;
    std::fprintf(stderr, "Line %d gibt es nicht, das Board hat die Lines 1 bis %d.\n", line, slots);
    return false;
}

// The running kernel's board, attached through system.krl.
formats::older::message_typ* running_board(const std::string& mailbox_dir, memory::far_pointer& at) {
    std::string krl = krl_dos_path(mailbox_dir);
    auto bytes = read_publication(krl);
    if (!bytes) {
        std::fprintf(stderr, "%s kann nicht gelesen werden.\n", cp437::to_utf8_text(krl).c_str());
        return nullptr;
    }
    memory::published p = memory::parse_publication(*bytes);
    at = p.where;
    if (!at.nil() && memory::attach(p.mapping_path) == memory::result::ok)
        if (auto* board = memory::resolve_as<formats::older::message_typ>(at)) return board;
    std::fprintf(stderr, "Kein Kernel resident für %s.\n", mailbox_dir.c_str());
    return nullptr;
}

// A board file of the newer layout, opened for reading and writing beside the lines' programs.
struct board_file {
    dos::handle h = 0;
    bool open = false;
    ~board_file() {
        if (open) dos::close(h);
    }

    bool open_or_create(const std::string& path) {
        auto mode = static_cast<std::uint8_t>(dos::access_read_write | dos::share_deny_none);
        dos::status st = dos::retry_while_held([&] { return dos::open(path, mode, h); });
        if (st.error == dos::file_not_found) {
            formats::newer::message_typ empty{};
            std::size_t done = 0;
            if (dos::retry_while_held([&] { return dos::create(path, 0, h); }).good()) {
                dos::write(h, &empty, sizeof empty, done);
                dos::close(h);
            }
            st = dos::retry_while_held([&] { return dos::open(path, mode, h); });
        }
        open = st.good();
        if (!open) std::fprintf(stderr, "Die Board-Datei %s kann nicht geöffnet werden.\n", path.c_str());
        return open;
    }

    static std::int64_t at(int line, std::size_t field) {
        return static_cast<std::int64_t>(line - 1) * formats::mess_size + static_cast<std::int64_t>(field);
    }

    bool read(int line, formats::newer::mess_typ& r) {
        std::int64_t pos = 0;
        std::size_t done = 0;
        r = {};
        return dos::seek(h, at(line, 0), dos::from_start, pos).good() && dos::read(h, &r, sizeof r, done).good() &&
               done == sizeof r;
    }

    // One field (or a run of neighbouring fields) of a record, leaving the rest as others wrote it.
    bool write(int line, std::size_t field, const void* bytes, std::size_t size) {
        std::int64_t pos = 0;
        std::size_t done = 0;
        return dos::seek(h, at(line, field), dos::from_start, pos).good() && dos::write(h, bytes, size, done).good() &&
               done == size;
    }
    template <typename Field>
    bool write(int line, const formats::newer::mess_typ& r, const Field& f) {
        auto field = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(&f) - formats::bytes_of(r));
        return write(line, field, &f, sizeof f);
    }
};

void print_slot(int n, std::uint8_t typ, std::uint8_t state, const formats::pstring<40>& real_syno,
                const formats::pstring<40>& from_syno, std::uint8_t from_line, const formats::pstring<255>& data) {
    std::printf("Line %2d  %-6s  %-13s  Alias %s  von %s (Line %u)  Text %s\n", n, typ_text(typ).c_str(),
                state_text(state).c_str(), shown(real_syno).c_str(), shown(from_syno).c_str(), unsigned{from_line},
                shown(data).c_str());
}

}  // namespace

std::optional<std::uint8_t> state_by_name(const std::string& s) {
    for (std::size_t i = 0; i < std::size(state_names); ++i)
        if (s == state_names[i] || s == state_names[i] + 2) return static_cast<std::uint8_t>(i);
    if (s == "re_login") return formats::re_login;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (!s.empty() && *end == '\0' && v >= 0 && v <= 255) return static_cast<std::uint8_t>(v);
    return std::nullopt;
}

std::optional<std::uint8_t> typ_by_name(const std::string& s) {
    for (std::size_t i = 0; i < std::size(typ_names); ++i)
        if (s == typ_names[i] || s == typ_names[i] + 2) return static_cast<std::uint8_t>(i);
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (!s.empty() && *end == '\0' && v >= 0 && v < t_claimed) return static_cast<std::uint8_t>(v);
    return std::nullopt;
}

int set_state(const board_choice& b, int line, std::uint8_t state, const std::optional<std::string>& alias) {
    if (b.board_file) {
        if (!line_in(line, formats::newer::slots)) return 2;
        board_file f;
        formats::newer::mess_typ r;
        if (!f.open_or_create(*b.board_file) || !f.read(line, r)) return 1;
        r.state = state;
        r.real_line = static_cast<std::uint8_t>(line);
        if (alias) r.real_syno = cp437::from_utf8(*alias);
        bool good = f.write(line, r, r.state) && f.write(line, r, r.real_syno) && f.write(line, r, r.real_line);
        return good ? 0 : 1;
    }
    if (!line_in(line, formats::older::slots)) return 2;
    memory::far_pointer at;
    auto* board = running_board(b.mailbox_dir, at);
    if (!board) return 1;
    auto& slot = board->inside[line - 1];
    slot.state = state;
    slot.real_line = static_cast<std::uint8_t>(line);
    if (alias) slot.real_syno = cp437::from_utf8(*alias);
    return 0;
}

int send(const board_choice& b, const message& m) {
    std::string text = cp437::from_utf8(m.text), from = cp437::from_utf8(m.from);
    const std::string busy = "Line " + std::to_string(m.line);

    if (b.board_file) {
        if (!line_in(m.line, formats::newer::slots)) return 2;
        board_file f;
        formats::newer::mess_typ r;
        if (!f.open_or_create(*b.board_file)) return 1;
        bool unreadable = false;
        wait_for([&] { return (unreadable = !f.read(m.line, r)) || r.typ == formats::t_nix; }, busy, false);
        if (unreadable) return 1;
        r.from_syno = from;
        r.from_line = static_cast<std::uint8_t>(m.from_line.value_or(formats::newer::konsole));
        r.data = text;
        r.typ = m.typ;
        // The type goes last: a reader that sees it finds the text already there.
        bool good = f.write(m.line, r, r.from_syno) && f.write(m.line, r, r.from_line) && f.write(m.line, r, r.data) &&
                    f.write(m.line, r, r.typ);
        return good ? 0 : 1;
    }

    if (!line_in(m.line, formats::older::slots)) return 2;
    memory::far_pointer at;
    auto* board = running_board(b.mailbox_dir, at);
    if (!board) return 1;
    auto& slot = board->inside[m.line - 1];
    // The claim carries the memory's owner mark, so one left by a writer that was killed is
    // told from a live one and given back.
    auto claim = [&] {
        if (memory::claim(slot.typ, t_claimed)) return true;
        memory::release_orphan(slot.typ, t_claimed);
        return false;
    };
    if (!wait_for(claim, busy, true)) return 1;
    slot.from_syno = from;
    slot.from_line = static_cast<std::uint8_t>(m.from_line.value_or(formats::older::konsole));
    slot.data = text;
    memory::publish(slot.typ, m.typ);
    return 0;
}

int bridge(const board_choice& b, const bridge_message& m) {
    if (b.board_file) {
        std::fprintf(stderr, "Eine Board-Datei hat keinen Bridge-Slot.\n");
        return 2;
    }
    memory::far_pointer at;
    auto* board = running_board(b.mailbox_dir, at);
    if (!board) return 1;
    auto& slot = board->nodebridge;
    // The node bridge sets the type back to 0 on every pass whether or not a message waited,
    // so the slot is filled while its type is 0 and then published, without a mark between.
    if (!wait_for([&] { return formats::load_typ(slot.typ) == formats::t_nix; }, "Der Bridge-Slot", true)) return 1;
    slot.suser = cp437::from_utf8(m.suser);
    slot.euser = cp437::from_utf8(m.euser);
    slot.from_line = m.from_line;
    slot.to_line = m.to_line;
    slot.data = cp437::from_utf8(m.text);
    formats::store_typ(slot.typ, formats::t_mes);
    return 0;
}

int show(const board_choice& b) {
    if (b.board_file) {
        board_file f;
        if (!f.open_or_create(*b.board_file)) return 1;
        std::printf("Board-Datei %s\n", b.board_file->c_str());
        formats::newer::mess_typ r;
        for (int n = 1; n <= formats::newer::slots && f.read(n, r); ++n)
            print_slot(n, r.typ, r.state, r.real_syno, r.from_syno, r.from_line, r.data);
        return 0;
    }
    memory::far_pointer at;
    auto* board = running_board(b.mailbox_dir, at);
    if (!board) return 1;
    std::printf("Board bei %04X:%04X\n", unsigned{at.segment}, unsigned{at.offset});
    for (int n = 1; n <= formats::older::slots; ++n) {
        const auto& s = board->inside[n - 1];
        print_slot(n, formats::load_typ(s.typ), s.state, s.real_syno, s.from_syno, s.from_line, s.data);
    }
    const auto& br = board->nodebridge;
    std::printf("Bridge   %-6s  von %s  an %s  Lines %u/%u  Text %s\n", typ_text(formats::load_typ(br.typ)).c_str(),
                shown(br.suser).c_str(), shown(br.euser).c_str(), unsigned{br.from_line}, unsigned{br.to_line},
                shown(br.data).c_str());
    return 0;
}

}  // namespace kernel
