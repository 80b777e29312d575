// The indexer's run: open the message base, one index record per message, numbers from info.dat.
#include "hdrtab/indexer.hpp"

#include <random>

#include "formats/cp437.hpp"
#include "hdrtab/header_reader.hpp"
#include "platform/console/console.hpp"

namespace hdrtab {

namespace {

using namespace my_dos;

void open_error(const char* what, std::uint8_t code) {
    console::writeln(std::string("Fehler beim \x99" "ffnen der ") + what + " ! (Error: " + int2str(code) + ")");
}

}  // namespace

int rebuild_index(std::string s1) {
    if (s1.empty() || (s1.back() != ':' && s1.back() != '\\')) s1 += '\\';
    m_path = s1;
    const std::string idx_na = s1 + "mails.idx";
    const std::string msg_na = s1 + "mails.msg";

    // mails.msg and info.dat are tried before the index is cut, so a base that cannot be read
    // keeps the index it had.
    file_typ f2;
    f2.buffered = true;  // held deny-all: nobody changes it under the read-ahead
    _assign(f2, msg_na, m_both);
    _reset(f2);
    if (io != 0) {
        open_error("Daten-Datei", io);
        return 1;
    }
    read_info();
    if (io != 0) {
        open_error("Info-Datei", io);
        _close(f2);
        return 1;
    }
    file_typ f1;
    _assign(f1, idx_na, m_both);
    _rewrite(f1);
    if (io != 0) {
        open_error("Index-Datei", io);
        _close(f2);
        return 1;
    }

    std::int32_t nr = 0;
    console::writeln("Bearbeite Nachrichten...");
    std::minstd_rand colours{std::random_device{}()};
    int result = 0;
    while (!_eof(f2)) {
        ++nr;
        console::textcolor(static_cast<std::uint8_t>(1 + colours() % 15));
        console::writeln("Bearbeite Nr.: " + int2str(nr));
        formats::mail_header mail_buf{};
        mail_buf.head_pos = _filepos(f2);
        if (!get_one_header(f2, mail_buf)) break;
        if (io != 0) {
            // Without info.dat no number can be handed out; stop rather than hand one out twice.
            open_error("Info-Datei", io);
            result = 1;
            break;
        }
        mail_buf.data_pos = _filepos(f2);
        mail_buf.del = 0;
        mail_buf.neu = 1;
        mail_buf.point = 0;
        _blockwrite(f1, &mail_buf, sizeof mail_buf);
        _seek(f2, _filepos(f2) + mail_buf.size);
    }
    _close(f1);
    _close(f2);
    return result;
}

int run(int argc, char** argv) {
    start_up(version::hdrtab);
    console::clrscr();
    console::textcolor(console::white);
    console::writeln("Messagebase-Index Creat Utility");
    console::textcolor(console::light_grey);
    if (argc < 2) {
        console::writeln("Aufruf: hdrtab.exe Pfad");
        console::flush();
        return 2;
    }
    int code = rebuild_index(cp437::from_utf8(argv[1]));
    console::flush();
    return code;
}

}  // namespace hdrtab
