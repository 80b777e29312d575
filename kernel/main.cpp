// orbit-kernel: the stand-in for the mailbox's resident kernel and the sysop's hand on its board.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/kernel.hpp"
#include "platform/cli/cli.hpp"

namespace {

constexpr const char* usage =
    "Aufruf: orbit-kernel MAILBOX_DIR [--at SSSS:OOOO]\n"
    "        orbit-kernel MAILBOX_DIR [--board-file DATEI] state LINE STATE [ALIAS]\n"
    "        orbit-kernel MAILBOX_DIR [--board-file DATEI] send LINE TEXT... [--from ALIAS] [--from-line N] [--typ TYP]\n"
    "        orbit-kernel MAILBOX_DIR bridge VON AN TEXT... [--from-line N] [--to-line N]\n"
    "        orbit-kernel MAILBOX_DIR [--board-file DATEI] show\n"
    "        orbit-kernel MAILBOX_DIR area VERZEICHNIS [--security N] [--costs N] [--upload ja|nein]\n"
    "                     [--flags TEXT] [--no-cost-flags TEXT]\n"
    "\n"
    "STATE: offline outside online konferenz chat mine_single mine_multi mine_wait re_login\n"
    "       (auch mit s_ davor, oder als Zahl)\n"
    "TYP:   mes cha kon sen emp akt min bla log (auch mit t_ davor, oder als Zahl)\n";

int usage_error() {
    std::fputs(usage, stderr);
    return 2;
}

std::optional<long> number(const std::string& s, long lo, long hi) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 0);
    if (s.empty() || *end != '\0' || v < lo || v > hi) return std::nullopt;
    return v;
}

std::string joined(const std::vector<std::string>& words, std::size_t from) {
    std::string s;
    for (std::size_t i = from; i < words.size(); ++i) s += (i > from ? " " : "") + words[i];
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (cli::answer_standard_options(
            argc, argv,
            {"orbit-kernel",
             "orbit-kernel MAILBOX_DIR [--at SSSS:OOOO]\n"
             "       orbit-kernel MAILBOX_DIR [--board-file DATEI] state|send|bridge|show ...\n"
             "       orbit-kernel MAILBOX_DIR area VERZEICHNIS [--security N] [--costs N] [--upload ja|nein]",
             "Steht für den residenten Kernel der Box: hält das Nachrichtenbrett der Leitungen\n"
             "im Speicher der Box und veröffentlicht es in system.krl; die Befehle setzen\n"
             "Leitungszustände, hinterlassen Nachrichten und zeigen das Brett; area legt einen\n"
             "neuen, leeren Dateibereich (files.dat) an."}))
        return 0;
    if (argc < 2) return usage_error();
    kernel::board_choice board{argv[1], std::nullopt};
    std::map<std::string, std::string> options;
    std::vector<std::string> words;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) == 0) {
            if (i + 1 >= argc) return usage_error();
            options[a] = argv[++i];
        } else {
            words.push_back(a);
        }
    }
    auto option = [&](const char* name) -> std::optional<std::string> {
        auto it = options.find(name);
        if (it == options.end()) return std::nullopt;
        std::string v = it->second;
        options.erase(it);
        return v;
    };
    board.board_file = option("--board-file");

    int rc = 2;
    if (words.empty()) {
        memory::far_pointer at = memory::make_far(kernel::default_segment, kernel::default_offset);
        if (auto where = option("--at")) {
            auto colon = where->find(':');
            if (colon == std::string::npos) return usage_error();
            auto seg = number("0x" + where->substr(0, colon), 0, 0xFFFF);
            auto off = number("0x" + where->substr(colon + 1), 0, 0xFFFF);
            if (!seg || !off) return usage_error();
            at = memory::make_far(static_cast<std::uint16_t>(*seg), static_cast<std::uint16_t>(*off));
        }
        if (board.board_file || !options.empty()) return usage_error();
        return kernel::stay_resident(board.mailbox_dir, at);
    }

    const std::string& command = words[0];
    if (command == "state" && (words.size() == 3 || words.size() == 4)) {
        auto line = number(words[1], 0, 255);
        auto state = kernel::state_by_name(words[2]);
        if (!line || !state) return usage_error();
        std::optional<std::string> alias;
        if (words.size() == 4) alias = words[3];
        if (!options.empty()) return usage_error();
        rc = kernel::set_state(board, static_cast<int>(*line), *state, alias);
    } else if (command == "send" && words.size() >= 3) {
        kernel::message m;
        auto line = number(words[1], 0, 255);
        if (!line) return usage_error();
        m.line = static_cast<int>(*line);
        m.text = joined(words, 2);
        if (auto from = option("--from")) m.from = *from;
        if (auto fl = option("--from-line")) {
            auto n = number(*fl, 0, 255);
            if (!n) return usage_error();
            m.from_line = static_cast<int>(*n);
        }
        if (auto t = option("--typ")) {
            auto typ = kernel::typ_by_name(*t);
            if (!typ || *typ == 0) return usage_error();
            m.typ = *typ;
        }
        if (!options.empty()) return usage_error();
        rc = kernel::send(board, m);
    } else if (command == "bridge" && words.size() >= 4) {
        kernel::bridge_message m{words[1], words[2], joined(words, 3)};
        for (auto [name, field] : {std::pair{"--from-line", &m.from_line}, std::pair{"--to-line", &m.to_line}}) {
            if (auto v = option(name)) {
                auto n = number(*v, 0, 255);
                if (!n) return usage_error();
                *field = static_cast<std::uint8_t>(*n);
            }
        }
        if (!options.empty()) return usage_error();
        rc = kernel::bridge(board, m);
    } else if (command == "area" && words.size() == 2 && !board.board_file) {
        kernel::area_settings a;
        a.directory = words[1];
        for (auto [name, field] : {std::pair{"--security", &a.security}, std::pair{"--costs", &a.costs}}) {
            if (auto v = option(name)) {
                auto n = number(*v, 0, 0xFFFF);
                if (!n) return usage_error();
                *field = static_cast<std::uint16_t>(*n);
            }
        }
        if (auto v = option("--upload")) {
            if (*v != "ja" && *v != "nein") return usage_error();
            a.upload_allowed = *v == "ja";
        }
        if (auto v = option("--flags")) a.flags = *v;
        if (auto v = option("--no-cost-flags")) a.no_cost_flags = *v;
        if (!options.empty()) return usage_error();
        rc = kernel::new_area(a);
    } else if (command == "show" && words.size() == 1 && options.empty()) {
        rc = kernel::show(board);
    } else {
        return usage_error();
    }
    return rc;
}
