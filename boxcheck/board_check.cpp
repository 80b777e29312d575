// The node message board of a running kernel: slots claimed by a writer that is gone.
#include <atomic>
#include <string>

#include "boxcheck/boxcheck.hpp"
#include "boxcheck/marks.hpp"
#include "formats/board.hpp"
#include "platform/wait_clock/wait_clock.hpp"
#include "platform/memory/memory.hpp"
#include "units/my_dos/my_dos.hpp"

namespace boxcheck {

namespace {

// A live writer holds its claim for the moment it takes to fill the slot; a claim still there
// after this many looks, this far apart, is one to judge.
constexpr int looks = 10;
constexpr unsigned look_ms = 20;

std::uint8_t typ_now(std::uint8_t& typ) { return std::atomic_ref<std::uint8_t>(typ).load(std::memory_order_acquire); }

bool stays_claimed(std::uint8_t& typ) {
    for (int i = 0; i < looks; ++i) {
        if (typ_now(typ) != marks::t_claimed) return false;
        wait_clock::sleep_ms(look_ms);
    }
    return typ_now(typ) == marks::t_claimed;
}

void check_slot(const std::string& path, const std::string& where, std::uint8_t& typ) {
    if (typ_now(typ) != marks::t_claimed || !stays_claimed(typ)) return;
    switch (marks::claim_owner(typ)) {
    case marks::verdict::alive: return;
    case marks::verdict::unmarked:
        finding(path, where, "belegt (typ FFh), ohne dass ein Schreiber ihn füllt; die Belegung trägt keine Marke",
                fix::sysop);
        return;
    case marks::verdict::dead: break;
    }
    finding(path, where, "belegt (typ FFh) von einem Programm, das nicht mehr läuft", fix::repairable,
            "gibt den Slot frei (typ 0)");
    if (!opts.repair) return;
    // Freed only if it still holds the dead claim, so a writer that took it meanwhile keeps it.
    if (marks::free_dead_claim(typ)) repaired(path, where + ": Slot freigegeben (typ 0)", 1);
    else repair_failed(path, where + ": ein anderer Schreiber hat ihn inzwischen genommen");
}

}  // namespace

bool check_board(const directory& d) {
    const std::string name = d.file("SYSTEM.KRL");
    if (name.empty()) return false;
    const std::string path = d.join(name);
    checking(path);
    // Read as the node bridge reads it: the kernel's own opens are waited for.
    my_dos::file_typ f;
    my_dos::_assign(f, path, my_dos::m_r);
    my_dos::_reset(f);
    if (my_dos::io != 0) {
        finding(path, {}, "lässt sich nicht öffnen (DOS-Fehler " + num(my_dos::io) + ")", fix::sysop);
        return true;
    }
    std::string bytes(4096 + 4, '\0');
    const std::uint16_t n = my_dos::_blockread(f, bytes.data(), static_cast<std::uint16_t>(bytes.size()));
    my_dos::_close(f);
    bytes.resize(n);
    const memory::published p = memory::parse_publication(bytes);
    if (p.where.nil()) {
        note(path, "kein Kernel resident, das Board wird nicht geprüft");
        return true;
    }
    if (memory::attach(p.mapping_path) != memory::result::ok) {
        note(path, "der Kernel, den die Datei nennt, läuft nicht mehr; das Board wird nicht geprüft");
        memory::release();
        return true;
    }
    auto* board = memory::resolve_as<formats::older::message_typ>(p.where);
    if (!board) {
        finding(path, "Offset 0", "die Adresse des Boards liegt nicht ganz im Speicher des Kernels", fix::sysop);
        memory::release();
        return true;
    }
    for (int line = 1; line <= formats::older::slots; ++line) {
        auto& slot = board->inside[line - 1];
        check_slot(path, "Board, Slot der Zeile " + num(line), slot.typ);
    }
    check_slot(path, "Board, Bridge-Slot", board->nodebridge.typ);
    memory::release();
    return true;
}

}  // namespace boxcheck
