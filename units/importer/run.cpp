// The import run: answers, the list, one listed file from its name to its entry, the totals.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "formats/cp437.hpp"
#include "platform/console/console.hpp"
#include "platform/dos/dos.hpp"
#include "units/importer/importer.hpp"
#include "units/my_dos/my_dos.hpp"

namespace importer {

namespace {

constexpr std::uint8_t ctrl_z = 26;

// A copy of this many bytes or more may take a while (from a slow disk or a network mount): the
// lines before it reach the screen first.
constexpr std::int64_t shown_before_copy = 64 * 1024;

// The lines of files imported one after the other reach the screen together, at most every
// 100 ms, rather than one write per file: the screen shows the same, and a wait or a long copy
// shows them first.
constexpr auto shown_every = std::chrono::milliseconds(100);

[[noreturn]] void end_program(int code) {
    console::flush();
    std::exit(code);
}

std::string number(std::int64_t n) { return std::to_string(n); }

// Why a listed name is refused before anything is opened, or empty when it is not.
std::string_view refusal(const std::string& name, const std::string& cut) {
    if (name.find_first_of("\\/:") != std::string::npos || name.find("..") != std::string::npos)
        return " enthält einen Pfad, Datei wird übersprungen !";
    if (name.find_first_of("*?") != std::string::npos) return " enthält Platzhalter, Datei wird übersprungen !";
    // A NUL would end the path early and name another file than the entry does.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 32) return " enthält Steuerzeichen, Datei wird übersprungen !";
    if (cut == "FILES.DAT") return " ist der Katalog selbst, Datei wird übersprungen !";
    return {};
}

// Opens the source file as the copy reads it (read, denying all others) and measures it: 0 or
// the DOS error. The file stays open in `h` until its copy is done, so the size in the entry is
// the size of the very bytes copied, and a file that another line holds is waited for here,
// before the catalogue is touched, not while the catalogue is held against other runs.
// The open itself is the look at the entry: it refuses a link in the file's place (whenever it
// came there) and anything that is no plain file, and `kind` tells which it met.
std::uint8_t measure(const std::string& path, std::int64_t& size, dos::handle& h, dos::file_kind& kind) {
    bool waiting = false;
    dos::open_facts seen;
    dos::status s = dos::retry_while_held([&] {
        dos::status tried = dos::open(path, dos::access_read | dos::share_deny_all, h, dos::links::refuse, &seen);
        // While it waits, the name it waits for is on the screen.
        if (tried.held && !waiting) show_now();
        waiting = tried.held;
        return tried;
    });
    kind = seen.kind;
    if (!s.good()) return s.error;
    // The size from the open's own look, so it is the size of the very bytes the handle copies.
    size = seen.size;
    return 0;
}

// The source held from its measurement to the end of its copy.
struct held_source {
    dos::handle h = 0;
    bool open = false;
    ~held_source() {
        if (open) dos::close(h);
    }
};

void set_today(formats::date_typ& d) {
    const dos::date_rec today = dos::get_date();
    d.jahr = today.year;
    d.tag = today.day;
    d.monat = today.month;
    d.tdw = today.day_of_week;
}

}  // namespace

void reset() {
    close_catalogue();
    state = run_state{};
}

void start() {
    my_dos::start_up(my_dos::version::importer);
    console::clrscr();
    reset();
}

namespace {

// A message in code page 437. The same few messages are told for every file: ASCII text is the
// same in both, and the others are converted once.
std::string_view in_cp437(std::string_view utf8) {
    bool ascii = true;
    for (char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return utf8;
    struct converted {
        std::string utf8, cp437;
    };
    static std::vector<converted> known;
    for (const converted& k : known)
        if (k.utf8 == utf8) return k.cp437;
    // Numbers and names are told through show; what comes here is the program's own text, so
    // the list stays as short as the messages are few.
    if (known.size() >= 64) known.erase(known.begin());
    known.push_back({std::string(utf8), cp437::from_utf8(utf8)});
    return known.back().cp437;
}

// Writes held text through the console as it was told: the same calls, in the same order.
void write_through(std::string_view text, const std::vector<std::pair<std::size_t, std::uint8_t>>& colours,
                   std::size_t from) {
    std::size_t at = from;
    for (const auto& [where, colour] : colours) {
        if (where < from) continue;
        console::write(text.substr(at, where - at));
        console::textbackground(colour);
        at = where;
    }
    console::write(text.substr(at));
}

// The held text to the screen. A screen that is no terminal shows only the rows the last lines
// leave on it, and a transcript has no colours: the console takes the lines that will have
// scrolled away as lines of text, which it passes without drawing them, and only the last two
// screens' worth go through the screen as they were told, colours and all. So the screen ends,
// and the transcript reads, as if everything had been told line by line.
void show_held() {
    if (state.held.empty()) return;
    const std::string text = std::move(state.held);
    const auto colours = std::move(state.held_colours);
    state.held.clear();
    state.held_colours.clear();
    const std::size_t keep = 2 * static_cast<std::size_t>(console::screen_rows()) + 2;
    const std::size_t width = static_cast<std::size_t>(console::screen_columns());
    // Line ends, and whether every line is plain text that neither wraps nor moves the cursor.
    std::vector<std::size_t> ends;
    bool plain = console::cursor_column() == 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size() && plain; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            if (i - start >= width) plain = false;
            ends.push_back(i);
            start = i + 2;
            ++i;
        } else if (c < 32) {
            plain = false;
        }
    }
    std::size_t from = 0;
    if (plain && ends.size() > keep) {
        const std::size_t passed = ends.size() - keep;
        std::string lines;
        lines.reserve(ends[passed - 1] + 1);
        for (std::size_t n = 0, at = 0; n < passed; ++n) {
            lines.append(text, at, ends[n] - at);
            lines += '\n';
            at = ends[n] + 2;
        }
        console::writeln_lines(lines);
        from = ends[passed - 1] + 2;
        // The background in force where the lines told as they were resume.
        for (const auto& [where, colour] : colours)
            if (where < from) console::textbackground(colour);
    }
    write_through(text, colours, from);
}

void put(std::string_view cp437_text) {
    if (state.holding) state.held.append(cp437_text);
    else console::write(cp437_text);
}

}  // namespace

void background(std::uint8_t colour) {
    if (state.holding) state.held_colours.emplace_back(state.held.size(), colour);
    else console::textbackground(colour);
}

void show_now() {
    show_held();
    console::flush();
}

void say(std::string_view utf8) { put(in_cp437(utf8)); }

void say_line(std::string_view utf8) {
    put(in_cp437(utf8));
    put("\r\n");
}

void show(std::string_view cp437_text) { put(cp437_text); }

std::string ask(std::string_view prompt_utf8) {
    say(prompt_utf8);
    // A script that stops short must not have its missing answers taken as empty ones: an
    // empty directory answer means the root.
    if (console::input_ended()) {
        say_line();
        say_line("Eingabe beendet, Programm abgebrochen !");
        end_program(1);
    }
    return console::readln(max_line);
}

std::string normalise_directory(std::string answer) {
    if (answer.empty() || !(dos::is_separator(answer.back()) || answer.back() == ':')) answer += '\\';
    return answer;
}

std::string ask_directory(std::string_view prompt_utf8) { return normalise_directory(ask(prompt_utf8)); }

void text_reader::feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size() && !ended_;) {
        const char c = bytes[i];
        if (static_cast<std::uint8_t>(c) == ctrl_z) {
            ended_ = true;
            break;
        }
        if (c == '\n') {
            end_line();
            ++i;
            continue;
        }
        // The part of the line that fits is kept; the rest is passed over up to the line's end.
        const std::size_t stop = std::min(bytes.find_first_of(std::string_view("\n\x1a", 2), i), bytes.size());
        const std::size_t room = current_.size() < max_line + 1 ? max_line + 1 - current_.size() : 0;
        current_.append(bytes.substr(i, std::min(stop - i, room)));
        pending_ = true;
        i = stop;
    }
}

void text_reader::end_line() {
    // A CR right before the LF belongs to the line's end, not to its text; the 256th character
    // kept above is there only to tell that CR apart from a kept one.
    if (!current_.empty() && current_.back() == '\r') current_.pop_back();
    if (current_.size() > max_line) current_.resize(max_line);
    lines_.push_back(std::move(current_));
    current_.clear();
    pending_ = false;
}

std::vector<std::string> text_reader::finish() {
    // A last line without its LF keeps what it holds, a CR included.
    if (pending_) {
        if (current_.size() > max_line) current_.resize(max_line);
        lines_.push_back(std::move(current_));
    }
    current_.clear();
    pending_ = false;
    return std::move(lines_);
}

std::vector<std::string> dos_text_lines(std::string_view bytes) {
    text_reader reader;
    reader.feed(bytes);
    return reader.finish();
}

std::uint8_t open_list(std::string_view path, text_list& list) {
    const dos::file_kind kind = dos::kind_of(path, true);
    if (kind != dos::file_kind::regular && kind != dos::file_kind::missing) return not_regular;
    dos::handle h = 0;
    dos::status s = dos::open(path, dos::access_read | dos::share_compat, h);
    if (!s.good()) return s.error;
    text_reader reader;
    std::vector<char> chunk(65536);
    for (;;) {
        std::size_t got = 0;
        s = dos::read(h, chunk.data(), chunk.size(), got);
        if (!s.good() || got == 0) break;
        reader.feed({chunk.data(), got});
    }
    dos::close(h);
    if (!s.good()) return s.error;
    list.lines = reader.finish();
    list.next = 0;
    return 0;
}

outcome import_file(std::string name, std::string description) {
    my_dos::up_string(name);
    state.entry = formats::datei_typ{};
    state.entry.name = name;
    const std::string cut = state.entry.name.str();  // size and copy use the name as the entry holds it

    // What is told of a file before its copy is ready at one moment, so it goes to the screen
    // in one write (with the lines of the files before it, see run); a wait for a held file shows
    // its line at once all the same.
    console::lines_together report;
    say("Suche Datei...");
    show(name);
    std::string_view refused = refusal(name, cut);
    std::int64_t size = 0;
    std::uint8_t err = 0;
    held_source source;
    if (refused.empty()) {
        dos::file_kind kind = dos::file_kind::missing;
        err = cut.empty() ? std::uint8_t{dos::file_not_found} : measure(state.source_dir + cut, size, source.h, kind);
        source.open = !cut.empty() && err == 0;
        // An upload is published as it stands: a link would publish whatever it points at (a
        // system file as soon as a caller places such a link), and a FIFO or a device would hold
        // the copy for ever. Links are refused even where they point inside the upload
        // directory, since a link can be pointed elsewhere between a look and the copy.
        if (err != 0) {
            switch (kind) {
            case dos::file_kind::link: refused = " ist ein symbolischer Verweis, Datei wird übersprungen !"; break;
            case dos::file_kind::directory:
            case dos::file_kind::other: refused = " ist keine gewöhnliche Datei, Datei wird übersprungen !"; break;
            default: break;
            }
        }
    }
    if (refused.empty() && err != 0) {
        if (err == dos::file_not_found || err == dos::path_not_found) {
            refused = " wurde nicht gefunden, Datei wird übersprungen !";
        } else {
            say(" kann nicht geöffnet werden (Fehler ");
            say(number(err));
            refused = "), Datei wird übersprungen !";
        }
    }
    if (refused.empty() && size > INT32_MAX) refused = " ist zu groß für den Katalog, Datei wird übersprungen !";
    if (!refused.empty()) {
        say_line(refused);
        ++state.skipped;
        return outcome::skipped;
    }
    say_line(" wurde gefunden...");

    state.entry.komment = name + ": siehe Beschreibung !";
    say("Zugehöriger Kommentar: ");
    background(console::blue);
    show(state.entry.komment.view());
    background(console::black);
    say_line();

    say_line("Zeilenumbrüche werden eingefügt...");
    while (insert_break(description)) {
    }
    say_line("Zugehörige Beschreibung: ");
    background(console::red);
    show(description);
    background(console::black);
    say_line();

    say_line("Konvertiere Kommentar...");
    convert_breaks(description);

    say_line("Hole Dateigröße...");
    state.entry.kommentar = description;
    state.entry.uploader = state.uploader;
    state.entry.downzahl = 0;
    set_today(state.entry.datum);
    state.entry.file_size = static_cast<std::int32_t>(size);

    say("Registriere und kopiere Datei...( ");
    say(number(size / 1024));
    say_line(" KB )");
    // The copy of a large file takes a while; what it is busy with is on the screen first.
    if (size >= shown_before_copy) show_now();
    const outcome o = register_file(state.source_dir + cut, state.catalogue_dir, state.entry, source.h);
    if (o == outcome::registered) {
        ++state.imported;
        state.total += size;
    } else {
        ++state.skipped;
    }
    return o;
}

int run(std::string_view list_path, const next_file& next) {
    say("Öffne ");
    show(list_path);
    say_line("...");
    text_list list;
    if (std::uint8_t err = open_list(list_path, list); err != 0) {
        if (err == not_regular) {
            show(list_path);
            say_line(" ist keine gewöhnliche Datei !");
            return 1;
        }
        say("Kann ");
        show(list_path);
        say(" nicht öffnen (Fehler ");
        say(number(err));
        say_line(") !");
        return 1;
    }
    if (!check_catalogue()) return 1;

    std::string name, description;
    std::optional<console::lines_together> shown_together;
    std::chrono::steady_clock::time_point shown_at{};
    dos::before_waiting([] { show_now(); });
    struct no_more_waits {
        ~no_more_waits() {
            show_held();
            state.holding = false;
            dos::before_waiting(nullptr);
        }
    } waits_end;
    state.holding = !console::on_terminal();
    while (next(list, name, description)) {
        if (const auto now = std::chrono::steady_clock::now(); !shown_together || now - shown_at >= shown_every) {
            show_held();
            shown_together.reset();
            shown_together.emplace();
            shown_at = now;
        }
        if (import_file(name, description) == outcome::fatal) return 1;
    }
    show_held();
    state.holding = false;
    shown_together.reset();

    say("Insgesamt wurden ");
    say(number(state.imported));
    say(" Dateien ( ");
    say(number(state.total / 1024));
    say_line(" KB ) erfolgreich importiert !");
    close_catalogue();
    say("Schließe ");
    show(list_path);
    say_line("...");
    console::flush();
    return state.skipped == 0 ? 0 : 1;
}

}  // namespace importer
