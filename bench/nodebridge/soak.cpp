// Soak of the node bridge: boxes in a mesh over TCP on loopback, links cut and restored at random while users write.
//
//   nodebridge_soak BIN_DIR WORK_DIR [SECONDS [BOXES [SEED [TOPOLOGY [RATE]]]]]
//   (defaults 600 8 1 mesh 4: messages a second in all)
//   (WORK_DIR "-": a temporary directory of its own)
//
// Every box runs its kernel and its bridge; every bridge port listens on loopback, and this
// program is the cable: for each link it connects to both ends and copies the bytes, so that it
// can cut a link (closing both connections, as a line that drops) and restore it later
// (connecting again). At most a quarter of the links, and never all links of a box, are cut at
// once, so there is always a way between any two boxes. TOPOLOGY `mesh` links every box with
// every other; `ring` links box i with box i + 1 and the last with the first.
//
// Meanwhile this program plays every box's mailbox and users: it puts messages from one box's
// user to another's into the sending box's bridge slot (as the mailbox does: the fields, then
// the type), and takes the messages that pop up in line 1 of every box (as the line's program
// does), RATE a second in all; one in ten is for a box that is not there. Every frame seen on
// every link is counted by message and direction: with loop-safe bridges a message crosses a
// link in a direction at most once. At the end it stops writing, waits until the links have
// been quiet for 3 s, and reports
//   sent, delivered once, twice or more, lost, crossings of a link twice, frames after quiet,
//   and the bridges' resident memory at the start and at the end;
// exit code 0 when every message came exactly once, none crossed a link twice, nothing moved
// after the quiet, and no bridge grew by more than 8 MiB.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/board.hpp"
#include "formats/frame.hpp"
#include "tests/support/free_port.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const fs::path& log,
            const std::map<std::string, std::string>& env = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        int o = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = ::open("/dev/null", O_RDONLY);
        dup2(n, 0);
        dup2(o, 1);
        dup2(o, 2);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

int free_port() { return test_support::free_tcp_port(); }

int dial(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
}

struct box {
    fs::path dir;
    std::string name;
    pid_t kernel = -1, bridge = -1;
    formats::older::message_typ* board = nullptr;
    std::vector<int> ports;  // TCP port of each bridge port, in the bridge's order
    long rss_start = 0, rss_end = 0;
};

// One direction of a link: what came so far of the frame on its way.
struct direction {
    std::vector<std::uint8_t> partial;
    std::vector<std::uint8_t> pending;  // bytes read and not yet written on
};

struct cable {
    int a = 0, b = 0;    // box numbers
    int pa = 0, pb = 0;  // TCP ports of the two bridge ports
    int fa = -1, fb = -1;
    direction ab, ba;
    bool cut = false;
    steady::time_point change;
};

struct message {
    int from = 0, to = 0;
    int delivered = 0;
};

formats::older::message_typ* map_board(const fs::path& dir) {
    std::string krl = read_file(dir / "mail" / "system.krl");
    if (krl.size() < 5) return nullptr;
    std::uint16_t off = static_cast<std::uint8_t>(krl[0]) | static_cast<std::uint8_t>(krl[1]) << 8;
    std::uint16_t seg = static_cast<std::uint8_t>(krl[2]) | static_cast<std::uint8_t>(krl[3]) << 8;
    std::string path = krl.substr(4);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\0')) path.pop_back();
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return nullptr;
    void* p = ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    return reinterpret_cast<formats::older::message_typ*>(static_cast<std::uint8_t*>(p) + seg * 16u + off);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: nodebridge_soak BIN_DIR WORK_DIR [SECONDS [BOXES [SEED [mesh|ring [RATE]]]]]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const fs::path bin = argv[1];
    // "-": a directory of the run's own, removed at the end.
    const bool own_work = std::string(argv[2]) == "-";
    fs::path work = argv[2];
    if (own_work) {
        std::string tmpl = (fs::temp_directory_path() / "orbit-soak-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return 1;
        work = tmpl;
    }
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 600;
    const int boxes = argc > 4 ? std::atoi(argv[4]) : 8;
    const unsigned seed = argc > 5 ? static_cast<unsigned>(std::atoi(argv[5])) : 1;
    const bool ring = argc > 6 && std::string(argv[6]) == "ring";
    const double rate = argc > 7 ? std::atof(argv[7]) : 4.0;
    const int gap_ms = static_cast<int>(1000.0 / (rate > 0.1 ? rate : 0.1));
    std::mt19937 rnd(seed);
    fs::create_directories(work);

    std::vector<cable> links;
    std::vector<box> bx(static_cast<std::size_t>(boxes));
    // Whatever was started is ended by its process number, however the run ends.
    auto end_all = [&] {
        for (auto& b : bx) {
            if (b.bridge > 0) {
                kill(b.bridge, SIGTERM);
                waitpid(b.bridge, nullptr, 0);
            }
            if (b.kernel > 0) {
                kill(b.kernel, SIGTERM);
                waitpid(b.kernel, nullptr, 0);
            }
            b.bridge = b.kernel = -1;
        }
    };
    auto give_up = [&](const std::string& why, const box* b) {
        std::fprintf(stderr, "soak: %s\n", why.c_str());
        if (b) std::fprintf(stderr, "%s", read_file(b->dir / "bridge.log").c_str());
        end_all();
        if (own_work) fs::remove_all(work);
        return 1;
    };
    for (int i = 0; i < boxes; ++i)
        for (int j = i + 1; j < boxes; ++j)
            if (!ring || j == i + 1 || (i == 0 && j == boxes - 1 && boxes > 2)) {
                cable l;
                l.a = i;
                l.b = j;
                l.pa = free_port();
                l.pb = free_port();
                bx[static_cast<std::size_t>(i)].ports.push_back(l.pa);
                bx[static_cast<std::size_t>(j)].ports.push_back(l.pb);
                links.push_back(l);
            }

    std::printf("soak: %d boxes, %zu links (%s), %d s, seed %u\n", boxes, links.size(), ring ? "ring" : "mesh", seconds,
                seed);
    std::fflush(stdout);
    for (int i = 0; i < boxes; ++i) {
        box& b = bx[static_cast<std::size_t>(i)];
        b.dir = work / ("box" + std::to_string(i));
        b.name = "box" + std::to_string(i);
        fs::remove_all(b.dir);
        fs::create_directories(b.dir / "mail");
        b.kernel = spawn((bin / "orbit-kernel").string(), {b.dir.string()}, b.dir / "kernel.log");
    }
    for (auto& b : bx) {
        const auto end = steady::now() + 60s;
        while (!(b.board = map_board(b.dir)) && steady::now() < end) std::this_thread::sleep_for(20ms);
        if (!b.board) return give_up("the kernel of " + b.name + " did not come up", nullptr);
        auto& line = b.board->inside[0];
        line.real_syno = "u" + b.name.substr(3);
        line.state = formats::s_online;
        std::map<std::string, std::string> env{{"ORBIT_BOX_NAME", b.name}};
        std::vector<std::string> args{std::to_string(b.ports.size())};
        for (std::size_t k = 0; k < b.ports.size(); ++k) {
            args.push_back(std::to_string(k));
            env["ORBIT_COM" + std::to_string(k + 1)] = "tcp-listen 127.0.0.1:" + std::to_string(b.ports[k]);
        }
        args.push_back(b.dir.string());
        b.bridge = spawn((bin / "nodebridge").string(), args, b.dir / "bridge.log", env);
    }
    for (auto& l : links) {
        const auto end = steady::now() + 60s;
        while ((l.fa < 0 || l.fb < 0) && steady::now() < end) {
            if (l.fa < 0) l.fa = dial(l.pa);
            if (l.fb < 0) l.fb = dial(l.pb);
            if (l.fa < 0 || l.fb < 0) std::this_thread::sleep_for(20ms);
        }
        if (l.fa < 0 || l.fb < 0)
            return give_up("the bridge of " + bx[static_cast<std::size_t>(l.fa < 0 ? l.a : l.b)].name +
                               " does not listen",
                           &bx[static_cast<std::size_t>(l.fa < 0 ? l.a : l.b)]);
        l.change = steady::now() + std::chrono::milliseconds(500 + rnd() % 3000);
    }
    std::this_thread::sleep_for(1s);
    for (auto& b : bx) b.rss_start = rss_kib(b.bridge);

    std::vector<message> messages;
    std::map<std::pair<std::size_t, int>, int> crossings;  // (message, link*2+dir) -> times
    long twice_crossed = 0, frames_seen = 0, frames_after_quiet = 0;
    bool quiet_phase = false;
    std::vector<int> pending_slot(static_cast<std::size_t>(boxes), -1);  // a message waiting for the slot

    auto count_frame = [&](std::size_t li, int dir, const std::uint8_t* f) {
        ++frames_seen;
        if (quiet_phase) ++frames_after_quiet;
        formats::frame_typ fr;
        std::memcpy(&fr, f, sizeof fr);
        std::string data = fr.slot.data.str();
        if (data.rfind("m", 0) != 0) return;
        std::size_t id = std::strtoul(data.c_str() + 1, nullptr, 10);
        if (++crossings[{id, static_cast<int>(li) * 2 + dir}] == 2) ++twice_crossed;
    };

    auto shuttle = [&](std::size_t li, int from, int to, direction& d, int dir) {
        std::uint8_t buf[65536];
        for (;;) {
            ssize_t n = ::read(from, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                d.partial.push_back(buf[i]);
                if (d.partial.size() == formats::frame_size) {
                    count_frame(li, dir, d.partial.data());
                    d.partial.clear();
                }
            }
            d.pending.insert(d.pending.end(), buf, buf + n);
        }
        while (!d.pending.empty()) {
            ssize_t w = ::send(to, d.pending.data(), d.pending.size(), MSG_NOSIGNAL);
            if (w <= 0) break;
            d.pending.erase(d.pending.begin(), d.pending.begin() + w);
        }
    };

    const auto start = steady::now();
    const auto stop_sending = start + std::chrono::seconds(seconds);
    auto next_message = start;
    auto last_frame = steady::now();
    long last_seen = 0;
    std::size_t cut_now = 0;
    const std::size_t most_cut = std::max<std::size_t>(1, links.size() / 4);
    auto next_report = start + 10s;

    for (;;) {
        const auto now = steady::now();
        // Cuts and restorations.
        for (auto& l : links) {
            if (now < l.change || quiet_phase) continue;
            if (!l.cut) {
                // Never all links of a box, never more than a quarter at once.
                auto up_links = [&](int bxn) {
                    int n = 0;
                    for (const auto& o : links)
                        if (!o.cut && (o.a == bxn || o.b == bxn)) ++n;
                    return n;
                };
                if (cut_now < most_cut && up_links(l.a) > 1 && up_links(l.b) > 1) {
                    ::close(l.fa);
                    ::close(l.fb);
                    l.fa = l.fb = -1;
                    l.ab = {};
                    l.ba = {};
                    l.cut = true;
                    ++cut_now;
                }
                // A box that lost a link calls again after a second or more.
                l.change = now + std::chrono::milliseconds(1000 + rnd() % 3000);
            } else {
                l.fa = dial(l.pa);
                l.fb = dial(l.pb);
                if (l.fa >= 0 && l.fb >= 0) {
                    l.cut = false;
                    --cut_now;
                    l.change = now + std::chrono::milliseconds(500 + rnd() % 4000);
                } else {
                    if (l.fa >= 0) ::close(l.fa);
                    if (l.fb >= 0) ::close(l.fb);
                    l.fa = l.fb = -1;
                    l.change = now + 100ms;
                }
            }
        }
        // The mailboxes: a message into a free bridge slot.
        if (!quiet_phase && now >= next_message) {
            next_message = now + std::chrono::milliseconds(gap_ms / 2 +
                                                           static_cast<int>(rnd() % static_cast<unsigned>(gap_ms)));
            int from = static_cast<int>(rnd() % static_cast<unsigned>(boxes));
            int to = static_cast<int>(rnd() % static_cast<unsigned>(boxes - 1));
            if (to >= from) ++to;
            if (pending_slot[static_cast<std::size_t>(from)] < 0) {
                message m;
                m.from = from;
                // Now and then a message for a box that is not there: it must die out.
                m.to = rnd() % 10 == 0 ? -1 : to;
                messages.push_back(m);
                pending_slot[static_cast<std::size_t>(from)] = static_cast<int>(messages.size() - 1);
            }
        }
        for (int i = 0; i < boxes; ++i) {
            int m = pending_slot[static_cast<std::size_t>(i)];
            if (m < 0) continue;
            auto& slot = bx[static_cast<std::size_t>(i)].board->nodebridge;
            if (formats::load_typ(slot.typ) != formats::t_nix) continue;
            const message& msg = messages[static_cast<std::size_t>(m)];
            slot.suser = (msg.to < 0 ? std::string("nirgends") : bx[static_cast<std::size_t>(msg.to)].name) + "@u" +
                         std::to_string(msg.from);
            slot.euser = "x@u" + std::to_string(msg.to < 0 ? 0 : msg.to);
            slot.from_line = 1;
            slot.to_line = 1;
            slot.data = "m" + std::to_string(m);
            formats::store_typ(slot.typ, formats::t_mes);
            pending_slot[static_cast<std::size_t>(i)] = -1;
        }
        // The users: every message that pops up is taken.
        for (int i = 0; i < boxes; ++i) {
            auto& line = bx[static_cast<std::size_t>(i)].board->inside[0];
            if (formats::load_typ(line.typ) != formats::t_mes) continue;
            std::string data = line.data.str();
            if (data.rfind("m", 0) == 0) {
                std::size_t id = std::strtoul(data.c_str() + 1, nullptr, 10);
                if (id < messages.size()) ++messages[id].delivered;
            }
            formats::store_typ(line.typ, formats::t_nix);
        }
        // The cables.
        std::vector<pollfd> fds;
        for (auto& l : links)
            if (!l.cut) {
                fds.push_back({l.fa, POLLIN, 0});
                fds.push_back({l.fb, POLLIN, 0});
            }
        ::poll(fds.data(), fds.size(), 5);
        for (std::size_t li = 0; li < links.size(); ++li) {
            auto& l = links[li];
            if (l.cut) continue;
            shuttle(li, l.fa, l.fb, l.ab, 0);
            shuttle(li, l.fb, l.fa, l.ba, 1);
        }
        if (frames_seen != last_seen) {
            last_seen = frames_seen;
            last_frame = now;
        }
        if (now >= next_report && !quiet_phase) {
            next_report = now + 30s;
            long rss = 0;
            for (auto& b : bx) rss = std::max(rss, rss_kib(b.bridge));
            std::printf("soak: %lds, %zu messages, %ld frames on the links, %zu links cut, largest bridge %ld KiB\n",
                        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                        messages.size(), frames_seen, cut_now, rss);
            std::fflush(stdout);
        }
        if (!quiet_phase && now >= stop_sending) {
            // Every link up again, then nothing more is written.
            for (auto& l : links)
                if (l.cut) {
                    l.fa = dial(l.pa);
                    l.fb = dial(l.pb);
                    l.cut = false;
                }
            cut_now = 0;
            bool slots_done = true;
            for (int p : pending_slot) slots_done = slots_done && p < 0;
            if (slots_done) {
                quiet_phase = true;
                last_frame = now;
                frames_after_quiet = 0;
            }
        }
        if (quiet_phase && now - last_frame >= 3s) break;
        if (quiet_phase && now - stop_sending > 60s) break;
    }
    // Quiet for 3 s: nothing goes round. A last look at the links for a second more.
    frames_after_quiet = 0;
    const auto tail = steady::now() + 1s;
    while (steady::now() < tail) {
        std::vector<pollfd> fds;
        for (auto& l : links) {
            fds.push_back({l.fa, POLLIN, 0});
            fds.push_back({l.fb, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), 20);
        for (std::size_t li = 0; li < links.size(); ++li) {
            shuttle(li, links[li].fa, links[li].fb, links[li].ab, 0);
            shuttle(li, links[li].fb, links[li].fa, links[li].ba, 1);
        }
    }
    for (auto& b : bx) b.rss_end = rss_kib(b.bridge);

    long once = 0, more = 0, lost = 0, for_nobody = 0;
    for (const auto& m : messages) {
        if (m.to < 0) {
            ++for_nobody;
            if (m.delivered > 0) ++more;
        } else if (m.delivered == 1) ++once;
        else if (m.delivered > 1) ++more;
        else ++lost;
    }
    long grown = 0, largest = 0, first_largest = 0;
    for (const auto& b : bx) {
        grown = std::max(grown, b.rss_end - b.rss_start);
        largest = std::max(largest, b.rss_end);
        first_largest = std::max(first_largest, b.rss_start);
    }
    bool alive = true;
    for (auto& b : bx) alive = alive && ::waitpid(b.bridge, nullptr, WNOHANG) == 0;
    std::printf("soak: sent %zu (%ld for a box that is not there), delivered once %ld, more than once %ld, lost %ld\n",
                messages.size(), for_nobody, once, more, lost);
    std::printf(
        "soak: frames on the links %ld, a message twice over a link in one direction %ld, frames after quiet %ld\n",
        frames_seen, twice_crossed, frames_after_quiet);
    std::printf(
        "soak: resident memory of the largest bridge %ld KiB at the start, %ld KiB at the end, most grown %ld KiB\n",
        first_largest, largest, grown);
    std::printf("soak: bridges %s\n", alive ? "all running" : "NOT all running");
    end_all();
    if (own_work) fs::remove_all(work);
    const bool good = more == 0 && lost == 0 && twice_crossed == 0 && frames_after_quiet == 0 && grown < 8192 && alive;
    std::printf("soak: %s\n", good ? "passed" : "FAILED");
    return good ? 0 : 1;
}
