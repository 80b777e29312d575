// ansiview in a real terminal (tmux): real ANSI art shown as a terminal shows it, the trailing
// picture record never shown, Backspace, extended keys, ESC in the middle, filters without match.
#include "formats/cp437.hpp"
#include "tests/console/tmux_session.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using tmux_testing::colour_reader;
using tmux_testing::shell_quote;

#define NEED_TMUX() \
    if (!tmux_testing::available()) GTEST_SKIP() << "tmux is not installed"

// Real pictures with their trailing records, from the documentation of the ansilove package.
fs::path examples_dir() {
    const char* dir = std::getenv("ORBIT_ANSI_EXAMPLES");
    return dir && *dir ? fs::path(dir) : fs::path("/usr/share/doc/ansilove/examples");
}

std::vector<fs::path> example_pictures() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(examples_dir(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        auto ext = it->path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (it->is_regular_file() && ext == ".ans") out.push_back(it->path());
    }
    return out;
}

// What a terminal must be sent for the picture to look as the old console driver drew it: the
// text up to the first end-of-file mark, its CSI sequences as they are, every other byte its
// glyph, the four control codes carried out. The driver went on to the next row as soon as the
// last column was written, where a terminal waits for the next character; the column is
// followed here for that.
std::string terminal_stream(const std::vector<std::uint8_t>& pic) {
    std::string out;
    int x = 1, saved_x = 1;
    bool wrap = true;
    auto first_param = [](const std::string& body, std::size_t n) {
        std::size_t at = 0;
        for (std::size_t k = 0; k < n && at != std::string::npos; ++k) {
            at = body.find(';', at);
            if (at != std::string::npos) ++at;
        }
        if (at == std::string::npos || at >= body.size() || body[at] == ';') return 0;
        return std::atoi(body.c_str() + at);
    };
    for (std::size_t i = 0; i < pic.size() && pic[i] != 26; ++i) {
        std::uint8_t c = pic[i];
        if (c == 27 && i + 1 < pic.size() && pic[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < pic.size() && !(pic[j] >= 0x40 && pic[j] <= 0x7E)) ++j;
            std::string seq(pic.begin() + static_cast<long>(i), pic.begin() + static_cast<long>(j) + 1);
            std::string body = seq.substr(2, seq.size() - 3);
            out += seq;
            int n = std::max(1, first_param(body, 0));
            switch (seq.back()) {
            case 'H':
            case 'f': x = std::clamp(first_param(body, 1), 1, 80); break;
            case 'C': x = std::min(80, x + n); break;
            case 'D': x = std::max(1, x - n); break;
            case 's': saved_x = x; break;
            case 'u': x = saved_x; break;
            case 'J':
                if (body == "2") x = 1;
                break;
            case 'h':
            case 'l':
                if (body == "7" || body == "?7" || body == "=7") wrap = seq.back() == 'h';
                break;
            default: break;
            }
            if (seq == "\x1b[2J") out += "\x1b[H";  // the driver put the cursor home
            i = j;
        } else if (c == 10) {
            out +=
                "\x1b"
                "D";
        } else if (c == 7 || c == 8 || c == 13) {
            out += static_cast<char>(c);
            if (c == 8) x = std::max(1, x - 1);
            if (c == 13) x = 1;
        } else {
            out += cp437::glyph_utf8(c);
            if (x < 80) {
                ++x;
            } else if (wrap) {
                out +=
                    "\r\x1b"
                    "D";
                x = 1;
            }
        }
    }
    return out;
}

// Cells the way the PC showed them: the terminal's own default colours count as light grey on black.
struct pc_cell {
    std::string glyph;
    int fg, bg;
    bool bold;
    bool operator==(const pc_cell&) const = default;
};

std::vector<std::vector<pc_cell>> cells_of(tmux_testing::session& s) {
    std::vector<std::vector<pc_cell>> out;
    colour_reader reader;
    for (const auto& row : s.rows(true)) {
        std::vector<pc_cell> r;
        for (const auto& c : reader.row(row)) {
            int fg = c.fg < 0 ? 7 : c.fg, bg = c.bg < 0 ? 0 : c.bg;
            if (c.glyph == " ") fg = 0, r.push_back({c.glyph, fg, bg, false});  // a blank has no foreground
            else r.push_back({c.glyph, fg, bg, c.bold});
        }
        while (!r.empty() && r.back().glyph == " " && r.back().bg == 0) r.pop_back();
        out.push_back(r);
    }
    while (out.size() < 25) out.emplace_back();
    return out;
}

std::string joined(const std::vector<std::string>& rows) {
    std::string all;
    for (const auto& r : rows) all += r + "\n";
    return all;
}

bool row_starts(const std::string& screen, const std::string& text) { return screen.rfind(text, 0) == 0; }

// Shows the pictures one after another: each must look as the terminal shows it sent straight,
// and the keys act on them.
void pictures_look_right_and_keys_act(const std::vector<fs::path>& pictures) {
    ASSERT_GE(pictures.size(), 4u);
    test_support::temp_dir dir;
    fs::create_directory(dir / "pics");
    std::vector<std::string> names;
    for (const auto& p : pictures) {
        fs::copy_file(p, dir / "pics" / p.filename());
        names.push_back(p.filename().string());
    }
    std::sort(names.begin(), names.end());

    tmux_testing::session view(dir.path(), shell_quote(test_support::bin_path("ansiview")));
    ASSERT_TRUE(view.wait_for_text("Dateifilter:"));
    auto start = view.rows();
    EXPECT_EQ(start[0], "Ansi-Viewer V. 1.0");
    EXPECT_EQ(start[1], "ANSI.SYS muß installiert sein !!");
    EXPECT_EQ(start[2], "Nach jedem ANSI beliebige Taste drücken um fortzufahren...");
    EXPECT_EQ(start[3], "ESC um zu beenden, Backspace um die Datei zu löschen.. :) !");
    EXPECT_EQ(start[4], "Dateifilter:");
    view.type("PICS\\*.ANS");
    view.keys({"Enter"});

    // Keys by file: any key goes on, Backspace deletes, an extended key also passes the next file.
    const std::size_t deleted = 1, passed_by_extended_key = 2;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        if (i == passed_by_extended_key + 1) continue;  // shown, and passed without waiting
        ASSERT_TRUE(view.wait_for([&](const std::string& scr) { return row_starts(scr, names[i]); }));
        if (i == deleted + 1) {
            EXPECT_FALSE(fs::exists(dir / "pics" / names[deleted]));
        }

        auto bytes = test_support::read_bytes(dir / "pics" / names[i]);
        test_support::temp_dir ref_dir;
        // The same picture sent straight to a terminal of the same size, on a cleared screen,
        // with the name written at the top left in white.
        test_support::write_text(ref_dir / "stream", "\x1b[0;37;40m\x1b[H\x1b[2J" + terminal_stream(bytes) +
                                                         "\x1b[1;1H\x1b[0;97;40m" + names[i]);
        tmux_testing::session ref(ref_dir.path(), "cat stream");
        ASSERT_TRUE(ref.wait_for([&](const std::string& scr) { return row_starts(scr, names[i]); }));
        ASSERT_EQ(ref.wait_exit(), 0);

        auto shown = view.rows(), expected = ref.rows();
        EXPECT_EQ(joined(shown), joined(expected));
        EXPECT_TRUE(cells_of(view) == cells_of(ref)) << "the colours differ";
        // Behind the end-of-file mark sits the picture's record; none of it may show.
        auto eof = std::find(bytes.begin(), bytes.end(), 26);
        if (eof != bytes.end() && bytes.end() - eof > 20) {
            std::string record = cp437::to_utf8(std::string(eof + 1, eof + 21));
            EXPECT_EQ(joined(shown).find(record), std::string::npos) << record;
            EXPECT_EQ(joined(shown).find("SAUCE00" + std::string(reinterpret_cast<const char*>(&*(eof + 8)), 4)),
                      std::string::npos);
        }

        if (i == deleted) view.keys({"BSpace"});
        else if (i == passed_by_extended_key) view.keys({"Down"});
        else view.keys({"x"});
    }
    EXPECT_EQ(view.wait_exit(), 0);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(fs::exists(dir / "pics" / names[i]), i != deleted) << names[i];
}

TEST(ansiview, real_pictures_look_as_the_terminal_shows_them_and_keys_act) {
    NEED_TMUX();
    auto pictures = example_pictures();
    if (pictures.size() < 4) GTEST_SKIP() << "the ansilove examples are not installed";
    pictures_look_right_and_keys_act(pictures);
}

// Pictures of our own, so the keys are checked wherever the examples are missing: colours,
// cursor moves, save and restore, clearing, a full row that wraps, a trailing record.
std::vector<fs::path> own_pictures(const fs::path& dir) {
    fs::create_directories(dir);
    std::string row(80, '#');
    const std::pair<const char*, std::string> pics[] = {
        {"EINS.ANS",
         "\x1b[2J\x1b[1;33;44mEins\x1b[0m\r\n\x1b[31mrot\x1b[5C\x1b[1mhell\x1b[0m\r\n\x1a"
         "SAUCE00Titel Eins"},
        {"ZWEI.ANS",
         "\x1b[3;10H\x1b[42;30mZwei\x1b[s\x1b[10;1H\x1b[35munten\x1b[u\x1b[36m!\x1b[0m\x1a"
         "SAUCE00Titel Zwei"},
        {"DREI.ANS", "\x1b[7m" + row + "\r\n\x1b[0mnach Tab\x1b[2A\x1b[1;32m^\x1b[0m"},
        {"VIER.ANS", "\x1b[5;5H\x1b[1;37;41mVier\x1b[K\x1b[0m\r\n\xB0\xB1\xB2\xDB \x84\x94\x81\x1a"},
        {"FUENF.ANS", "\x1b[20;70H\x1b[34;47mF\x1b[1mue\x1b[0;30;46mnf\x1b[0m"},
    };
    std::vector<fs::path> out;
    for (const auto& [name, bytes] : pics) {
        test_support::write_text(dir / name, bytes);
        out.push_back(dir / name);
    }
    return out;
}

TEST(ansiview, own_pictures_look_as_the_terminal_shows_them_and_keys_act) {
    NEED_TMUX();
    test_support::temp_dir dir;
    pictures_look_right_and_keys_act(own_pictures(dir / "own"));
}

// Small pictures of our own with a trailing record.
void write_pictures(const fs::path& dir) {
    fs::create_directory(dir);
    test_support::write_text(dir / "A1.ANS",
                             "\x1b[2J\x1b[2;1H\x1b[1;33mErstes Bild\x1b[0m\r\n\x1a"
                             "SAUCE00Geheimtitel A");
    test_support::write_text(dir / "a2.ans",
                             "\x1b[3;5H\x1b[44mZweites\x1b[0m\x1a"
                             "SAUCE00Geheimtitel B");
    test_support::write_text(dir / "a3.ans", "Drittes\x1b[1CBild\x1a");
    test_support::write_text(dir / "b1.txt", "keins");
}

TEST(ansiview, esc_in_the_middle_ends_at_once) {
    NEED_TMUX();
    test_support::temp_dir dir;
    write_pictures(dir / "pics");
    tmux_testing::session view(dir.path(), shell_quote(test_support::bin_path("ansiview")));
    ASSERT_TRUE(view.wait_for_text("Dateifilter:"));
    view.type("pics/a?.ans");
    view.keys({"Enter"});
    ASSERT_TRUE(view.wait_for([](const std::string& scr) { return row_starts(scr, "A1.ANS"); }));
    EXPECT_NE(view.screen().find("Erstes Bild"), std::string::npos);
    EXPECT_EQ(view.screen().find("Geheimtitel"), std::string::npos);
    view.keys({"x"});
    ASSERT_TRUE(view.wait_for([](const std::string& scr) { return row_starts(scr, "a2.ans"); }));
    auto rows = view.rows();
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[2], "    Zweites");  // drawn where its sequence put it, on a cleared screen
    EXPECT_EQ(view.screen().find("Erstes"), std::string::npos);
    view.keys({"Escape"});
    EXPECT_EQ(view.wait_exit(), 0);
    EXPECT_EQ(view.screen().find("Drittes"), std::string::npos);
    // The shell's prompt comes on a cleared screen, not on the picture.
    EXPECT_EQ(view.screen().find("Zweites"), std::string::npos) << view.screen();
    EXPECT_EQ(view.screen().find("a2.ans"), std::string::npos) << view.screen();
    EXPECT_EQ(view.query("#{cursor_x},#{cursor_y}"), "0,0");
    for (auto n : {"A1.ANS", "a2.ans", "a3.ans"}) EXPECT_TRUE(fs::exists(dir / "pics" / n)) << n;
}

TEST(ansiview, a_filter_that_matches_nothing_ends_after_the_prompt) {
    NEED_TMUX();
    // A filter without a directory searches the root, not the current directory where the
    // pictures also are; "q:" is a drive mapped to the pictures.
    for (std::string filter : {"pics\\*.xyz", "nowhere\\*.ans", "", "q:*.txx", "q:\\a?.an", "*.zzq", "a?.ans"}) {
        SCOPED_TRACE(filter);
        test_support::temp_dir dir;
        write_pictures(dir / "pics");
        write_pictures(dir.path());
        tmux_testing::session view(dir.path(), shell_quote(test_support::bin_path("ansiview")), 80, 25,
                                   {{"ORBIT_DRIVE_Q", (dir / "pics").string()}});
        ASSERT_TRUE(view.wait_for_text("Dateifilter:"));
        if (!filter.empty()) view.type(filter);
        view.keys({"Enter"});
        EXPECT_EQ(view.wait_exit(), 0);
        auto rows = view.rows();
        EXPECT_EQ(rows[0], "Ansi-Viewer V. 1.0");
        EXPECT_EQ(rows[4], filter.empty() ? "Dateifilter:" : "Dateifilter: " + filter);
        EXPECT_EQ(rows[4].find("Geheim"), std::string::npos);
    }
}

TEST(ansiview, a_drive_filter_finds_in_directory_order_and_backspace_deletes_through_a_pipe) {
    test_support::temp_dir dir;
    write_pictures(dir / "pics");
    // Keys from a script: any key, Backspace, and the last file ends the run by itself.
    auto r = test_support::run_program("ansiview", {}, "q:\\A*.ANS\nx\b", {{"ORBIT_DRIVE_Q", (dir / "pics").string()}},
                                       dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("Ansi-Viewer V. 1.0\n"
                          "ANSI.SYS muß installiert sein !!\n"
                          "Nach jedem ANSI beliebige Taste drücken um fortzufahren...\n"
                          "ESC um zu beenden, Backspace um die Datei zu löschen.. :) !\n"
                          "Dateifilter: q:\\A*.ANS\n",
                          0),
              0u);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);  // a transcript has no sequences; moves on are blanks
    auto first = r.out.find("Erstes Bild"), second = r.out.find("Zweites"), third = r.out.find("Drittes Bild");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(third, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // Each picture comes on a cleared screen, so it begins a line of its own.
    EXPECT_EQ(r.out[second - 1], '\n');
    EXPECT_EQ(r.out[third - 1], '\n');
    EXPECT_EQ(r.out.find("Geheimtitel"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "pics" / "A1.ANS"));
    EXPECT_FALSE(fs::exists(dir / "pics" / "a2.ans"));
    EXPECT_TRUE(fs::exists(dir / "pics" / "a3.ans"));
    EXPECT_TRUE(fs::exists(dir / "pics" / "b1.txt"));
}

}  // namespace

TEST(ansiview_options, help_and_version_answer_without_running) {
    for (std::string option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        test_support::temp_dir dir;
        auto r = test_support::run_program("ansiview", {option}, "q:\\*.ANS\n", {}, dir.path());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find(option == "--help" ? "Aufruf: ansiview" : "ansiview (Orbit-Werkzeuge)"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Dateifilter:"), std::string::npos) << "the viewer ran";
    }
}
