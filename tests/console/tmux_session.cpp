// The tmux session the terminal tests run their programs in.
#include "tests/console/tmux_session.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tmux_testing {

// Runs a shell command in a detached tmux server and reads back what its pane shows. The
// constructor starts the server on a socket in the given directory; later calls go through
// session::tmux, which names that socket, and the destructor kills the server. Results come back
// two ways: pane text captured on request, and an exit code that the wrapping shell writes to
// exit_file_. Rows captured with colours can be split into cells by colour_reader, whose colour
// state carries over between calls.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the quote closes, an escaped one follows
        // and a new quote opens: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

namespace {

// The command's exit status is dropped, so a tmux call that fails just yields whatever it printed,
// often nothing.
std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed");
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

bool available() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

session::session(const std::filesystem::path& dir, const std::string& shell_command, int width, int height,
                 const std::map<std::string, std::string>& env, bool watch_bell) {
    socket_ = (dir / "tmux.sock").string();
    exit_file_ = dir / "exit_code";
    std::string setup = "export LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=tmux-256color; unset NO_COLOR ORBIT_LOCAL_TTY; ";
    // These exports come after the defaults above, so env can override TERM or the locale.
    for (const auto& [k, v] : env) setup += "export " + k + "=" + shell_quote(v) + "; ";
    // The echo must directly follow the command, as $? holds only the latest status.
    std::string inner = setup + "cd " + shell_quote(dir.string()) + "; " + shell_command + "\necho $? > " +
                        shell_quote(exit_file_.string()) + "; exec sleep 300";
    // The pane lives on a few minutes after the command, long enough to be read, not much
    // longer should the test itself be killed before it closes the session.
    std::string size = " -x " + std::to_string(width) + " -y " + std::to_string(height);
    // Quoted twice because two shells unwrap it: the one popen starts, then the one tmux runs the
    // window's command with.
    std::string run = shell_quote("sh -c " + shell_quote(inner));
    if (watch_bell) {
        // The backslash gets the semicolon past the shell, so tmux sees it as its own command
        // separator. With -d the sleeping first window stays current, leaving the command's window
        // in the background.
        tmux("new-session -d" + size + " -s t 'exec sleep 300' \\; new-window -d -t t:1 " + run);
        target_ = "t:1";
    } else {
        tmux("new-session -d" + size + " -s t " + run);
    }
}

session::~session() { tmux("kill-server"); }

std::string session::tmux(const std::string& args) {
    // An empty configuration keeps the user's own tmux settings, such as another base index, from
    // changing results.
    return run_capture("LANG=C.UTF-8 LC_ALL=C.UTF-8 tmux -u -f /dev/null -S " + shell_quote(socket_) + " " + args +
                       " 2>/dev/null");
}

void session::keys(const std::vector<std::string>& names) {
    std::string args = "send-keys -t " + target_;
    for (const auto& n : names) {
        args += ' ';
        args += shell_quote(n);
    }
    tmux(args);
}

// With -l the text "Enter" is typed as five letters instead of pressing the key.
void session::type(const std::string& utf8_text) { tmux("send-keys -t " + target_ + " -l " + shell_quote(utf8_text)); }

std::string session::screen(bool with_colours) {
    return tmux("capture-pane -p -t " + target_ + (with_colours ? " -e" : ""));
}

std::vector<std::string> session::rows(bool with_colours) {
    std::vector<std::string> out;
    std::istringstream in(screen(with_colours));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<std::string> session::rows_with_history() {
    std::vector<std::string> out;
    // "-S -" starts the capture at the beginning of the history.
    std::istringstream in(tmux("capture-pane -p -S - -t " + target_));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

bool session::bell_rang() { return query("#{window_bell_flag}") == "1"; }

std::string session::query(const std::string& format) {
    std::string out = tmux("display-message -p -t " + target_ + " " + shell_quote(format));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

bool session::wait_for(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Testing before looking at the clock gives pred at least one try, even with a zero
        // timeout, and a last one after the final sleep.
        if (pred(screen())) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
}

bool session::wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
}

int session::wait_exit(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::ifstream in(exit_file_);
        int code = -1;
        // The file may be missing, or created but still empty; extraction fails in both cases and
        // the polling goes on.
        if (in >> code) return code;
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
}

std::vector<shown_cell> colour_reader::row(const std::string& row) {
    std::vector<shown_cell> out;
    for (std::size_t i = 0; i < row.size();) {
        if (row[i] == '\x1b' && i + 1 < row.size() && row[i + 1] == '[') {
            std::size_t end = row.find('m', i);
            // An unfinished sequence ends the row, keeping the cells read so far.
            if (end == std::string::npos) break;
            std::vector<int> ps;
            std::stringstream body(row.substr(i + 2, end - i - 2));
            std::string p;
            while (std::getline(body, p, ';')) ps.push_back(p.empty() ? 0 : std::stoi(p));
            // A bare ESC[m has no parameters and means a reset, like ESC[0m.
            if (ps.empty()) ps.push_back(0);
            for (std::size_t k = 0; k < ps.size(); ++k) {
                int v = ps[k];
                if (v == 0) {
                    fg = bg = -1;
                    bold = false;
                } else if (v == 1) bold = true;
                else if (v == 22) bold = false;
                else if (v >= 30 && v <= 37) fg = v - 30;
                else if (v >= 90 && v <= 97) fg = v - 90 + 8;
                else if (v == 39) fg = -1;
                else if (v >= 40 && v <= 47) bg = v - 40;
                else if (v == 49) bg = -1;
                else if ((v == 38 || v == 48) && k + 2 < ps.size() && ps[k + 1] == 5) {
                    (v == 38 ? fg : bg) = ps[k + 2];
                    // Skips the used parameters: in 38;5;1 the final 1 is a colour number and must
                    // not be read as bold.
                    k += 2;
                }
            }
            i = end + 1;
            continue;
        }
        std::size_t len = 1;
        auto c = static_cast<unsigned char>(row[i]);
        // The lead byte gives the UTF-8 length, so 0xE2 takes three bytes into one cell.
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        out.push_back({row.substr(i, len), fg, bg, bold});
        i += len;
    }
    return out;
}

}  // namespace tmux_testing
