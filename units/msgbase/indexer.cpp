// The indexer's run: open the message base, one index record per message, numbers from info.dat.
#include "units/msgbase/indexer.hpp"

#include <chrono>
#include <optional>
#include <random>
#include <vector>

#include "formats/cp437.hpp"
#include "units/msgbase/header_reader.hpp"
#include "units/new_file/new_file.hpp"
#include "platform/console/console.hpp"
#include "platform/dos/dos.hpp"

namespace msgbase {

namespace {

using namespace my_dos;

// The program's messages are written here as UTF-8; the console takes code page 437.
void say(const std::string& utf8) { console::writeln(cp437::from_utf8(utf8)); }

void open_error(const char* what, std::uint8_t code) {
    say(std::string("Fehler beim Öffnen der ") + what + " ! (Error: " + int2str(code) + ")");
}

// The longest of the three file names, which every path must still hold.
constexpr std::size_t longest_name = 9;
constexpr std::size_t longest_path = 254;

// Files that cannot serve as the message base: a FIFO or a device would block or never end,
// and one file under two names would be waited for by the program that holds it itself.
bool refuse_odd_files(const std::string& idx_na, const std::string& msg_na, const std::string& info_na) {
    struct named {
        const char* shown;
        const std::string& path;
    } files[] = {{"mails.msg", msg_na}, {"mails.idx", idx_na}, {"info.dat", info_na}};
    for (const named& f : files) {
        dos::file_kind k = dos::kind_of(f.path);
        if (k == dos::file_kind::other || k == dos::file_kind::directory) {
            say(std::string("Fehler: ") + f.shown + " ist keine gewöhnliche Datei !");
            return true;
        }
    }
    for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = a + 1; b < 3; ++b)
            if (dos::same_file(files[a].path, files[b].path)) {
                say(std::string("Fehler: ") + files[b].shown + " und " + files[a].shown + " sind dieselbe Datei !");
                return true;
            }
    return false;
}

// The new index, gathered and written in large pieces.
struct index_writer {
    new_file::replacement file;
    std::vector<std::uint8_t> out;

    std::uint8_t flush() {
        if (out.empty()) return 0;
        std::size_t done = 0;
        const dos::status s = dos::write(file.h, out.data(), out.size(), done);
        const bool whole = done == out.size();
        out.clear();
        if (!s.good()) return s.error;
        return whole ? 0 : dos::disk_full;
    }
    std::uint8_t put(const formats::mail_header& m) {
        const auto* b = formats::bytes_of(m);
        out.insert(out.end(), b, b + sizeof m);
        return out.size() >= pieces ? flush() : 0;
    }
    static constexpr std::size_t pieces = 64 * 1024;
};

void write_error(std::uint8_t code) { say("Fehler beim Schreiben der Index-Datei ! (Error: " + int2str(code) + ")"); }

}  // namespace

int rebuild_index(std::string s1, progress shown) {
    if (s1.empty() || (s1.back() != ':' && s1.back() != '\\')) s1 += '\\';
    if (s1.size() + longest_name > longest_path) {
        // A longer name would be cut and name another file than the one meant.
        say("Fehler: Der Pfad ist zu lang (mit Dateinamen höchstens 254 Zeichen) !");
        return 1;
    }
    m_path = s1;
    const std::string idx_na = s1 + "mails.idx";
    const std::string msg_na = s1 + "mails.msg";
    if (refuse_odd_files(idx_na, msg_na, s1 + "info.dat")) return 1;

    // mails.msg and info.dat are tried before the index is claimed, so a base that cannot be read
    // keeps the index it had.
    file_typ f2;
    f2.buffered = true;  // held deny-all: nobody changes it under the read-ahead
    _assign(f2, msg_na, m_both);
    _reset(f2);
    if (io != 0) {
        open_error("Daten-Datei", io);
        return 1;
    }
    // The counter keeps info.dat open for the run, held only while it is used.
    info_counter numbers;
    numbers.change([](formats::info_typ&) { return false; });
    if (io != 0) {
        open_error("Info-Datei", io);
        _close(f2);
        return 1;
    }
    // The old index is claimed as a create of it would claim it (a held one is waited for, a
    // read-only one refused) and held deny-all until the new one is in its place; the new one
    // grows beside it, so a run that dies or fails leaves the old one as it was. The message base
    // held deny-all keeps a second run out, so no other lock is taken for the replacement.
    new_file::claim_rules rules;
    rules.guard_mode = m_both;
    rules.wait_for_holder = true;
    rules.one_run_per_directory = false;
    index_writer f1;
    io = new_file::begin(idx_na, f1.file, rules).error;
    if (io != 0) {
        open_error("Index-Datei", io);
        _close(f2);
        return 1;
    }

    std::int32_t nr = 0;
    const bool show = shown == progress::shown;
    if (show) console::writeln("Bearbeite Nachrichten...");
    std::minstd_rand colours{std::random_device{}()};
    int result = 0;
    bool keep_old_index = false;  // the run failed: the new index is dropped
    const std::int64_t msg_size = _filesize(f2);
    std::string line = "Bearbeite Nr.: ";
    const std::size_t line_prefix = line.size();
    // The progress lines go to the screen together, at most every 100 ms, rather than one
    // write per message: the screen shows the same, and a wait for info.dat shows them first.
    using progress_clock = std::chrono::steady_clock;
    constexpr auto progress_every = std::chrono::milliseconds(100);
    std::optional<console::lines_together> shown_together;
    progress_clock::time_point shown_at{};
    if (show) dos::before_waiting([] { console::flush(); });
    while (!_eof(f2)) {
        ++nr;
        if (show) {
            if (const auto now = progress_clock::now(); !shown_together || now - shown_at >= progress_every) {
                shown_together.reset();
                shown_together.emplace();
                shown_at = now;
            }
            console::textcolor(static_cast<std::uint8_t>(1 + colours() % 15));
            line.resize(line_prefix);
            line += int2str(nr);
            console::writeln(line);
        }
        formats::mail_header mail_buf{};
        mail_buf.head_pos = _filepos(f2);
        header_result got = get_one_header(f2, mail_buf, numbers);
        if (got == header_result::no_message) break;
        if (got == header_result::info_failed) {
            // Without info.dat no number can be handed out; stop rather than hand one out twice.
            // The run has failed, so the old index stays in its place.
            open_error("Info-Datei", io);
            keep_old_index = true;
            result = 1;
            break;
        }
        if (got == header_result::counter_at_end) {
            say("Fehler: Der Zähler in info.dat ist am Ende (2147483647), "
                "keine weitere Nummer frei ! Der Index endet hier.");
            result = 1;
            break;
        }
        mail_buf.data_pos = _filepos(f2);
        mail_buf.del = 0;
        mail_buf.neu = 1;
        mail_buf.point = 0;
        if ((io = f1.put(mail_buf)) != 0) {
            write_error(io);
            keep_old_index = true;
            result = 1;
            break;
        }
        // Positions are reckoned in 64 bits: a body said to reach past the end of the file
        // leaves nothing behind it, and the next pass finds no further message.
        std::int64_t next = std::int64_t{mail_buf.data_pos} + mail_buf.size;
        _seek(f2, std::min(next, msg_size + 1));
    }
    shown_together.reset();
    if (show) dos::before_waiting(nullptr);
    if (!keep_old_index) io = f1.flush();
    if (io != 0 && !keep_old_index) {
        write_error(io);
        keep_old_index = true;
        result = 1;
    }
    if (!keep_old_index) {
        // The old index's permissions go over to the new one as it takes its place.
        const dos::status put = new_file::finish(f1.file);
        if (!put.good()) {
            write_error(put.error);
            result = 1;
        }
    } else {
        new_file::abandon(f1.file);
    }
    _close(f2);
    return result;
}

}  // namespace msgbase
