// The box checker run as built: a whole box, each kind of damage, what --repair mends and what it leaves.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "formats/files.hpp"
#include "formats/mail_header.hpp"
#include "formats/swap.hpp"
#include "platform/memory/memory.hpp"
#include "tests/dos/holder.hpp"
#include "tests/kernel/kernel_process.hpp"
#include "tests/support/test_support.hpp"
#include "units/chat/chat.hpp"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// A copy of the sample box, the box every case starts from.
fs::path sample_box(const temp_dir& t) {
    // The copy goes into a subdirectory that must not exist yet: fs::copy without an overwrite
    // option fails on files already there. So a test takes one box from each temp_dir, and one
    // that needs a second box makes a second temp_dir.
    const fs::path box = t / "box";
    fs::copy(fs::path(ORBIT_SOURCE) / "examples" / "mailbox", box, fs::copy_options::recursive);
    return box;
}

// Every file of a tree and its bytes, to see what a run changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keys are paths relative to the root, and directories get no entry of their own. Equal maps
    // mean the same file names with the same bytes; modes and times are not compared.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = read_text(e.path());
    return files;
}

run_result boxcheck(const std::vector<std::string>& args) { return run_program("boxcheck", args); }

// The length is passed explicitly because the records contain zero bytes, at which a string built
// from the pointer alone would end.
std::string record(const void* p, std::size_t n) { return std::string(static_cast<const char*>(p), n); }

// A swap file as splitsetup leaves it, with the given lines in the chat: their records written
// by a copy of ours (sealed with `mark`) or, with mark 0, by one that knows no marks.
void chatting_lines(const fs::path& box, std::uint32_t mark, std::initializer_list<std::uint8_t> lines) {
    fs::create_directories(box / "chat");
    // The file starts at its full size and all zero, so every record position not written below
    // stays a zero record.
    std::string bytes(static_cast<std::size_t>(formats::swap_file_size), '\0');
    auto rec = std::make_unique<formats::swap_typ>();
    // Each writer line has four records, one for each reader: lines {2, 3} give eight records, at
    // swap_position(2, 1) to swap_position(3, 4).
    for (std::uint8_t w : lines)
        for (std::uint8_t r = 1; r <= 4; ++r) {
            // One buffer serves all records, so clearing it removes the last record's seal and
            // leaves unused bytes zero.
            std::memset(rec.get(), 0, sizeof *rec);
            rec->state = formats::swap_joined;
            rec->name = w == 2 ? "Erika" : "Hans";
            rec->from_line = w;
            if (mark) chat::seal_with(*rec, {mark, 0x1234u + w, 0, 0, 0, 0});
            std::memcpy(bytes.data() + formats::swap_position(w, r), rec.get(), sizeof *rec);
        }
    write_text(box / "chat" / "ch_swap.krl", bytes);
}

void chatting_line_two(const fs::path& box, bool sealed) {
    chatting_lines(box, sealed ? chat::magic : 0, {2});
    fs::resize_file(box / "chat" / "ch_swap.krl", static_cast<std::uintmax_t>(2 * formats::swap_writer_size));
}

// The state is the first byte of a record, so the byte at the record's position is enough. The
// file is read anew on each call and shows what the last run left.
std::uint8_t swap_state(const fs::path& box, std::uint8_t w, std::uint8_t r) {
    return static_cast<std::uint8_t>(
        read_text(box / "chat" / "ch_swap.krl")[static_cast<std::size_t>(formats::swap_position(w, r))]);
}

struct damage {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    // Gets the root of a fresh sample box and puts the damage in; the rest of the box must stay
    // consistent, or the run would report something else as well.
    std::function<void(const fs::path&)> make;
    const char* named;  // the file the finding names, relative to the box
    // True: the check offers --repair, and a repair run ends with 0 and a whole box. False: the
    // finding asks for the sysop, and a repair run ends with 1 and changes no byte.
    bool repairable;
};

const damage damages[] = {
    {"wrong_count",
     [](const fs::path& box) {
         // The first byte of the catalogue is its entry count. No entry is added here, so 3
         // contradicts the records that follow; the cases below that append one record set it to 1
         // to match.
         std::string cat = read_text(box / "files" / "tools" / "files.dat");
         cat[0] = 3;
         write_text(box / "files" / "tools" / "files.dat", cat);
     },
     "files/tools/files.dat", true},
    {"cut_index",
     [](const fs::path& box) {
         // An index record is 185 bytes, so 300 bytes keep the first record whole and 115 bytes of
         // the second.
         write_text(box / "msgbase" / "mails.idx", read_text(box / "msgbase" / "mails.idx").substr(0, 300));
     },
     "msgbase/mails.idx", true},
    {"index_pointing_aside",
     [](const fs::path& box) {
         std::string idx = read_text(box / "msgbase" / "mails.idx");
         // Offset 185 is the second record. It is copied out and back with memcpy because the
         // bytes in the string have no alignment guarantee for the struct.
         formats::mail_header h;
         std::memcpy(&h, idx.data() + 185, sizeof h);
         // Three bytes past the true start, so the position no longer falls on the beginning of a
         // message header.
         h.head_pos = h.head_pos + 3;
         std::memcpy(idx.data() + 185, &h, sizeof h);
         write_text(box / "msgbase" / "mails.idx", idx);
     },
     "msgbase/mails.idx", true},
    {"orphan", [](const fs::path& box) { write_text(box / "files" / "tools" / "EXTRA.ZIP", "PK"); },
     "files/tools/EXTRA.ZIP", false},
    {"missing_file",
     [](const fs::path& box) {
         std::string cat = read_text(box / "files" / "tools" / "files.dat");
         formats::datei_typ e;
         // Clears every byte, padding included, so the entry differs from an empty one only in the
         // fields set below.
         std::memset(&e, 0, sizeof e);
         e.name = "GONE.ZIP";
         e.file_size = 1234;
         // The count matches the appended entry, which leaves the absent GONE.ZIP as the one
         // fault. The finding names that path, not the catalogue.
         cat[0] = 1;
         write_text(box / "files" / "tools" / "files.dat", cat + record(&e, sizeof e));
     },
     "files/tools/GONE.ZIP", false},
    {"listed_file_of_another_size",
     [](const fs::path& box) {
         // The file has 1000 bytes and its entry says 999: a difference of one byte must already
         // be found.
         write_text(box / "files" / "tools" / "README.TXT", std::string(1000, 'r'));
         std::string cat = read_text(box / "files" / "tools" / "files.dat");
         formats::datei_typ e;
         std::memset(&e, 0, sizeof e);
         e.name = "README.TXT";
         e.file_size = 999;
         cat[0] = 1;
         write_text(box / "files" / "tools" / "files.dat", cat + record(&e, sizeof e));
     },
     "files/tools/README.TXT", false},
    {"entry_string_past_its_field",
     [](const fs::path& box) {
         write_text(box / "files" / "tools" / "A.ZIP", "PK");
         std::string cat = read_text(box / "files" / "tools" / "files.dat");
         formats::datei_typ e;
         std::memset(&e, 0, sizeof e);
         e.name = "A.ZIP";
         // Agrees with the two bytes of "PK", so name, size and count are all in order and only
         // the comment's length is wrong.
         e.file_size = 2;
         // Sets the length byte directly, past what the field can hold, while the text stays zero.
         // The fault lies in the entry, so the finding names files.dat and not A.ZIP.
         e.komment.len = 200;
         cat[0] = 1;
         write_text(box / "files" / "tools" / "files.dat", cat + record(&e, sizeof e));
     },
     "files/tools/files.dat", false},
    {"partial_user_record",
     [](const fs::path& box) {
         write_text(box / "mail" / "users.dat", read_text(box / "mail" / "users.dat").substr(0, 1000));
     },
     "mail/users.dat", false},
    {"dead_chat_record", [](const fs::path& box) { chatting_line_two(box, true); }, "chat/ch_swap.krl", true},
    {"unmarked_chat_record", [](const fs::path& box) { chatting_line_two(box, false); }, "chat/ch_swap.krl", false},
};

// The case's name, for the test's name and its messages.
void PrintTo(const damage& d, std::ostream* os) { *os << d.name; }

// The fixture holds no state; each case builds its own box in the test body, so the cases can run
// in any order.
class damaged : public ::testing::TestWithParam<damage> {};

}  // namespace

// The baseline for the other tests: a finding in a damaged copy can be put down to the damage only
// because the untouched copy has none.
TEST(boxcheck, the_sample_box_is_whole) {
    temp_dir t;
    const fs::path box = sample_box(t);
    const auto before = snapshot(box);
    run_result r = boxcheck({box.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("alles heil"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("msgbase/mails.idx"), std::string::npos) << r.out;
    r = boxcheck({"--repair", box.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(snapshot(box), before) << "a repair run on a whole box changed something";
}

TEST_P(damaged, is_found_named_and_repaired_or_left) {
    const damage& d = GetParam();
    temp_dir t;
    const fs::path box = sample_box(t);
    d.make(box);
    // Taken after the damage is done, so the comparisons below show what the checker changed and
    // not what the case did.
    const auto before = snapshot(box);

    // Without --quiet the output also names files that are in order, as the_sample_box_is_whole
    // shows for mails.idx. The search for the damaged file's name would then prove nothing.
    run_result r = boxcheck({"--quiet", box.string()});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    const std::string named = (box / d.named).string();
    EXPECT_NE(r.out.find(named), std::string::npos) << "the finding does not name " << named << ":\n" << r.out;
    EXPECT_NE(r.out.find(d.repairable ? "--repair " : "braucht den Sysop"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(box), before) << "a check without --repair changed something";

    r = boxcheck({"--repair", box.string()});
    if (d.repairable) {
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_NE(r.out.find("repariert: "), std::string::npos) << r.out;
        // The repair's own exit code is not taken as proof; a separate plain check has to find the
        // box whole.
        r = boxcheck({box.string()});
        EXPECT_EQ(r.exit_code, 0) << "not whole after the repair:\n" << r.out;
    } else {
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(snapshot(box), before) << "--repair changed what needs the sysop";
    }
    // Nothing is ever deleted.
    const auto after = snapshot(box);
    // Only names are compared, since a repair may change contents. A new file would be accepted
    // here, a missing one not.
    for (const auto& [name, bytes] : before) EXPECT_EQ(after.count(name), 1u) << name << " is gone";
}

INSTANTIATE_TEST_SUITE_P(boxcheck, damaged, ::testing::ValuesIn(damages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(boxcheck, a_repaired_count_and_index_are_what_the_tools_write) {
    temp_dir t;
    const fs::path box = sample_box(t);
    const std::string cat = read_text(box / "files" / "tools" / "files.dat");
    std::string wrong = cat;
    wrong[0] = 7;
    write_text(box / "files" / "tools" / "files.dat", wrong);
    // A mode set on purpose, so that a repair which puts a new file in place of the old one
    // without carrying the mode over would show.
    fs::permissions(box / "files" / "tools" / "files.dat", fs::perms(0640));
    // An empty index leaves nothing to patch, so all four records have to be rebuilt from the
    // message base.
    write_text(box / "msgbase" / "mails.idx", "");
    run_result r = boxcheck({"--repair", "--quiet", box.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The whole file is compared with the original, so the repair may restore the count byte and
    // must leave the rest alone.
    EXPECT_EQ(read_text(box / "files" / "tools" / "files.dat"), cat);
    EXPECT_EQ(fs::status(box / "files" / "tools" / "files.dat").permissions(), fs::perms(0640));
    // The index is hdrtab's own: the same records as an indexer run on a copy of the box.
    const std::string idx = read_text(box / "msgbase" / "mails.idx");
    // Has to hold before the loop below, which copies four records of 185 bytes, 740 in all, out
    // of the string.
    ASSERT_EQ(idx.size(), 4 * sizeof(formats::mail_header));
    temp_dir u;
    const fs::path other = sample_box(u);
    ASSERT_EQ(run_program("hdrtab", {(other / "msgbase").string()}).exit_code, 0);
    const std::string want = read_text(other / "msgbase" / "mails.idx");
    for (std::size_t k = 0; k < 4; ++k) {
        formats::mail_header a, b;
        std::memcpy(&a, idx.data() + k * sizeof a, sizeof a);
        std::memcpy(&b, want.data() + k * sizeof b, sizeof b);
        // The scan day and time are the clock's; everything else is the indexer's.
        a.scantage = 0, b.scantage = 0, a.scanzeit = 0, b.scanzeit = 0;
        EXPECT_EQ(record(&a, sizeof a), record(&b, sizeof b)) << "record " << k;
    }
    EXPECT_NE(r.out.find("repariert: Index neu aufgebaut"), std::string::npos) << r.out;
}

// One damaged index record is one finding: the intact records after it still stand in the order
// of mails.msg and their messages count as indexed.
TEST(boxcheck, records_after_a_damaged_one_are_judged_on_their_own) {
    // Hides the outer type of the same name within this test; here a case is just a position and
    // the words expected for it.
    struct damage {
        const char* name;
        std::int32_t head_pos;  // for the second record
        const char* said;
    };
    // The first position lies far beyond the end of mails.msg, the second inside it but not at the
    // start of a header. The checker words the two differently.
    const damage cases[] = {
        {"past_the_end", 0x7fff0000, "zeigt nicht in mails.msg"},
        {"on_no_header", 1, "zeigt auf keinen Nachrichtenkopf"},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir t;
        const fs::path box = sample_box(t);
        const fs::path idx_path = box / "msgbase" / "mails.idx";
        std::string idx = read_text(idx_path);
        ASSERT_EQ(idx.size(), 4 * sizeof(formats::mail_header));
        formats::mail_header h;
        std::memcpy(&h, idx.data() + sizeof h, sizeof h);
        h.head_pos = c.head_pos;
        std::memcpy(idx.data() + sizeof h, &h, sizeof h);
        write_text(idx_path, idx);
        // The checker also takes a single directory of the box, so the count of findings below
        // concerns the message base alone.
        const run_result r = boxcheck({"--quiet", (box / "msgbase").string()});
        EXPECT_EQ(r.exit_code, 1) << r.out;
        // The number is printed in decimal: the second case expects "Satz 2 (Offset 185): head_pos
        // 1 zeigt auf keinen Nachrichtenkopf".
        EXPECT_NE(r.out.find(std::string("Satz 2 (Offset 185): head_pos ") + std::to_string(c.head_pos) + " " + c.said),
                  std::string::npos)
            << r.out;
        // If the bad position counted in the order, the intact third record would seem to step
        // back behind 0x7fff0000 and be reported too.
        EXPECT_EQ(r.out.find("Reihenfolge"), std::string::npos) << r.out;
        // Only the message of record 2 has lost its index entry. Had the checker given up at the
        // bad record, those of records 3 and 4 would be counted as well.
        EXPECT_NE(r.out.find("1 Nachricht von mails.msg nicht im Index"), std::string::npos) << r.out;
        // The two findings are the bad record itself and the message it no longer covers;
        // rebuilding the index mends both.
        EXPECT_NE(r.out.find("2 Befunde (2 mit --repair behebbar, 0 brauchen den Sysop)"), std::string::npos) << r.out;
    }
}

TEST(boxcheck, a_dead_copy_is_marked_as_left_record_by_record) {
    temp_dir t;
    const fs::path box = sample_box(t);
    chatting_line_two(box, true);
    const std::string before = read_text(box / "chat" / "ch_swap.krl");
    run_result r = boxcheck({"--repair", box.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string after = read_text(box / "chat" / "ch_swap.krl");
    // The records are marked in place, so the file neither grows nor shrinks.
    ASSERT_EQ(after.size(), before.size());
    for (std::uint8_t rd = 1; rd <= 4; ++rd) {
        EXPECT_EQ(swap_state(box, 2, rd), formats::swap_left);
        // Still ours: the chat takes the record as sealed, with its name and text.
        formats::swap_typ rec;
        std::memcpy(&rec, after.data() + formats::swap_position(2, rd), sizeof rec);
        formats::swap_typ again = rec;
        // Resealing a copy with the record's own tail computes the check afresh. If it equals the
        // stored one, the seal on disk fits the record with its new state.
        chat::seal_with(again, chat::tail_of(rec));
        EXPECT_EQ(chat::tail_of(again).check, chat::tail_of(rec).check);
        EXPECT_EQ(rec.name.view(), "Erika");
    }
    // Writer line 1's records, all the rest of the file, are as they were.
    EXPECT_EQ(after.substr(0, formats::swap_writer_size), before.substr(0, formats::swap_writer_size));
}

TEST(boxcheck, a_copy_that_holds_the_swap_file_counts_as_alive) {
    temp_dir t;
    const fs::path box = sample_box(t);
    // These records carry chat::magic and not chat::marked, so no line lock is expected of them
    // and the open file itself is the sign of life.
    chatting_line_two(box, true);
    // A chat copy holds the file open read/write, denying nobody.
    holder copy((box / "chat" / "ch_swap.krl").string(), 0x42);
    ASSERT_EQ(copy.result(), 0);
    run_result r = boxcheck({"--repair", box.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(swap_state(box, 2, 1), formats::swap_joined);
    copy.release();
    // Run without --repair, so the dead line is reported with 1 and not mended.
    r = boxcheck({box.string()});
    EXPECT_EQ(r.exit_code, 1) << "with the copy gone the line is dead:\n" << r.out;
}

// Copies that hold their line's lock mark their records so: the lock tells which line is alive,
// also while the file is held by the running copies.
TEST(boxcheck, a_line_whose_lock_is_gone_is_dead_beside_running_copies) {
    temp_dir t;
    const fs::path box = sample_box(t);
    const fs::path swap = box / "chat" / "ch_swap.krl";
    chatting_lines(box, chat::marked, {2, 3});
    holder copy(swap.string(), 0x42);
    ASSERT_EQ(copy.result(), 0);
    // Line 3's copy runs and holds its lock byte; line 2's was killed and holds nothing.
    const int fd = ::open(swap.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The zeroed structure matters: l_pid must be 0 for an F_OFD_SETLK request, or the call fails
    // with EINVAL.
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = static_cast<off_t>(chat::lock_position(3));
    // One byte exactly; a length of 0 would lock from there to the end of the file.
    l.l_len = 1;
    // An open file description lock belongs to this descriptor, so opening and closing the file
    // elsewhere in this process, as read_text does, would not drop it. It has to last through both
    // runs and ends with the close at the bottom.
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &l), 0);
    run_result r = boxcheck({box.string()});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Zeile 2"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Zeile 3"), std::string::npos) << r.out;
    r = boxcheck({"--repair", box.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    for (std::uint8_t rd = 1; rd <= 4; ++rd) {
        EXPECT_EQ(swap_state(box, 2, rd), formats::swap_left);
        EXPECT_EQ(swap_state(box, 3, rd), formats::swap_joined);
    }
    ::close(fd);
}

TEST(boxcheck, a_message_base_in_use_is_waited_for) {
    temp_dir t;
    const fs::path box = sample_box(t);
    write_text(box / "msgbase" / "mails.idx", "");
    // A mailbox line holds the index, read/write and denying all, as the indexer does.
    auto line = std::make_unique<holder>((box / "msgbase" / "mails.idx").string(), 0x12);
    ASSERT_EQ(line->result(), 0);
    // Standard error goes aside, so that what is read is standard output alone.
    test_support::child run("boxcheck", {"--repair", box.string()}, {}, {}, "/dev/null", t.path() / "boxcheck.err");
    // The check reaches the index and waits there.
    ASSERT_TRUE(run.read_until("Prüfe " + (box / "msgbase" / "mails.idx").string())) << run.output();
    // Both checks come before the index is let go: the program has announced the file, yet it has
    // neither ended nor written anything.
    EXPECT_TRUE(run.running());
    EXPECT_EQ(read_text(box / "msgbase" / "mails.idx"), "");
    // Destroying the holder lets go of the index, which is why it sits in a unique_ptr and can end
    // before the test does.
    line.reset();
    EXPECT_EQ(run.finish(), 0) << run.output();
    EXPECT_EQ(read_text(box / "msgbase" / "mails.idx").size(), 4 * sizeof(formats::mail_header));
}

// Every writer of the board holds its claim's owner mark until it fills the slot: a live
// writer's claim is left, a killed writer's is freed.
TEST(boxcheck, a_claim_is_freed_only_when_its_writer_is_gone) {
    temp_dir t;
    const fs::path box = sample_box(t);
    fs::create_directories(box / "mail");
    board_testing::resident_kernel kernel(box);
    {
        // Shows that the running kernel and its empty board cause no finding, so the ones below
        // come from the claims.
        run_result r = boxcheck({"--quiet", box.string()});
        ASSERT_EQ(r.exit_code, 0) << "a running kernel's free board is whole:\n" << r.out;
    }
    auto* board = board_testing::attach_board(box);
    ASSERT_NE(board, nullptr);
    ASSERT_TRUE(memory::claim(board->inside[1].typ, 0xFF));
    // A writer killed after its claim: a process of its own, whose mark goes with it.
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // The child drops the attachment inherited through fork and attaches anew, so that the
        // owner mark is its own and not that of the parent, which lives on.
        memory::release();
        auto* own = board_testing::attach_board(box);
        // _exit skips destructors and exit handlers; the child has copies of the temp_dir and
        // kernel objects that must not clean up what the parent still uses. Code 3 tells the
        // parent that attaching or claiming failed.
        _exit(own && memory::claim(own->inside[2].typ, 0xFF) ? 0 : 3);
    }
    int st = 0;
    // Besides the exit code this makes sure that the writer is gone before the checker looks.
    ASSERT_EQ(waitpid(writer, &st, 0), writer);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The claim outlives its writer because the board is shared memory; without it there would be
    // nothing to free.
    ASSERT_EQ(formats::load_typ(board->inside[2].typ), 0xFF);

    run_result r = boxcheck({box.string()});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Slot der Zeile 3"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Slot der Zeile 2"), std::string::npos) << "a live writer's claim:\n" << r.out;
    r = boxcheck({"--repair", box.string()});
    // The live claim in slot 1 is no finding, so the repair ends with 0 although that slot is
    // still taken.
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(formats::load_typ(board->inside[2].typ), 0) << "the dead claim stays";
    EXPECT_EQ(formats::load_typ(board->inside[1].typ), 0xFF) << "a live claim was taken";
    // Gives back this process's own claim while the board is still attached; release comes after
    // it.
    memory::publish(board->inside[1].typ, 0);
    memory::release();
}

TEST(boxcheck, usage_errors_end_with_2_and_touch_nothing) {
    temp_dir t;
    const fs::path box = sample_box(t);
    // A damaged index gives --repair something to mend, so a call that went to work in spite of
    // its wrong arguments would change the snapshot.
    write_text(box / "msgbase" / "mails.idx", "cut");
    const auto before = snapshot(box);
    // The last case has a valid box first and a plain file second: all arguments must be judged
    // before the first is repaired. -h is refused because it stands beside a path.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--repair"},
        {"--fix", box.string()},
        {"-h", box.string()},
        {"--repair", (box / "nirgends").string()},
        {"--repair", box.string(), (box / "msgbase" / "mails.msg").string()},
    };
    for (const auto& args : cases) {
        run_result r = boxcheck(args);
        EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "(none)" : args[0]) << "\n" << r.err;
        EXPECT_NE(r.err.find("Aufruf: boxcheck"), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(box), before);
    }
    run_result r = boxcheck({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(snapshot(box), before);
}

TEST(boxcheck, a_directory_without_box_files_is_a_finding) {
    temp_dir t;
    fs::create_directories(t / "leer");
    run_result r = boxcheck({(t / "leer").string()});
    // An existing but empty directory gives 1, a finding; a path that does not exist gives 2, a
    // usage error, in the test above.
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("enthält keine Datei einer Box"), std::string::npos) << r.out;
}

TEST(boxcheck, a_box_after_every_writing_tool_has_run_is_whole) {
    temp_dir t;
    const fs::path box = sample_box(t);
    ASSERT_EQ(run_program("hdrtab", {(box / "msgbase").string()}).exit_code, 0);
    run_result r = run_program("listimport", {}, "c:\\upload\nc:\\files\\tools\nSysop\n",
                               {{"ORBIT_DRIVE_C", box.string()}});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    ASSERT_EQ(run_program("userexport", {}, {}, {}, box / "mail").exit_code, 0);
    // The directory is made before splitsetup runs, and its path is passed with a slash at the
    // end.
    fs::create_directories(box / "chat");
    ASSERT_EQ(run_program("splitsetup", {(box / "chat").string() + "/"}).exit_code, 0);
    r = boxcheck({box.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // An exit code of 0 alone could also mean that a file was passed over, so each tool's file
    // must be named in the output.
    for (const char* f : {"files/tools/files.dat", "mail/users.krt", "chat/ch_swap.krl", "msgbase/mails.idx"})
        EXPECT_NE(r.out.find((box / f).string()), std::string::npos) << f << " not checked:\n" << r.out;
    // And the checker sees what a tool's file would be if it were cut.
    const std::string krt = read_text(box / "mail" / "users.krt");
    write_text(box / "mail" / "users.krt", krt.substr(0, krt.size() - 100));
    r = boxcheck({"--quiet", box.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find((box / "mail" / "users.krt").string()), std::string::npos) << r.out;
}
