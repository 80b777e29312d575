// Kills the writing programs at random moments and fills their disk, then checks what they promise.
//
//   orbit_faults --bin DIR --program NAME [--kills N] [--disk-full N] [--seed S] [--pending TEXT]...
//
// --pending names promises (by a part of their text) whose mend has not landed: they are
// counted and shown but do not fail the run.
//
// For each trial a fresh, real file set is made in a scratch directory; the program is started
// on it and either killed with SIGKILL at a random moment of its run, or run under a file-size
// limit (RLIMIT_FSIZE, the disk being full at that point). Then the files are checked, the
// program is run again undisturbed and the files are checked once more:
//
//   hdrtab      info.dat keeps its size and every byte but the counter, the counter never goes
//               back; mails.idx is the old index or the complete new one, its records numbered
//               one by one from where the counter stood; no scratch file is left after the rerun;
//               the rerun indexes every message; a full disk is never reported as success
//   listimport  files.dat is its header plus one entry per counted file, or the next run says
//   textimport  it is not and stops (exit 1) leaving it as it is; every counted entry's file is
//               there whole; a published file that is imported again is the old or the new one,
//               never a part; after the rerun nothing but the catalogue and its files is left
//               and every listed file is registered
//   acctmig     users.dat (users.krt) is the old file or the complete new one; a scratch file
//   userexport  left by a kill is cleared by the rerun; the rerun gives the complete new file;
//               a full disk leaves the old file and reports the failure
//   splitsetup  the same for ch_swap.krl
//   boxcheck    --repair on a box with a wrong count, a cut index and a dead chat copy: each file
//               is as it was or whole (the count set, the complete new index numbered from the
//               counter, each swap record the old one or the same marked as left); no scratch
//               file is left after the rerun, which ends with 0 on a whole box
//
// Exit code 0 when every promise held, 1 when one broke (each broken promise is printed).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "formats/files.hpp"
#include "formats/info.hpp"
#include "formats/mail_header.hpp"
#include "formats/swap.hpp"
#include "formats/user.hpp"
#include "units/chat/chat.hpp"

namespace fs = std::filesystem;

namespace {

std::string bin_dir;
std::mt19937_64 rng;
std::map<std::string, int> broken;  // promise -> times broken
int trials_run = 0;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <typename R>
std::string record_bytes(const R& r) {
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// Deterministic content for a name, so a copy can be compared with what it should be.
std::string pattern(const std::string& seed, std::size_t size) {
    std::string s(size, '\0');
    std::uint64_t x = std::hash<std::string>{}(seed) | 1;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        s[i] = static_cast<char>(x);
    }
    return s;
}

// Promises whose mend is still pending: counted and shown, but they do not fail the run.
std::vector<std::string> pending;
std::map<std::string, int> broken_pending;

bool is_pending(const std::string& name) {
    for (const auto& p : pending)
        if (name.find(p) != std::string::npos) return true;
    return false;
}

void promise(bool kept, const std::string& name, const std::string& detail = {}) {
    if (kept) return;
    if (is_pending(name)) {
        ++broken_pending[name];
        return;
    }
    if (broken[name]++ < 3)
        std::fprintf(stderr, "  broken: %s%s%s\n", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
}

struct outcome {
    int code = -1;        // exit code, or 128 + signal
    bool killed = false;  // ended by our kill
    std::string out;
    double seconds = 0;
};

enum class disturbance { none, kill, disk_full };

// Runs the program; kills it after `delay` (kill), or limits the size of the files it writes
// to `limit` bytes (disk_full).
outcome run(const std::string& program, const std::vector<std::string>& args, const std::string& input,
            const std::map<std::string, std::string>& env, const fs::path& cwd, disturbance d,
            std::chrono::microseconds delay = {}, std::uint64_t limit = 0) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) std::abort();
    const std::string path = bin_dir + "/" + program;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(out_pipe[1], 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        if (d == disturbance::disk_full) {
            // A full disk answers a write with an error; the signal would end the program instead.
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &rl);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (!input.empty() && ::write(in_pipe[1], input.data(), input.size()) < 0) {
    }
    ::close(in_pipe[1]);
    outcome o;
    if (d == disturbance::kill) {
        // The output is drained meanwhile, so the program never waits on a full pipe.
        ::fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
        auto until = t0 + delay;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
            if (n > 0) o.out.append(buf, static_cast<std::size_t>(n));
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                o.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                pid = -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= until) break;
            struct timespec ts = {0, 50000};
            ::nanosleep(&ts, nullptr);
        }
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            o.killed = true;
        }
        ::fcntl(out_pipe[0], F_SETFL, 0);
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        o.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    if (pid > 0) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        o.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return o;
}

// --- the programs --------------------------------------------------------------------------------

// One writing program: how to make its files, run it, and check them.
struct subject {
    std::string name;
    std::function<void(const fs::path&)> make;  // fresh file set
    std::function<outcome(const fs::path&, disturbance, std::chrono::microseconds, std::uint64_t)> start;
    std::function<std::uint64_t(const fs::path&)> written;  // bytes it writes, for disk-full points
    std::function<void(const fs::path&, const outcome&, bool after_rerun, std::string& state)> check;
};

// hdrtab ------------------------------------------------------------------------------------------

constexpr int messages = 4000;
constexpr std::int32_t first_number = 1000;

formats::info_typ base_info() {
    formats::info_typ i;
    std::memset(&i, 0, sizeof i);
    i.anrufe = 4711;
    i.up = 12;
    i.down = 34;
    i.lastcaller = "Erika Muster";
    i.counter = first_number;
    i.nummer = "0815";
    return i;
}

// The index the base had before the run: whole records, but none the run would write.
std::string old_index() { return std::string(7 * sizeof(formats::mail_header), '\x5A'); }

subject hdrtab_subject() {
    subject s;
    s.name = "hdrtab";
    s.make = [](const fs::path& dir) {
        std::string msg;
        for (int k = 0; k < messages; ++k) {
            std::string body = "Nachricht " + std::to_string(k) + "\r\n" +
                               std::string(static_cast<std::size_t>(k % 50), 'x');
            msg += "ABS: Absender " + std::to_string(k) + "\r\nEMP: Alle\r\nBET: Betreff " + std::to_string(k) +
                   "\r\nEDA: 202601011200\r\nLEN: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        write_file(dir / "mails.msg", msg);
        write_file(dir / "info.dat", record_bytes(base_info()));
        write_file(dir / "mails.idx", old_index());
    };
    s.start = [](const fs::path& dir, disturbance d, std::chrono::microseconds delay, std::uint64_t limit) {
        return run("hdrtab", {dir.string() + "/"}, {}, {}, dir, d, delay, limit);
    };
    s.written = [](const fs::path&) { return std::uint64_t(messages) * sizeof(formats::mail_header); };
    s.check = [](const fs::path& dir, const outcome& o, bool after_rerun, std::string& state) {
        const std::string info = read_file(dir / "info.dat");
        promise(info.size() == sizeof(formats::info_typ), "hdrtab: info.dat keeps its size",
                std::to_string(info.size()));
        if (info.size() != sizeof(formats::info_typ)) return;
        formats::info_typ now;
        std::memcpy(&now, info.data(), sizeof now);
        formats::info_typ want = base_info();
        want.counter = now.counter;
        promise(record_bytes(now) == record_bytes(want), "hdrtab: info.dat keeps every byte but the counter");
        // The counter of the run before this one, to see it never go back.
        const std::int32_t before = state.empty() ? first_number : std::stoi(state);
        promise(now.counter.get() >= before, "hdrtab: the counter never goes back",
                std::to_string(before) + " -> " + std::to_string(now.counter.get()));
        const std::string idx = read_file(dir / "mails.idx");
        const bool old = idx == old_index();
        if (!after_rerun)
            promise(old || idx.size() == messages * sizeof(formats::mail_header),
                    "hdrtab: mails.idx is the old index or the complete new one", std::to_string(idx.size()));
        if (o.code != 0 && !o.killed) promise(old, "hdrtab: a failed run leaves the old index");
        if (after_rerun) {
            promise(idx.size() % sizeof(formats::mail_header) == 0, "hdrtab: mails.idx holds whole records",
                    std::to_string(idx.size()));
            for (const auto& e : fs::directory_iterator(dir)) {
                const std::string n = e.path().filename().string();
                promise(n == "mails.msg" || n == "mails.idx" || n == "info.dat", "hdrtab: no scratch file left", n);
            }
        }
        const std::size_t n = old ? 0 : idx.size() / sizeof(formats::mail_header);
        std::int32_t first = 0;
        for (std::size_t k = 0; k < n; ++k) {
            formats::mail_header r;
            std::memcpy(&r, idx.data() + k * sizeof r, sizeof r);
            if (k == 0) first = r.nummer;
            promise(r.nummer.get() == first + static_cast<std::int32_t>(k), "hdrtab: numbers one by one");
            promise(r.nummer.get() < now.counter.get(), "hdrtab: no number handed out past the counter");
            promise(r.absender.view() == "Absender " + std::to_string(k), "hdrtab: record k is message k");
        }
        if (n > 0) promise(first >= before, "hdrtab: numbers start where the counter stood");
        if (o.code == 0 || after_rerun)
            promise(n == messages, "hdrtab: a run that ends with 0 indexes every message",
                    std::to_string(n) + " of " + std::to_string(messages) + ", exit " + std::to_string(o.code));
        if (after_rerun) promise(o.code == 0, "hdrtab: the rerun finishes the job", "exit " + std::to_string(o.code));
        state = std::to_string(now.counter.get());
    };
    return s;
}

// listimport and textimport -----------------------------------------------------------------------

const std::vector<std::pair<std::string, std::size_t>> uploads = {
    {"F0.BIN", 600000},  {"F1.BIN", 900000}, {"F2.BIN", 300000},
    {"F3.BIN", 1200000}, {"F4.BIN", 50000},  {"F5.BIN", 700000},
};

formats::datei_typ make_entry(const std::string& name, std::size_t size) {
    formats::datei_typ e;
    std::memset(&e, 0, sizeof e);
    e.name = name;
    e.file_size = static_cast<std::int32_t>(size);
    e.komment = name + ": alt";
    e.uploader = "Altbestand";
    return e;
}

formats::head_typ make_head(std::uint16_t files) {
    formats::head_typ h;
    std::memset(&h, 0, sizeof h);
    h.files = files;
    h.security = 5;
    h.flags = "AB";
    return h;
}

subject importer_subject(bool text_list) {
    subject s;
    s.name = text_list ? "textimport" : "listimport";
    s.make = [text_list](const fs::path& dir) {
        fs::create_directories(dir / "src");
        fs::create_directories(dir / "cat");
        std::string bbs, txt;
        for (const auto& [name, size] : uploads) {
            write_file(dir / "src" / name, pattern("new " + name, size));
            bbs += name + " Beschreibung von " + name + "\r\n";
            txt += name + "\r\nBeschreibung von " + name + "\r\n";
        }
        write_file(dir / "src" / (text_list ? "liste.txt" : "files.bbs"), text_list ? txt : bbs);
        // The area already offers F0.BIN (an older version of the same size) and OLD.TXT.
        write_file(dir / "cat" / "F0.BIN", pattern("old F0.BIN", uploads[0].second));
        write_file(dir / "cat" / "OLD.TXT", pattern("old OLD.TXT", 1000));
        write_file(dir / "cat" / "files.dat", record_bytes(make_head(2)) +
                                                  record_bytes(make_entry("F0.BIN", uploads[0].second)) +
                                                  record_bytes(make_entry("OLD.TXT", 1000)));
    };
    s.start = [text_list](const fs::path& dir, disturbance d, std::chrono::microseconds delay, std::uint64_t limit) {
        const std::string src = (dir / "src").string() + "/", cat = (dir / "cat").string() + "/";
        const std::string input = text_list ? src + "\nliste.txt\n" + cat + "\nFault Tool\n"
                                            : src + "\n" + cat + "\nFault Tool\n";
        return run(text_list ? "textimport" : "listimport", {}, input, {}, dir, d, delay, limit);
    };
    s.written = [](const fs::path&) {
        std::uint64_t total = 0;
        for (const auto& u : uploads) total += u.second;
        return total;
    };
    const std::string who = s.name;
    s.check = [who](const fs::path& dir, const outcome& o, bool after_rerun, std::string& state) {
        const std::string cat = read_file(dir / "cat" / "files.dat");
        promise(cat.size() >= sizeof(formats::head_typ), who + ": files.dat keeps its header");
        if (cat.size() < sizeof(formats::head_typ)) return;
        formats::head_typ h;
        std::memcpy(&h, cat.data(), sizeof h);
        const bool consistent = cat.size() == formats::datei_offset(h.files);
        if (!after_rerun) {
            state = consistent ? "" : cat;
        } else if (!state.empty()) {
            // The run before left count and length apart: this run must have said so and stopped.
            promise(o.code == 1 && cat == state,
                    who + ": a catalogue whose count and length disagree stops the next run",
                    "exit " + std::to_string(o.code));
            formats::head_typ before;
            std::memcpy(&before, state.data(), sizeof before);
            promise(o.out.find(std::to_string(before.files.get())) != std::string::npos &&
                        o.out.find(std::to_string(state.size())) != std::string::npos,
                    who + ": the next run names count and length");
            return;
        }
        if (after_rerun || o.code == 0)
            promise(consistent, who + ": count and length agree",
                    std::to_string(h.files) + " entries, " + std::to_string(cat.size()) + " bytes");
        std::set<std::string> registered;
        for (std::size_t k = 0; k < h.files && formats::datei_offset(k + 1) <= cat.size(); ++k) {
            formats::datei_typ e;
            std::memcpy(&e, cat.data() + formats::datei_offset(k), sizeof e);
            const std::string name = e.name.str();
            registered.insert(name);
            const std::string copy = read_file(dir / "cat" / name);
            std::size_t want_size = name == "OLD.TXT" ? 1000 : 0;
            for (const auto& u : uploads)
                if (u.first == name) want_size = u.second;
            promise(copy.size() == want_size && static_cast<std::size_t>(e.file_size.get()) == want_size,
                    who + ": a counted entry's file is there whole", name + " " + std::to_string(copy.size()));
            if (name == "OLD.TXT")
                promise(copy == pattern("old OLD.TXT", 1000), who + ": other published files untouched");
            else if (name == "F0.BIN")
                promise(copy == pattern("old F0.BIN", want_size) || copy == pattern("new F0.BIN", want_size),
                        who + ": a published file imported again is the old or the new one, never a part");
            else
                promise(copy == pattern("new " + name, want_size), who + ": a registered copy holds the source's bytes",
                        name);
        }
        if (after_rerun) {
            promise(o.code == 0, who + ": the rerun finishes the job", "exit " + std::to_string(o.code));
            for (const auto& u : uploads)
                promise(registered.count(u.first) == 1, who + ": every listed file registered", u.first);
            for (const auto& f : fs::directory_iterator(dir / "cat")) {
                const std::string n = f.path().filename().string();
                promise(n == "files.dat" || registered.count(n) == 1, who + ": no scratch file left after the rerun", n);
            }
        }
    };
    return s;
}

// acctmig and userexport --------------------------------------------------------------------------

constexpr int old_users = 150;
constexpr int export_users = 4000;

struct swap_files {
    std::string program, source, target, scratch, env_source, env_target;
    std::function<std::string()> make_source;
    std::string reference;  // the complete new target, from an undisturbed run
};

subject swap_subject(std::shared_ptr<swap_files> f) {
    subject s;
    s.name = f->program;
    const std::string old_target = pattern("old " + f->target, 3 * 7635);
    s.make = [f, old_target](const fs::path& dir) {
        static std::map<std::string, std::string> sources;
        if (!sources.count(f->program)) sources[f->program] = f->make_source();
        write_file(dir / f->source, sources[f->program]);
        write_file(dir / f->target, old_target);
    };
    s.start = [f](const fs::path& dir, disturbance d, std::chrono::microseconds delay, std::uint64_t limit) {
        return run(f->program, {}, {},
                   {{f->env_source, (dir / f->source).string()}, {f->env_target, (dir / f->target).string()}}, dir, d,
                   delay, limit);
    };
    s.written = [f](const fs::path&) { return std::uint64_t(f->reference.size()); };
    s.check = [f, old_target](const fs::path& dir, const outcome& o, bool after_rerun, std::string&) {
        const std::string who = f->program;
        const std::string now = read_file(dir / f->target);
        promise(now == old_target || now == f->reference,
                who + ": " + f->target + " is the old file or the complete new one",
                std::to_string(now.size()) + " bytes, exit " + std::to_string(o.code));
        if (o.code == 0) promise(now == f->reference, who + ": exit 0 means the new file is in place");
        if (o.code != 0 && !o.killed) promise(now == old_target, who + ": a failed run leaves the old file");
        if (!o.killed) {
            for (const auto& e : fs::directory_iterator(dir)) {
                const std::string n = e.path().filename().string();
                promise(n == f->source || n == f->target, who + ": no scratch file left", n);
            }
        }
        if (after_rerun) promise(o.code == 0 && now == f->reference, who + ": the rerun finishes the job");
    };
    return s;
}

std::string make_old_users() {
    std::string out;
    for (int k = 0; k < old_users; ++k) {
        auto u = std::make_unique<formats::ouser_typ>();
        std::string raw = pattern("old user " + std::to_string(k), sizeof *u);
        std::memcpy(u.get(), raw.data(), sizeof *u);
        u->vname = "Vorname " + std::to_string(k);
        u->nname = "Nachname " + std::to_string(k);
        out += record_bytes(*u);
    }
    return out;
}

std::string make_export_users() {
    std::string out;
    for (int k = 0; k < export_users; ++k) {
        formats::export_user_typ u;
        std::memset(&u, 0, sizeof u);
        u.name = "Name " + std::to_string(k);
        u.syno = "syno" + std::to_string(k);
        u.ort = "12345 Ort";
        u.level = static_cast<std::uint8_t>(k % 256);
        u.anrufe = static_cast<std::int16_t>(k);
        out += record_bytes(u);
    }
    return out;
}

// splitsetup --------------------------------------------------------------------------------------

subject splitsetup_subject() {
    subject s;
    s.name = "splitsetup";
    const std::string old_swap = pattern("old ch_swap.krl", 160720);
    const std::string new_swap(40180, '\0');
    s.make = [old_swap](const fs::path& dir) { write_file(dir / "ch_swap.krl", old_swap); };
    s.start = [](const fs::path& dir, disturbance d, std::chrono::microseconds delay, std::uint64_t limit) {
        return run("splitsetup", {dir.string() + "/"}, {}, {}, dir, d, delay, limit);
    };
    s.written = [new_swap](const fs::path&) { return std::uint64_t(new_swap.size()); };
    s.check = [old_swap, new_swap](const fs::path& dir, const outcome& o, bool after_rerun, std::string&) {
        const std::string now = read_file(dir / "ch_swap.krl");
        promise(now == old_swap || now == new_swap, "splitsetup: ch_swap.krl is the old file or the complete new one",
                std::to_string(now.size()) + " bytes, exit " + std::to_string(o.code));
        if (o.code == 0) promise(now == new_swap, "splitsetup: exit 0 means the new file is in place");
        if (o.code != 0 && !o.killed) promise(now == old_swap, "splitsetup: a failed run leaves the old file");
        if (!o.killed)
            for (const auto& e : fs::directory_iterator(dir)) {
                const std::string n = e.path().filename().string();
                promise(n == "ch_swap.krl", "splitsetup: no scratch file left", n);
            }
        if (after_rerun) promise(o.code == 0 && now == new_swap, "splitsetup: the rerun finishes the job");
    };
    return s;
}

// boxcheck ----------------------------------------------------------------------------------------

// A swap file as splitsetup leaves it, with line 2 said to chat by a copy of ours that is gone.
std::string dead_chat() {
    std::string bytes(static_cast<std::size_t>(2 * formats::swap_writer_size), '\0');
    auto rec = std::make_unique<formats::swap_typ>();
    for (std::uint8_t r = 1; r <= 4; ++r) {
        std::memset(rec.get(), 0, sizeof *rec);
        rec->state = formats::swap_joined;
        rec->name = "Erika";
        rec->from_line = 2;
        std::string text = "Hallo ";
        text += std::to_string(r);
        std::memcpy(rec->data, text.data(), text.size());
        rec->count = static_cast<std::uint16_t>(text.size());
        chat::seal_with(*rec, {chat::magic, 0x5151u, 0, 0, 0, 0});
        std::memcpy(bytes.data() + formats::swap_position(2, r), rec.get(), sizeof *rec);
    }
    return bytes;
}

// The same record as a repair leaves it: state 2, sealed again.
std::string left_record(const std::string& swap, std::uint8_t r) {
    auto rec = std::make_unique<formats::swap_typ>();
    std::memcpy(rec.get(), swap.data() + formats::swap_position(2, r), sizeof *rec);
    rec->state = formats::swap_left;
    chat::seal_with(*rec, chat::tail_of(*rec));
    return record_bytes(*rec);
}

constexpr int area_entries = 3000;

// The name of file k of the area. Built by appending: GCC 12 at -O3 takes a literal put in
// front of a string for a possible overlap (-Wrestrict).
std::string area_file(int k) {
    std::string name(1, 'F');
    name += std::to_string(k);
    name += ".BIN";
    return name;
}

std::string area_catalogue(std::uint16_t count) {
    std::string cat = record_bytes(make_head(count));
    for (int k = 0; k < area_entries; ++k) cat += record_bytes(make_entry(area_file(k), 10));
    return cat;
}

subject boxcheck_subject() {
    subject s;
    s.name = "boxcheck";
    const subject base = hdrtab_subject();
    const std::string cut_index = std::string(5 * sizeof(formats::mail_header) + 17, '\0');
    s.make = [base, cut_index](const fs::path& dir) {
        fs::create_directories(dir / "msgbase");
        fs::create_directories(dir / "area");
        fs::create_directories(dir / "chat");
        base.make(dir / "msgbase");
        write_file(dir / "msgbase" / "mails.idx", cut_index);
        write_file(dir / "area" / "files.dat", area_catalogue(area_entries + 9));
        for (int k = 0; k < area_entries; ++k) write_file(dir / "area" / area_file(k), "0123456789");
        write_file(dir / "chat" / "ch_swap.krl", dead_chat());
    };
    s.start = [](const fs::path& dir, disturbance d, std::chrono::microseconds delay, std::uint64_t limit) {
        return run("boxcheck", {"--repair", "--quiet", dir.string()}, {}, {}, dir, d, delay, limit);
    };
    s.written = [](const fs::path&) {
        return std::uint64_t(messages) * sizeof(formats::mail_header) + area_catalogue(0).size();
    };
    s.check = [cut_index](const fs::path& dir, const outcome& o, bool after_rerun, std::string& state) {
        const std::string who = "boxcheck";
        // The message base: the old index, or the indexer's complete new one.
        const std::string info = read_file(dir / "msgbase" / "info.dat");
        promise(info.size() == sizeof(formats::info_typ), who + ": info.dat keeps its size");
        if (info.size() != sizeof(formats::info_typ)) return;
        formats::info_typ now;
        std::memcpy(&now, info.data(), sizeof now);
        formats::info_typ want = base_info();
        want.counter = now.counter;
        promise(record_bytes(now) == record_bytes(want), who + ": info.dat keeps every byte but the counter");
        const std::int32_t before = state.empty() ? first_number : std::stoi(state);
        promise(now.counter.get() >= before, who + ": the counter never goes back");
        state = std::to_string(now.counter.get());
        const std::string idx = read_file(dir / "msgbase" / "mails.idx");
        const bool old_idx = idx == cut_index;
        promise(old_idx || idx.size() == messages * sizeof(formats::mail_header),
                who + ": mails.idx is the old index or the complete new one", std::to_string(idx.size()));
        if (!old_idx && idx.size() == messages * sizeof(formats::mail_header)) {
            formats::mail_header first, last;
            std::memcpy(&first, idx.data(), sizeof first);
            std::memcpy(&last, idx.data() + idx.size() - sizeof last, sizeof last);
            promise(last.nummer.get() == first.nummer.get() + messages - 1 && last.nummer.get() < now.counter.get(),
                    who + ": the new index is numbered one by one below the counter");
        }
        // The catalogue: the old one, or the same with its count set.
        const std::string cat = read_file(dir / "area" / "files.dat");
        const bool old_cat = cat == area_catalogue(area_entries + 9), new_cat = cat == area_catalogue(area_entries);
        promise(old_cat || new_cat, who + ": files.dat is the old one or the same with its count set",
                std::to_string(cat.size()) + " bytes");
        // The swap file: every record the old one or the same marked as left.
        const std::string swap = read_file(dir / "chat" / "ch_swap.krl");
        const std::string old_swap = dead_chat();
        promise(swap.size() == old_swap.size(), who + ": ch_swap.krl keeps its size", std::to_string(swap.size()));
        bool chat_whole = swap.size() == old_swap.size();
        bool all_left = chat_whole;
        if (chat_whole) {
            promise(swap.substr(0, formats::swap_writer_size) == old_swap.substr(0, formats::swap_writer_size),
                    who + ": records of other lines stay as they were");
            for (std::uint8_t r = 1; r <= 4; ++r) {
                const std::string now_rec = swap.substr(static_cast<std::size_t>(formats::swap_position(2, r)),
                                                        formats::swap_record_size);
                const std::string old_rec = old_swap.substr(static_cast<std::size_t>(formats::swap_position(2, r)),
                                                            formats::swap_record_size);
                const bool left = now_rec == left_record(old_swap, r);
                promise(left || now_rec == old_rec, who + ": a swap record is the old one or the same marked as left");
                all_left = all_left && left;
            }
        }
        if (o.code == 0) promise(!old_idx && new_cat && all_left, who + ": exit 0 means every repair is in place");
        if (after_rerun) {
            promise(o.code == 0 && !old_idx && new_cat && all_left, who + ": the rerun finishes the job",
                    "exit " + std::to_string(o.code) + "\n" + o.out.substr(0, 2000));
            for (const char* sub : {"msgbase", "area", "chat"})
                for (const auto& e : fs::directory_iterator(dir / sub)) {
                    const std::string n = e.path().filename().string();
                    // The replacement lock a killed run leaves is no scratch file: it holds no
                    // data, the next replacement in that directory takes it over, and a rerun
                    // with nothing to replace has no reason to touch it.
                    promise(n[0] != '.' || n == ".orbit-replace.lck", who + ": no scratch file left after the rerun", n);
                }
        }
    };
    return s;
}

// --- trials --------------------------------------------------------------------------------------

void trial(subject& s, const fs::path& scratch, disturbance d, double typical_seconds) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
    fs::create_directories(scratch);
    s.make(scratch);
    std::string state;
    outcome first;
    if (d == disturbance::kill) {
        std::uniform_real_distribution<double> when(0.0, typical_seconds * 1.1);
        first = s.start(scratch, d, std::chrono::microseconds(static_cast<long>(when(rng) * 1e6)), 0);
    } else {
        std::uniform_int_distribution<std::uint64_t> at(0, s.written(scratch));
        first = s.start(scratch, d, {}, at(rng));
    }
    s.check(scratch, first, false, state);
    outcome again = s.start(scratch, disturbance::none, {}, 0);
    s.check(scratch, again, true, state);
    ++trials_run;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program;
    int kills = 20, disk_full = 5;
    std::uint64_t seed = std::random_device{}();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--bin") bin_dir = fs::absolute(v).string();
        else if (k == "--program") program = v;
        else if (k == "--kills") kills = std::stoi(v);
        else if (k == "--disk-full") disk_full = std::stoi(v);
        else if (k == "--seed") seed = std::stoull(v);
        else if (k == "--pending") pending.push_back(v);
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (bin_dir.empty() || program.empty()) {
        std::fprintf(stderr,
                     "usage: %s --bin DIR --program NAME [--kills N] [--disk-full N] [--seed S] [--pending TEXT]...\n",
                     argv[0]);
        return 2;
    }
    rng.seed(seed);

    std::string tmpl = (fs::temp_directory_path() / "orbit-faults-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path base = tmpl;

    subject s;
    if (program == "hdrtab") s = hdrtab_subject();
    else if (program == "listimport") s = importer_subject(false);
    else if (program == "textimport") s = importer_subject(true);
    else if (program == "splitsetup") s = splitsetup_subject();
    else if (program == "boxcheck") s = boxcheck_subject();
    else if (program == "acctmig" || program == "userexport") {
        auto f = std::make_shared<swap_files>();
        f->program = program;
        if (program == "acctmig") {
            f->source = "users.bak", f->target = "users.dat";
            f->env_source = "ORBIT_ACCTMIG_SOURCE", f->env_target = "ORBIT_ACCTMIG_TARGET";
            f->make_source = make_old_users;
        } else {
            f->source = "users.dat", f->target = "users.krt";
            f->env_source = "ORBIT_USEREXPORT_SOURCE", f->env_target = "ORBIT_USEREXPORT_TARGET";
            f->make_source = make_export_users;
        }
        s = swap_subject(f);
        // The reference: one undisturbed run.
        const fs::path ref = base / "reference";
        fs::create_directories(ref);
        s.make(ref);
        outcome o = s.start(ref, disturbance::none, {}, 0);
        if (o.code != 0) {
            std::fprintf(stderr, "%s: the undisturbed run failed (exit %d):\n%s\n", program.c_str(), o.code,
                         o.out.c_str());
            return 1;
        }
        f->reference = read_file(ref / f->target);
    } else {
        std::fprintf(stderr, "unknown program %s\n", program.c_str());
        return 2;
    }

    // How long an undisturbed run takes, so the kills fall all over it.
    double typical = 0;
    for (int i = 0; i < 3; ++i) {
        const fs::path dir = base / "timing";
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        s.make(dir);
        outcome o = s.start(dir, disturbance::none, {}, 0);
        if (o.code != 0) {
            std::fprintf(stderr, "%s: the undisturbed run failed (exit %d):\n%s\n", program.c_str(), o.code,
                         o.out.c_str());
            return 1;
        }
        typical = std::max(typical, o.seconds);
    }

    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kills; ++i) trial(s, base / "trial", disturbance::kill, typical);
    for (int i = 0; i < disk_full; ++i) trial(s, base / "trial", disturbance::disk_full, typical);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::error_code ec;
    fs::remove_all(base, ec);
    std::printf("%s: %d kills, %d disk-full points (seed %llu, run %.3f s, %.1f s in all)", program.c_str(), kills,
                disk_full, static_cast<unsigned long long>(seed), typical, took);
    for (const auto& [name, times] : broken_pending) std::printf("\n  %5d x pending: %s", times, name.c_str());
    if (broken.empty()) {
        std::printf("%severy promise kept\n", broken_pending.empty() ? ", " : "\n  otherwise ");
        return 0;
    }
    std::printf(", promises broken:\n");
    for (const auto& [name, times] : broken) std::printf("  %5d x %s\n", times, name.c_str());
    return 1;
}
