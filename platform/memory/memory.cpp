// The box's conventional memory as a shared file mapping, with the owner's liveness lock.
#include "platform/memory/memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

namespace memory {
namespace {

int fd = -1;
std::uint8_t* base = nullptr;
bool owner = false;
// The marks this process holds: an OFD lock never conflicts with its own description, so a
// claim of ours would otherwise look like nobody's.
std::set<std::size_t> own_marks;

// The byte behind the memory: locking it changes nothing that an attacher reads.
flock owner_byte(short type) {
    flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = static_cast<off_t>(conventional_size);
    l.l_len = 1;
    return l;
}

bool map(int file) {
    void* p = ::mmap(nullptr, conventional_size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (p == MAP_FAILED) return false;
    fd = file;
    base = static_cast<std::uint8_t*>(p);
    return true;
}

bool lock_held_by_other(int file) {
    flock l = owner_byte(F_WRLCK);
    if (::fcntl(file, F_OFD_GETLK, &l) != 0) return false;
    return l.l_type != F_UNLCK;
}

result of_errno(int e) { return e == ENOENT || e == ENOTDIR ? result::missing : result::failed; }

}  // namespace

far_pointer make_far(std::uint16_t segment, std::uint16_t offset) {
    far_pointer p{};
    p.segment = segment;
    p.offset = offset;
    return p;
}

result create(const std::string& host_path) {
    release();
    // Built beside its final name and moved in place whole, so a process still mapping an
    // older memory there keeps its pages.
    std::string tmp = host_path + ".XXXXXX";
    int file = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (file < 0) return of_errno(errno);
    flock l = owner_byte(F_RDLCK);
    bool good = ::ftruncate(file, static_cast<off_t>(conventional_size)) == 0 && ::fcntl(file, F_OFD_SETLK, &l) == 0 &&
                ::rename(tmp.c_str(), host_path.c_str()) == 0;
    if (!good) {
        int e = errno;
        ::unlink(tmp.c_str());
        ::close(file);
        return of_errno(e);
    }
    if (!map(file)) {
        ::close(file);
        return result::failed;
    }
    owner = true;
    return result::ok;
}

result attach(const std::string& host_path) {
    release();
    int file = ::open(host_path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (file < 0) return of_errno(errno);
    struct stat st;
    // Whatever path the publication names, only a memory as the kernel makes it is mapped: a
    // device or a file of another size is refused, and nothing here ever changes its size.
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != conventional_size) {
        ::close(file);
        return result::not_memory;
    }
    if (!lock_held_by_other(file)) {
        ::close(file);
        return result::no_owner;
    }
    if (!map(file)) {
        ::close(file);
        return result::failed;
    }
    owner = false;
    return result::ok;
}

void release() {
    own_marks.clear();
    if (base) ::munmap(base, conventional_size);
    if (fd >= 0) ::close(fd);
    base = nullptr;
    fd = -1;
    owner = false;
}

bool attached() { return base != nullptr; }

bool owner_alive() {
    if (!base) return false;
    return owner || lock_held_by_other(fd);
}

void* resolve(far_pointer p, std::size_t bytes) {
    if (!base || p.nil()) return nullptr;
    // Segment FFFFh with a high offset reaches past the first mebibyte; such an address is not
    // in this memory and is refused rather than wrapped.
    std::size_t at = p.linear();
    if (at > conventional_size || bytes > conventional_size - at) return nullptr;
    return base + at;
}

namespace {

flock mark_byte(std::size_t at, short type) {
    flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = static_cast<off_t>(conventional_size + 1 + at);
    l.l_len = 1;
    return l;
}

// The place of a byte in the memory, or nothing when it is not in it.
bool place_of(const std::uint8_t& b, std::size_t& at) {
    if (!base || &b < base || &b >= base + conventional_size) return false;
    at = static_cast<std::size_t>(&b - base);
    return true;
}

bool take_mark(std::size_t at) {
    if (own_marks.count(at)) return false;
    flock l = mark_byte(at, F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &l) != 0) return false;
    own_marks.insert(at);
    return true;
}

void drop_mark(std::size_t at) {
    if (!own_marks.erase(at)) return;
    flock l = mark_byte(at, F_UNLCK);
    ::fcntl(fd, F_OFD_SETLK, &l);
}

}  // namespace

bool claim(std::uint8_t& typ, std::uint8_t claimed) {
    std::size_t at = 0;
    if (!place_of(typ, at)) return false;
    std::atomic_ref<std::uint8_t> t(typ);
    // A look first: a busy slot costs no system call.
    if (t.load(std::memory_order_acquire) != 0 || !take_mark(at)) return false;
    std::uint8_t expected = 0;
    if (t.compare_exchange_strong(expected, claimed, std::memory_order_acquire)) return true;
    drop_mark(at);
    return false;
}

void publish(std::uint8_t& typ, std::uint8_t value) {
    std::atomic_ref<std::uint8_t>(typ).store(value, std::memory_order_release);
    std::size_t at = 0;
    if (place_of(typ, at)) drop_mark(at);
}

bool release_orphan(std::uint8_t& typ, std::uint8_t claimed) {
    std::size_t at = 0;
    std::atomic_ref<std::uint8_t> t(typ);
    if (t.load(std::memory_order_acquire) != claimed || !place_of(typ, at)) return false;
    // Holding the mark ourselves shows that no live writer holds it; a writer that claims the
    // slot anew takes the mark first, so it cannot slip in between.
    if (!take_mark(at)) return false;
    std::uint8_t expected = claimed;
    bool released = t.compare_exchange_strong(expected, 0, std::memory_order_release);
    drop_mark(at);
    return released;
}

bool claim_alive(const std::uint8_t& typ) {
    std::size_t at = 0;
    if (!place_of(typ, at)) return false;
    if (own_marks.count(at)) return true;
    flock l = mark_byte(at, F_WRLCK);
    return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

std::vector<std::uint8_t> publication(far_pointer where, std::string_view mapping_path) {
    std::vector<std::uint8_t> out(sizeof where + mapping_path.size() + 1, '\n');
    std::memcpy(out.data(), &where, sizeof where);
    std::memcpy(out.data() + sizeof where, mapping_path.data(), mapping_path.size());
    return out;
}

std::string mapping_path_of(std::string_view after_address) {
    auto end = after_address.find_first_of(std::string_view("\n\0", 2));
    return std::string(after_address.substr(0, end));
}

published parse_publication(std::string_view bytes) {
    published p;
    if (bytes.size() < sizeof p.where) return p;
    std::memcpy(&p.where, bytes.data(), sizeof p.where);
    p.mapping_path = mapping_path_of(bytes.substr(sizeof p.where));
    return p;
}

}  // namespace memory
