// The board unit's data side: attaching to the kernel, the board behind `multitasker`, the pop-up text.
#include <algorithm>
#include <cstdlib>

#include "platform/console/console.hpp"
#include "units/multi/multi.hpp"

namespace multi {

namespace {

constexpr std::size_t max_text = 255;

void append_cut(std::string& s, std::string_view more) {
    s.append(more.substr(0, max_text - std::min(max_text, s.size())));
}

}  // namespace

void fatal(std::string_view text) {
    console::writeln("Fataler Fehler:");
    console::writeln_utf8(text);
    console::writeln("Programm beendet !");
    console::flush();
    // A program that reports a failure does not end as if it had succeeded.
    std::exit(1);
}

formats::older::message_typ* board() { return memory::resolve_as<formats::older::message_typ>(multitasker); }

std::string popup_text(std::string_view from_syno, std::uint8_t from_line, std::string_view data) {
    std::string s;
    if (active == version::newer) append_cut(s, "Von ");
    append_cut(s, from_syno);
    append_cut(s, " (Line ");
    append_cut(s, my_dos::int2str(from_line));
    append_cut(s, "): ");
    append_cut(s, data);
    return s;
}

int popup_column(std::size_t length) {
    if (length >= popup_width) return 1;
    return 40 - static_cast<int>(length / 2);
}

attach_result attach(std::string_view m_path) {
    my_dos::file_typ f;
    my_dos::_assign(f, std::string(m_path) + sys_name, my_dos::m_both);
    my_dos::_reset(f);
    if (my_dos::io != 0) return attach_result::no_publication;
    multitasker = {};
    my_dos::_blockread(f, &multitasker, sizeof multitasker);
    // Behind the address: the host path of the memory, as long as a host path may be.
    char rest[4096];
    std::uint16_t n = my_dos::_blockread(f, rest, sizeof rest);
    my_dos::_close(f);
    if (multitasker.nil()) return attach_result::not_resident;
    // The address alone cannot tell a live kernel from one that ended without clearing it;
    // the memory behind it can, and a board that does not lie wholly inside it is not trusted.
    if (memory::attach(memory::mapping_path_of(std::string_view(rest, n))) != memory::result::ok || !board()) {
        memory::release();
        multitasker = {};
        return attach_result::not_resident;
    }
    return attach_result::attached;
}

void init_nodebridge(std::string_view mailbox_dir, std::string& m_path) {
    m_path = std::string(mailbox_dir) + "\\mail\\";
    switch (attach(m_path)) {
    case attach_result::no_publication: fatal("Fehler beim öffnen der SYSTEM.KRL Datei !!!");
    case attach_result::not_resident: fatal("KERNEL.EXE noch nicht resident geladen !!!");
    case attach_result::attached: break;
    }
    formats::store_typ(board()->nodebridge.typ, t_nix);
}

}  // namespace multi
