// The chat under kill -9: four copies chat while random ones are killed and started again.
//
//   chat_faults --peer PATH [--kills N] [--seed S]
//
// PATH is the fault peer (a chat copy without a screen). After every kill the copy is started
// again and the run waits until it has joined: it receives from every other copy, and every
// other copy receives from it. That none hangs is what the wait sees; a wait that runs out is a
// hang. At the end every copy's record of what it received is read: within each sender's
// session the numbers only grow (nothing shown twice, nothing out of order). One line: kills,
// seed, tokens checked, broken promises; exit 1 when any broke.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/swap.hpp"

namespace fs = std::filesystem;

namespace {

std::string peer, dir, swapfile;
std::array<pid_t, 5> pids{};
std::array<std::string, 5> sessions{};

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

pid_t start(int line) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        const std::string l = std::to_string(line);
        execl(peer.c_str(), peer.c_str(), swapfile.c_str(), l.c_str(), dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Waits for `done` with a deadline; false when it runs out.
template <class F>
bool wait_for(F done, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string received(int line, int from) {
    return text_of(fs::path(dir) / ("r" + std::to_string(line) + "." + sessions[line] + ".from" + std::to_string(from)));
}

// Line `line`'s current session takes part: it has text from every copy's current session,
// its own included, and every other copy has text from it.
bool joined(int line) {
    const std::string mine = ";" + std::to_string(line) + "." + sessions[line] + ".";
    for (int p = 1; p <= 4; ++p) {
        const std::string theirs = ";" + std::to_string(p) + "." + sessions[p] + ".";
        if (received(line, p).find(theirs) == std::string::npos) return false;
        if (p != line && received(p, line).find(mine) == std::string::npos) return false;
    }
    return true;
}

bool learn_session(int line, const std::string& old) {
    const fs::path file = fs::path(dir) / ("session" + std::to_string(line));
    return wait_for(
        [&] {
            const std::string s = text_of(file);
            if (s.size() != 8 || s == old) return false;
            sessions[line] = s;
            return true;
        },
        30000);
}

struct verdict {
    long tokens = 0, fragments = 0, broken = 0;
};

// Within a sender's session the numbers only grow; bytes that form no whole token (the end of a
// killed sender's stream, or the first of a stream to a new session) are counted apart.
void check(const fs::path& file, verdict& v) {
    const std::string s = text_of(file);
    std::map<std::string, long> last;
    std::size_t at = 0;
    while ((at = s.find(';', at)) != std::string::npos) {
        const std::size_t bar = s.find('|', at);
        const std::string token = s.substr(at + 1, bar == std::string::npos ? std::string::npos : bar - at - 1);
        at = at + 1;
        // L.EEEEEEEE.NNNNNNNN
        if (bar == std::string::npos || token.size() != 19 || token[1] != '.' || token[10] != '.' ||
            token.find(';') != std::string::npos) {
            ++v.fragments;
            continue;
        }
        const std::string sender = token.substr(0, 10);
        const long n = std::strtol(token.substr(11).c_str(), nullptr, 10);
        auto it = last.find(sender);
        if (it != last.end() && n <= it->second) {
            if (v.broken < 5)
                std::fprintf(stderr, "%s: %s after %ld\n", file.filename().c_str(), token.c_str(), it->second);
            ++v.broken;
        }
        last[sender] = n;
        ++v.tokens;
    }
}

}  // namespace

int main(int argc, char** argv) {
    long kills = 1000;
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--peer") peer = argv[i + 1];
        else if (a == "--kills") kills = std::atol(argv[i + 1]);
        else if (a == "--seed") seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::puts("chat_faults --peer PATH [--kills N] [--seed S]");
        return 0;
    }
    if (peer.empty()) return 2;
    std::string tmpl = (fs::temp_directory_path() / "chat_faults.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 2;
    dir = tmpl;
    swapfile = dir + "/ch_swap.krl";
    {
        std::ofstream out(swapfile, std::ios::binary);
        const std::vector<char> zeros(formats::swap_writer_size, 0);
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    const auto began = std::chrono::steady_clock::now();
    int hangs = 0;
    for (int l = 1; l <= 4; ++l) {
        pids[l] = start(l);
        if (!learn_session(l, "")) ++hangs;
    }
    for (int l = 1; l <= 4 && hangs == 0; ++l)
        if (!wait_for([&] { return joined(l); }, 30000)) {
            std::fprintf(stderr, "line %d never joined\n", l);
            ++hangs;
        }
    std::mt19937 rng(seed);
    long done = 0;
    std::vector<double> rejoin_ms;  // from the kill until the new copy chats both ways
    for (; done < kills && hangs == 0; ++done) {
        const int l = static_cast<int>(rng() % 4) + 1;
        // Sometimes at once, sometimes after the copies have chatted a while.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
        const auto killed = std::chrono::steady_clock::now();
        kill(pids[l], SIGKILL);
        int status = 0;
        waitpid(pids[l], &status, 0);
        const std::string old = sessions[l];
        pids[l] = start(l);
        if (!learn_session(l, old) || !wait_for([&] { return joined(l); }, 30000)) {
            std::fprintf(stderr, "after kill %ld: line %d did not join again, or a survivor hung\n", done + 1, l);
            ++hangs;
        }
        rejoin_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed).count());
    }
    std::sort(rejoin_ms.begin(), rejoin_ms.end());
    for (int l = 1; l <= 4; ++l) {
        kill(pids[l], SIGKILL);
        int status = 0;
        waitpid(pids[l], &status, 0);
    }
    verdict v;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("r", 0) == 0) check(e.path(), v);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf(
        "splitchat: %ld kills, seed %u, %.1f s, %ld tokens checked, %ld fragments, %d hangs, %ld broken promises\n",
        done, seed, secs, v.tokens, v.fragments, hangs, v.broken);
    if (!rejoin_ms.empty())
        std::printf("splitchat: kill to chatting again both ways: median %.1f ms, max %.1f ms\n",
                    rejoin_ms[rejoin_ms.size() / 2], rejoin_ms.back());
    fs::remove_all(dir);
    return hangs == 0 && v.broken == 0 ? 0 : 1;
}
