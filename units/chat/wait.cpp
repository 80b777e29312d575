// The chat's wait between passes: the platform's one wait, on the copy's line, the local keyboard,
// the swap file's inotify watch, the news of presence locks and the descriptors given to wake_on.
//
// Where the swap file lies on a file system whose changes made by other machines never reach
// inotify (a network or cluster file system, or FUSE, which may be one), the wait looks at the
// file every 20 ms instead; so it does with ORBIT_SWAP_WATCH=poll.
#include <limits.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fossil/fossil_driver.hpp"
#include "units/chat/chat.hpp"
#include "units/fossil/fossil.hpp"

namespace chat {

namespace {

constexpr int fallback_ms = 20;  // the look where changes are not reported

int watch_fd = -1;
bool reports_changes = false;
std::vector<int> wake_fds;
// What the last wait found ready. Before the first wait anything may be.
bool watch_ready = true;
bool input_ready = true;

// A short read has taken what the watch held; an event that comes after it makes the watch
// readable again, and the next wait ends at once.
void drain_watch() {
    if (watch_fd < 0 || !watch_ready) return;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(watch_fd, buf, sizeof buf);
        if (n <= 0 || static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf) break;
    }
}

bool has(const std::vector<int>& v, int fd) { return fd >= 0 && std::find(v.begin(), v.end(), fd) != v.end(); }

}  // namespace

bool changes_stay_local(unsigned long f_type) {
    switch (f_type) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE (GlusterFS, sshfs and the like)
    case 0x01021997UL:  // 9p
    case 0x00C36400UL:  // Ceph
    case 0x5346414FUL:  // AFS
    case 0x6B414653UL:  // kAFS
    case 0x73757245UL:  // Coda
    case 0x564CUL:      // NCP
    case 0x7461636FUL:  // OCFS2
    case 0x01161970UL:  // GFS2
    case 0x0BD00BD0UL:  // Lustre
    case 0x47504653UL:  // GPFS
    case 0x20030528UL:  // OrangeFS
        return true;
    default: return false;
    }
}

void start_watch() {
    if (watch_fd >= 0) return;
    const char* how = std::getenv("ORBIT_SWAP_WATCH");
    bool timed_only = how && std::strcmp(how, "poll") == 0;
    if (timed_only || swap_host_path.empty()) return;
    // A file system that cannot say what it is is taken for one that does not report changes.
    struct statfs fs {};
    if (statfs(swap_host_path.c_str(), &fs) != 0 || changes_stay_local(static_cast<unsigned long>(fs.f_type))) return;
    watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd < 0) return;
    if (inotify_add_watch(watch_fd, swap_host_path.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
        ::close(watch_fd);
        watch_fd = -1;
        return;
    }
    reports_changes = true;
}

bool watching_changes() { return reports_changes; }

bool input_may_wait() { return input_ready; }

void detail::reset_wait() {
    if (watch_fd >= 0) ::close(watch_fd);
    watch_fd = -1;
    reports_changes = false;
    wake_fds.clear();
    watch_ready = input_ready = true;
}

void wake_on(int fd) {
    if (fd >= 0 && std::find(wake_fds.begin(), wake_fds.end(), fd) == wake_fds.end()) wake_fds.push_back(fd);
}

void stop_waking_on(int fd) { wake_fds.erase(std::remove(wake_fds.begin(), wake_fds.end(), fd), wake_fds.end()); }

void wait_for_change(int timeout_ms, bool, bool keys_wanted) {
    // Nobody is kept waiting for room by a copy that sleeps, nor for anything it holds.
    send_acks();
    write_held_now();
    fossil_driver::wait_set what;
    // The copy's line, once the FOSSIL unit has opened it.
    if (keys_wanted && fossil_driver::is_open(fossil::comport)) what.ports = {fossil::comport};
    what.local_keys = keys_wanted;
    what.extra = wake_fds;
    if (watch_fd >= 0) what.extra.push_back(watch_fd);
    // Another copy's presence lock going (its death) is news too.
    if (const int news = presence_fd(); news >= 0) what.extra.push_back(news);
    int timeout = timeout_ms;
    if (!reports_changes && (timeout < 0 || timeout > fallback_ms)) timeout = fallback_ms;
    const fossil_driver::wake w = fossil_driver::wait(what, timeout);
    const int news = presence_fd();
    watch_ready = has(w.extra, watch_fd);
    detail::presence_may_wait(has(w.extra, news));
    // Only the swap file or a presence lock: nothing came on the line or the keyboard.
    bool only_file = !w.timed_out() && w.ports.empty() && !w.key;
    for (int fd : w.extra)
        if (fd != watch_fd && fd != news) only_file = false;
    input_ready = !only_file || !keys_wanted;
    drain_watch();
    // A write of any copy (this one's too) since the records were read has made the watch
    // readable before the wait looked; without a watch any record may have changed.
    if (!reports_changes || watch_ready || has(w.extra, news)) end_look();
}

}  // namespace chat
