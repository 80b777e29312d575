// Load tests: importers, indexers and a mailbox line at once on one mailbox, and many waiters on one held file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/files.hpp"
#include "formats/info.hpp"
#include "formats/mail_header.hpp"
#include "tests/support/test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::temp_dir;
using test_support::write_text;

template <typename R>
std::string record_text(const R& r) {
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// A program started in the background, its input from a file, its output into one.
struct child {
    pid_t pid = -1;
    std::string name;
    fs::path out;
    int code = -1;
    double cpu_seconds = 0;
};

child start(const std::string& program, const std::vector<std::string>& args, const std::string& input,
            const fs::path& work, const std::string& tag) {
    child c;
    c.name = tag;
    const fs::path in = work / (tag + ".in");
    c.out = work / (tag + ".out");
    write_text(in, input);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&c.pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << program;
    return c;
}

// Waits for every child, at most `limit` in all; a child still running then is killed and fails.
void finish(std::vector<child>& children, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::size_t left = children.size();
    for (auto& c : children)
        if (c.pid <= 0) c.code = 127, --left;
    while (left > 0) {
        for (auto& c : children) {
            if (c.code >= 0 || c.pid <= 0) continue;
            int st = 0;
            struct rusage ru {};
            if (wait4(c.pid, &st, WNOHANG, &ru) != c.pid) continue;
            c.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            c.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
            --left;
        }
        if (left > 0 && std::chrono::steady_clock::now() > until) {
            for (auto& c : children)
                if (c.code < 0 && c.pid > 0) {
                    ::kill(c.pid, SIGKILL);
                    ADD_FAILURE() << c.name << " did not finish within " << limit.count() << " s";
                }
            until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        }
        if (left > 0) usleep(5000);
    }
    for (const auto& c : children) EXPECT_EQ(c.code, 0) << c.name << ":\n" << read_text(c.out);
}

std::string bin(const std::string& program) { return test_support::bin_path(program); }

formats::head_typ empty_head() {
    formats::head_typ h;
    std::memset(&h, 0, sizeof h);
    h.security = 5;
    return h;
}

std::string upload_bytes(const std::string& name, std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + name.size() * 7 + name.back()) & 0xFF);
    return s;
}

// Reads a catalogue: its entries by name (a name twice is a failure), after checking its length.
std::map<std::string, formats::datei_typ> catalogue(const fs::path& files_dat) {
    const std::string cat = read_text(files_dat);
    std::map<std::string, formats::datei_typ> entries;
    EXPECT_GE(cat.size(), sizeof(formats::head_typ));
    if (cat.size() < sizeof(formats::head_typ)) return entries;
    formats::head_typ h;
    std::memcpy(&h, cat.data(), sizeof h);
    EXPECT_EQ(cat.size(), formats::datei_offset(h.files)) << "count " << h.files.get() << " and length disagree";
    for (std::size_t k = 0; k < h.files && formats::datei_offset(k + 1) <= cat.size(); ++k) {
        formats::datei_typ e;
        std::memcpy(&e, cat.data() + formats::datei_offset(k), sizeof e);
        EXPECT_TRUE(entries.emplace(e.name.str(), e).second) << e.name.str() << " registered twice";
    }
    return entries;
}

std::string message_base(int messages) {
    std::string msg;
    for (int k = 0; k < messages; ++k) {
        const std::string body = "Text " + std::to_string(k) + "\r\n";
        msg += "ABS: A" + std::to_string(k) +
               "\r\nEMP: Alle\r\nBET: B\r\nEDA: 202601011200\r\nLEN: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    return msg;
}

formats::info_typ info_record(std::int32_t counter) {
    formats::info_typ i;
    std::memset(&i, 0, sizeof i);
    i.lastcaller = "Erika";
    i.counter = counter;
    return i;
}

formats::info_typ read_info(const fs::path& p) {
    formats::info_typ i{};
    const std::string b = read_text(p);
    EXPECT_EQ(b.size(), sizeof i);
    std::memcpy(&i, b.data(), std::min(b.size(), sizeof i));
    return i;
}

void expect_index(const fs::path& idx, int messages) {
    const std::string b = read_text(idx);
    ASSERT_EQ(b.size(), static_cast<std::size_t>(messages) * sizeof(formats::mail_header));
    formats::mail_header first;
    std::memcpy(&first, b.data(), sizeof first);
    for (int k = 0; k < messages; ++k) {
        formats::mail_header r;
        std::memcpy(&r, b.data() + static_cast<std::size_t>(k) * sizeof r, sizeof r);
        ASSERT_EQ(r.nummer.get(), first.nummer.get() + k);
    }
}

// Three listimport runs, a textimport run and a mailbox line that takes uploads, all into one
// catalogue at once: every entry arrives once, the count matches the length, every file is whole.
TEST(mailbox_load, importers_and_a_line_share_one_catalogue) {
    temp_dir t;
    const fs::path cat = t / "area";
    fs::create_directories(cat);
    write_text(cat / "files.dat", record_text(empty_head()));
    std::set<std::string> want;
    std::map<std::string, std::size_t> sizes;
    std::vector<child> children;
    for (int list = 0; list < 4; ++list) {
        const fs::path src = t / ("upload" + std::to_string(list));
        fs::create_directories(src);
        std::string bbs, txt;
        for (int j = 0; j < 150; ++j) {
            const std::string name =
                std::string("U").append(std::to_string(list)).append("_").append(std::to_string(j)).append(".BIN");
            const std::size_t size = 2000 + static_cast<std::size_t>(j) * 97;
            write_text(src / name, upload_bytes(name, size));
            bbs += name + " Datei " + name + "\r\n";
            txt += name + "\r\nDatei " + name + "\r\n";
            want.insert(name);
            sizes[name] = size;
        }
        const std::string s = src.string() + "/", c = cat.string() + "/";
        if (list < 3) {
            write_text(src / "files.bbs", bbs);
            children.push_back(
                start(bin("listimport"), {}, s + "\n" + c + "\nLast\n", t.path(), "listimport" + std::to_string(list)));
        } else {
            write_text(src / "liste.txt", txt);
            children.push_back(
                start(bin("textimport"), {}, s + "\nliste.txt\n" + c + "\nLast\n", t.path(), "textimport"));
        }
    }
    children.push_back(start(MAILBOX_LINE, {"uploads", cat.string(), "40", "M"}, "", t.path(), "line"));
    for (int k = 0; k < 40; ++k) {
        const std::string name = std::string("M").append(std::to_string(k)).append(".UP");
        want.insert(name);
        sizes[name] = ("upload " + name).size();
    }
    finish(children, std::chrono::seconds(240));

    const auto entries = catalogue(cat / "files.dat");
    std::set<std::string> got;
    for (const auto& [name, e] : entries) {
        got.insert(name);
        EXPECT_EQ(static_cast<std::size_t>(e.file_size.get()), sizes[name]) << name;
        EXPECT_EQ(fs::file_size(cat / name), sizes[name]) << name;
    }
    std::vector<std::string> missing;
    for (const auto& n : want)
        if (!got.count(n)) missing.push_back(n);
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << want.size() << " entries lost, first "
                                 << missing.front();
    EXPECT_EQ(got.size(), want.size());
}

// Two indexers on one message base while a mailbox line counts calls in info.dat: no call is
// lost and no number is handed out twice.
TEST(mailbox_load, indexers_and_a_line_share_info_dat) {
    temp_dir t;
    constexpr int messages = 1500, calls = 400;
    write_text(t / "mails.msg", message_base(messages));
    write_text(t / "info.dat", record_text(info_record(1)));
    std::vector<child> children;
    children.push_back(start(MAILBOX_LINE, {"calls", t.str(), std::to_string(calls)}, "", t.path(), "line"));
    children.push_back(start(bin("hdrtab"), {t.str() + "/"}, "", t.path(), "hdrtab1"));
    children.push_back(start(bin("hdrtab"), {t.str() + "/"}, "", t.path(), "hdrtab2"));
    finish(children, std::chrono::seconds(240));
    const formats::info_typ after = read_info(t / "info.dat");
    EXPECT_EQ(after.anrufe.get(), calls) << "calls lost";
    EXPECT_EQ(after.counter.get(), 1 + 2 * messages) << "numbers lost or handed out twice";
    EXPECT_EQ(after.lastcaller.str(), "Erika");
    expect_index(t / "mails.idx", messages);
}

// Many programs wait for a file that a mailbox line holds; once it lets go, every one of them
// finishes its job, and none of them burns a core while it waits.
TEST(mailbox_load, held_file_released_to_many_waiters) {
    temp_dir t;
    constexpr int importers = 8, indexers = 4, messages = 800;
    constexpr long hold_ms = 3000;
    const fs::path src = t / "upload";
    fs::create_directories(src);
    const std::string big = upload_bytes("BIG.ZIP", 300000);
    write_text(src / "BIG.ZIP", big);
    write_text(src / "files.bbs", "BIG.ZIP Das grosse Archiv\r\n");
    const fs::path base = t / "msgbase";
    fs::create_directories(base);
    write_text(base / "mails.msg", message_base(messages));
    write_text(base / "info.dat", record_text(info_record(100)));

    // The line holds the upload and info.dat; "held" tells it has both.
    std::vector<child> holders;
    holders.push_back(
        start(MAILBOX_LINE, {"hold", (src / "BIG.ZIP").string(), std::to_string(hold_ms)}, "", t.path(), "hold1"));
    holders.push_back(
        start(MAILBOX_LINE, {"hold", (base / "info.dat").string(), std::to_string(hold_ms)}, "", t.path(), "hold2"));
    for (const auto& h : holders) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (read_text(h.out).find("held") == std::string::npos && std::chrono::steady_clock::now() < until)
            usleep(2000);
        ASSERT_NE(read_text(h.out).find("held"), std::string::npos) << h.name;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<child> waiters;
    for (int i = 0; i < importers; ++i) {
        const fs::path cat = t / ("area" + std::to_string(i));
        fs::create_directories(cat);
        write_text(cat / "files.dat", record_text(empty_head()));
        waiters.push_back(start(bin("listimport"), {}, src.string() + "/\n" + cat.string() + "/\nWarten\n", t.path(),
                                "listimport" + std::to_string(i)));
    }
    for (int i = 0; i < indexers; ++i)
        waiters.push_back(start(bin("hdrtab"), {base.string() + "/"}, "", t.path(), "hdrtab" + std::to_string(i)));
    finish(waiters, std::chrono::seconds(240));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    finish(holders, std::chrono::seconds(30));

    for (int i = 0; i < importers; ++i) {
        const fs::path cat = t / ("area" + std::to_string(i));
        const auto entries = catalogue(cat / "files.dat");
        ASSERT_EQ(entries.size(), 1u) << cat;
        EXPECT_EQ(read_text(cat / "BIG.ZIP"), big) << cat;
    }
    // The indexers ran one after the other on the base: each handed out its own numbers.
    EXPECT_EQ(read_info(base / "info.dat").counter.get(), 100 + indexers * messages);
    expect_index(base / "mails.idx", messages);

    double cpu = 0, most = 0;
    for (const auto& w : waiters) {
        cpu += w.cpu_seconds;
        most = std::max(most, w.cpu_seconds);
    }
    const double per_waiter = cpu / static_cast<double>(waiters.size());
    std::printf("%zu waiters, %.2f s until all were done, CPU per waiter %.1f ms (most %.1f ms)\n", waiters.size(),
                waited, per_waiter * 1000, most * 1000);
    RecordProperty("waiters", static_cast<int>(waiters.size()));
    RecordProperty("cpu_per_waiter_ms", std::to_string(per_waiter * 1000));
    // A waiter that polled without sleeping would use about the whole hold; the sleeping ones
    // use a few milliseconds. The bound is generous, for a busy machine.
    EXPECT_LT(most, 0.25 * static_cast<double>(hold_ms) / 1000.0);
}

}  // namespace
