// Copying the files that match a mask into a directory, through the layer's waiting opens.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos/dos.hpp"
#include "units/my_dos/my_dos.hpp"

namespace my_dos {

namespace {

// The kernel's copy is asked for this much at a time, so a count never overflows anything.
constexpr std::size_t copy_chunk = std::size_t{1} << 30;

bool has_wildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Moves what the kernel's copy refused to move through a buffer, where a full disk or a size
// limit shows itself as a short count rather than as an error.
dos::status move_through_buffer(dos::handle from, dos::handle to, std::int64_t& moved) {
    std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
    for (;;) {
        std::size_t got = 0, put = 0;
        dos::status s = dos::read(from, buffer.data(), buffer.size(), got);
        if (!s.good() || got == 0) return s;
        s = dos::write(to, buffer.data(), got, put);
        moved += static_cast<std::int64_t>(put);
        if (!s.good() || put < got) return s;
    }
}

// Moves the rest of source into target; 0 when every byte arrived, else the DOS error. `known`
// is the source's size where the caller measured it on this very open (else -1): nobody writes
// a source held denying all, so once that many bytes have moved the copy is complete, without
// a further call to find the end.
std::uint8_t move_data(dos::handle from, dos::handle to, std::int64_t known = -1) {
    std::int64_t moved = 0;
    for (;;) {
        const std::size_t want = known < 0 ? copy_chunk
                                           : static_cast<std::size_t>(std::min<std::int64_t>(copy_chunk, known - moved));
        if (want == 0) return 0;
        std::size_t done = 0;
        bool ended = false;
        dos::status s = dos::copy(from, to, want, done, &ended);
        moved += static_cast<std::int64_t>(done);
        if (!s.good()) {
            s = move_through_buffer(from, to, moved);
            if (!s.good()) return s.error;
            break;
        }
        // Nobody writes the source meanwhile (it is held denying all): its end is every byte.
        if (ended) return 0;
        if (done < want) break;
    }
    // A short count is how a full disk shows itself: compare with what the source holds.
    std::int64_t size = 0;
    if (!dos::seek(from, 0, dos::from_end, size).good()) return dos::invalid_handle;
    return moved == size ? 0 : dos::disk_full;
}

// Copies one file, open in `from` (read, denying all others), into place: the target, if there
// is one, is claimed as a create would claim it (so a file another line holds is waited for),
// the data grows under a scratch name beside it, and only a complete copy is renamed over the
// target. A new file grows without a name and takes it when complete. A copy that fails, or a
// run that is killed, leaves the old file as it was. 0 or the DOS error.
std::uint8_t copy_into(dos::handle from, std::string_view dest, const std::string& name, std::int64_t known = -1,
                       bool first_try = true) {
    // The target's name as the directory has it, if it has it in any case.
    const std::string existing = dos::existing_name(dest, name);
    const bool replacing = !existing.empty();
    const std::string to = std::string(dest) + (replacing ? existing : name);
    if (replacing && dos::kind_of(to, false) != dos::file_kind::regular) return dos::access_denied;

    file_typ claim;
    if (replacing) {
        _assign(claim, to, dos::access_read_write | dos::share_compat);
        _reset(claim);
        if (io != 0) return io;
    }
    // Half a file is worse than none: it would be offered for download as it stands.
    std::uint8_t err = 0;
    if (replacing) {
        // The scratch file comes open for reading and writing, denying all others, as the
        // layer's own open of it (m_both) would leave it, without being looked up and opened a
        // second time.
        std::string scratch;
        dos::handle target = 0;
        err = dos::create_scratch(dest, scratch, target).error;
        if (err == 0) {
            err = move_data(from, target, known);
            dos::close(target);
            if (err == 0) err = dos::rename(scratch, to, true).error;
            if (err != 0) dos::remove(scratch);
        }
    } else {
        // A new file grows without a name, so not even a killed run leaves a part of it.
        dos::unnamed_file target;
        err = dos::create_unnamed(dest, target).error;
        if (err == 0) {
            err = move_data(from, target.h, known);
            if (err == 0) {
                err = dos::publish_new(target, dest, name).error;
                // Another process gave a file that very name after the look: it is claimed and
                // replaced as a registered file is, from the source's start.
                std::int64_t at = 0;
                if (err == dos::access_denied && first_try && !dos::existing_name(dest, name).empty() &&
                    dos::seek(from, 0, dos::from_start, at).good())
                    return copy_into(from, dest, name, known, false);
            } else {
                dos::discard(target);
            }
        }
    }
    if (replacing) _close(claim);
    return err;
}

// Opens a source as the copy reads it and copies it into place; 0 or the DOS error.
std::uint8_t copy_one(const std::string& from, dos::file_kind kind, std::string_view dest, const std::string& name) {
    // Only plain files are copied: a link could name any file of the host, and a FIFO or a
    // device would never end or never start.
    if (kind != dos::file_kind::regular)
        return kind == dos::file_kind::missing ? std::uint8_t{dos::file_not_found} : std::uint8_t{dos::access_denied};
    file_typ source;
    _assign(source, from, m_r);
    // Looked at above as a plain file, it may have become a link since (while its open waited
    // for another line, say): the open itself refuses one.
    source.no_links = true;
    _reset(source);
    if (io != 0) return io;
    const std::uint8_t err = copy_into(static_cast<dos::handle>(source.handle), dest, name);
    _close(source);
    return err;
}

// Source and destination one directory: every match is where it would go already. An import
// asks for one pair of directories file after file; the answer is kept for that pair.
bool same_directory(const std::string& dir, std::string_view dest) {
    static std::string known_dir, known_dest;
    static bool known_same = false;
    if (known_dir != dir || known_dest != dest || known_dir.empty()) {
        const std::string_view here = ".";
        known_same = dos::same_file(dir.empty() ? here : std::string_view(dir), dest.empty() ? here : dest);
        known_dir = dir;
        known_dest = std::string(dest);
    }
    return known_same;
}

}  // namespace

// Each match is copied on its own: a file that cannot be copied leaves `io` at its error and
// the search goes on, so the caller learns of every failure through `io` once it returns
// (file not found when nothing matched at all).
//
// The source is opened for reading only, still denying all others: the copy needs nothing
// more, and a read-only file is then read instead of being waited for without end. A file that
// is already where it would go (source and destination the same directory) is left alone,
// since creating the target would cut the very file being copied.
void copy_files(std::string_view mask, std::string_view dest) {
    const dos::path_parts parts = dos::split_path(mask);
    // A mask without wildcards names one file; the copy takes that name as the caller wrote
    // it, as DOS, whose directories hold upper case names only, always gave it back. Such a
    // mask is looked up directly instead of matched against every name of its directory.
    const std::string spelled = parts.name + parts.ext;
    struct match {
        std::string name;
        dos::file_kind kind;
    };
    std::vector<match> matches;
    if (!has_wildcard(spelled)) {
        const dos::file_kind kind = dos::kind_of(mask, false);
        // The search finds neither directories nor hidden files (a leading dot on the host).
        if (kind == dos::file_kind::missing || kind == dos::file_kind::directory || spelled.starts_with('.')) {
            std::uint8_t attributes = 0;
            io = kind == dos::file_kind::missing ? dos::get_attributes(mask, attributes).error : 0;
            if (io == 0) io = dos::file_not_found;
            return;
        }
        matches.push_back({spelled, kind});
    } else {
        dos::find_rec found;
        dos::status s = dos::find_first(mask, dos::attr_archive, found);
        if (!s.good()) {
            io = s.error == dos::no_more_files ? static_cast<std::uint8_t>(dos::file_not_found) : s.error;
            return;
        }
        for (; s.good(); s = dos::find_next(found))
            matches.push_back({found.name, dos::kind_of(parts.dir + found.name, false)});
    }

    if (same_directory(parts.dir, dest)) {
        io = 0;
        return;
    }
    std::uint8_t failed = 0;
    for (const match& m : matches)
        if (std::uint8_t err = copy_one(parts.dir + m.name, m.kind, dest, m.name); err != 0) failed = err;
    io = failed;
}

void copy_open_file(dos::handle source, std::string_view path, std::string_view dest, std::int64_t size) {
    const dos::path_parts parts = dos::split_path(path);
    if (same_directory(parts.dir, dest)) {
        io = 0;
        return;
    }
    io = copy_into(source, dest, parts.name + parts.ext, size);
}

}  // namespace my_dos
