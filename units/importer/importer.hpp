// What listimport and textimport share: answers, the list as DOS text, the description layout,
// the catalogue update and the import of one listed file, up to the totals.
//
// The two programs differ only in their dialogue and in how a list yields its next name and
// description; everything from there on is done here, once.
//
// A listed name comes from outside, so it is checked before anything is opened:
//
//   listed name                                      outcome
//   holds "\", "/", ":" or ".."                      refused with a message, skipped
//   holds "*" or "?"                                 refused (it would copy more than one file)
//   holds a control character (a NUL ends a path)    refused
//   is FILES.DAT                                     refused (it would be copied over the catalogue)
//   empty, missing or unopenable in the source       message, no copy, no entry, next line
//   a symbolic link, a directory, a FIFO or a device message, skipped
//   2 GB or more (no room in the entry's size)       message, skipped
//   copy fails (target cannot be created, disk full) message, nothing left behind, no entry
//
// These end the run with exit code 1, before anything more is copied:
//
//   files.dat missing, not openable, no plain file or shorter than its header, or its length
//   not 107 + 345 x `files` (checked before the first copy and again before each entry)
//   the list missing (after the "Öffne" line)
//   files.dat already holding 65535 entries (the count would wrap)
//   the entry cannot be written
//   standard input ended before every question was answered
//
// A run that skipped a listed file ends with exit code 1 after the totals; otherwise with 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/files.hpp"

namespace importer {

// Description layout.
constexpr std::size_t line_width = 78;  // columns of one screen line
constexpr std::size_t look_back = 25;   // how far before the 78th column a break may stand
constexpr std::size_t max_line = 255;   // longest text line, list lines and answers alike

// Run state, the unit's only mutable state. Directories end in "\" or ":" once asked; all
// text is code page 437.
struct run_state {
    std::string source_dir;
    std::string catalogue_dir;  // where the copies go as well
    std::string uploader;
    formats::datei_typ entry{};   // the entry being built
    std::uint16_t imported = 0;   // files registered so far
    std::int64_t total = 0;       // their bytes
    unsigned skipped = 0;         // listed files that were not registered
    std::uint16_t catalogue = 0;  // the catalogue's handle, open for the run once checked
    bool catalogue_open = false;
    // What is told of the files between two looks at the clock, held back while the screen is no
    // terminal (see show_held): the text as written, and where the background changes in it.
    bool holding = false;
    std::string held;
    std::vector<std::pair<std::size_t, std::uint8_t>> held_colours;
};
inline run_state state;

// Puts every field of the run state back to zero or empty.
void reset();
// Clears the screen and the run state; takes the shared file layer's importer version.
void start();

// Writes a message given in UTF-8 (the source's own text) in code page 437.
void say(std::string_view utf8);
void say_line(std::string_view utf8 = {});
// Writes text that is code page 437 already: names, paths, descriptions.
void show(std::string_view cp437_text);
// Sets the text background for what follows.
void background(std::uint8_t colour);
// Brings everything told so far to the screen now: before a wait or a long step.
void show_now();

// Writes the prompt and reads one answer of up to 255 characters. When standard input has
// ended before the answer, says so and ends the program with exit code 1.
std::string ask(std::string_view prompt_utf8);
// The same for a directory, normalised.
std::string ask_directory(std::string_view prompt_utf8);
// A "\" is appended unless the text already ends in a separator or ":" (so "" is the root).
std::string normalise_directory(std::string answer);

// A list file as DOS text: lines end in CR LF or LF, a ^Z (26) ends the text, a line keeps at
// most 255 characters. The list is read whole when opened, so copying a file that the list
// names can never wait for the list's own handle.
struct text_list {
    std::vector<std::string> lines;
    std::size_t next = 0;
    bool at_end() const { return next >= lines.size(); }
    std::string read_line() { return at_end() ? std::string() : lines[next++]; }
};
std::vector<std::string> dos_text_lines(std::string_view bytes);
// The same, fed piece by piece as the list is read: of each line no more than 255 characters
// are ever kept, the rest is passed over as it arrives.
class text_reader {
public:
    void feed(std::string_view bytes);
    std::vector<std::string> finish();

private:
    void end_line();
    std::vector<std::string> lines_;
    std::string current_;
    bool pending_ = false;  // a line has begun
    bool ended_ = false;    // a ^Z was met
};
// What open_list answers for a list that is no plain file (a FIFO, a device); no DOS code.
constexpr std::uint8_t not_regular = 0xFF;
// Reads the list; 0, the DOS error or not_regular.
std::uint8_t open_list(std::string_view path, text_list& list);

// Inserts the break (CR LF) of the first line that runs on past column 78 and has a break
// character at most 25 positions before that column, and tells whether it did. Every call starts
// afresh, so the caller repeats it until it answers false. A break whose CR LF would not fit
// within 255 characters is not made, so the repetition always ends.
bool insert_break(std::string& s);
// Turns each CR LF into blanks up to the next multiple of 78 characters.
void convert_breaks(std::string& s);

// Tells whether the catalogue of the catalogue directory can take entries; says why not. The
// catalogue stays open from here on (held only while an entry is made) until close_catalogue.
bool check_catalogue();
void close_catalogue();

enum class outcome { registered, skipped, fatal };

// Copies one file into the catalogue directory and appends its entry: the entry is written at
// the end before `files` is raised, so an interrupted import never leaves a count that names a
// missing entry. `source` is the file at source_path, open for reading and denying all others
// since it was measured; it is copied from that handle.
outcome register_file(std::string_view source_path, std::string_view catalogue_dir, const formats::datei_typ& e,
                      std::uint16_t source);

// Builds, shows, copies and registers one listed file.
outcome import_file(std::string name, std::string description);

// The run after the dialogue: opens the list, checks the catalogue, imports every file that
// next_file yields, writes the totals and the closing line. Gives the exit code.
using next_file = std::function<bool(text_list& list, std::string& name, std::string& description)>;
int run(std::string_view list_path, const next_file& next);

}  // namespace importer
