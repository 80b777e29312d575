// A real terminal for the tests: a tmux session on a socket of its own, its pane read as text.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tmux_testing {

// Whether tmux is there to run the terminal tests.
bool available();

// Runs a shell command in a new detached session of the given size with a UTF-8 locale. When the
// command ends the pane stays, so what it left can still be read; its exit code lands in
// exit_file.
class session {
public:
    // With watch_bell the command runs in a second window that is not the current one, where
    // tmux notes a bell.
    session(const std::filesystem::path& dir, const std::string& shell_command, int width = 80, int height = 25,
            const std::map<std::string, std::string>& env = {}, bool watch_bell = false);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // tmux key names (Up, F1, Escape, BSpace, Enter, C-c, M-x) or, literal, text as typed.
    void keys(const std::vector<std::string>& names);
    void type(const std::string& utf8_text);

    // The pane's rows as UTF-8 text (trailing blanks kept off by tmux), or with colour sequences.
    std::vector<std::string> rows(bool with_colours = false);
    std::string screen(bool with_colours = false);

    // The rows that scrolled off the top, then the screen.
    std::vector<std::string> rows_with_history();

    // Whether the command sounded the bell (a session made with watch_bell).
    bool bell_rang();

    // A tmux format about the pane, such as "#{alternate_on}".
    std::string query(const std::string& format);

    // Polls the pane until pred holds; false when the time ran out.
    bool wait_for(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // The command's exit code once it has ended, -1 while it runs or after the timeout.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    const std::filesystem::path& exit_file() const { return exit_file_; }

private:
    std::string tmux(const std::string& args);
    std::string socket_;
    std::string target_ = "t";
    std::filesystem::path exit_file_;
};

// The colours tmux shows: one cell per character of a captured row.
struct shown_cell {
    std::string glyph;     // UTF-8
    int fg = -1, bg = -1;  // colour numbers, bright ones 8-15; -1 the terminal's default
    bool bold = false;
};

// tmux carries the colours from one row into the next, so a screen is read from its top.
struct colour_reader {
    int fg = -1, bg = -1;
    bool bold = false;
    std::vector<shown_cell> row(const std::string& text);
};

// Quotes a word for the shell.
std::string shell_quote(const std::string& s);

}  // namespace tmux_testing
