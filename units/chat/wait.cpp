// Sleeping until the swap file changes or a byte arrives on a line or terminal, without spinning.
//
// The FOSSIL driver and the console keep their descriptors to themselves, so the wait takes
// every terminal, socket and pipe the process holds: whatever arrives on one of them ends the
// sleep, and the pass that follows asks the driver and the console as usual. A descriptor that
// keeps waking the process without anything to do (a line whose caller has hung up, an input
// at its end) is left out for two seconds at a time and looked at by the short timed look.
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "units/chat/chat.hpp"

namespace chat {

namespace {

constexpr int fallback_ms = 20;     // the look where changes are not reported
constexpr int masked_look_ms = 200;  // the look at descriptors left out
constexpr long masked_for_ms = 2000;

int watch_fd = -1;
bool reports_changes = false;
std::vector<int> woke_by;               // descriptors that ended the last sleep
std::map<int, long> masked_until;       // descriptor -> time when it is looked at again

long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// File systems whose changes by other machines never reach inotify.
bool network_file_system(const std::string& path) {
    struct statfs fs {};
    if (statfs(path.c_str(), &fs) != 0) return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:      // nfs
    case 0x517BUL:      // smb
    case 0xFF534D42UL:  // cifs
    case 0xFE534D42UL:  // smb2
    case 0x65735546UL:  // fuse (sshfs and the like)
    case 0x01021997UL:  // 9p
    case 0x00C36400UL:  // ceph
    case 0x5346414FUL:  // afs
    case 0x73757245UL:  // coda
    case 0x564CUL:      // ncp
        return true;
    default:
        return false;
    }
}

void drain_watch() {
    if (watch_fd < 0) return;
    alignas(inotify_event) char buf[4096];
    while (::read(watch_fd, buf, sizeof buf) > 0) {
    }
}

// The descriptors that input can arrive on: terminals, sockets, pipes.
std::vector<int> input_descriptors() {
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d) {
        for (int fd = 0; fd < 3; ++fd) fds.push_back(fd);
        return fds;
    }
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int fd = std::atoi(e->d_name);
        if (fd == own || fd == watch_fd) continue;
        struct stat st {};
        if (fstat(fd, &st) != 0) continue;
        // The null device never brings anything, however often it says so.
        if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) continue;
        if (S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode)) fds.push_back(fd);
    }
    closedir(d);
    return fds;
}

}  // namespace

void start_watch() {
    if (watch_fd >= 0) return;
    const char* how = std::getenv("ORBIT_SWAP_WATCH");
    bool timed_only = how && std::strcmp(how, "poll") == 0;
    if (timed_only || swap_host_path.empty() || network_file_system(swap_host_path)) return;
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

void wait_for_change(int timeout_ms, bool idle) {
    const long now = now_ms();
    if (idle) {
        for (int fd : woke_by) masked_until[fd] = now + masked_for_ms;
    } else {
        masked_until.clear();
    }
    woke_by.clear();

    std::vector<pollfd> pfds;
    if (watch_fd >= 0) pfds.push_back({watch_fd, POLLIN, 0});
    bool some_masked = false;
    for (int fd : input_descriptors()) {
        auto m = masked_until.find(fd);
        if (m != masked_until.end() && m->second > now) {
            some_masked = true;
            continue;
        }
        pfds.push_back({fd, POLLIN, 0});
    }
    int timeout = timeout_ms;
    if (!reports_changes) timeout = std::min(timeout, fallback_ms);
    if (some_masked) timeout = std::min(timeout, masked_look_ms);

    int r = ::poll(pfds.data(), pfds.size(), timeout);
    if (r > 0) {
        for (const pollfd& p : pfds) {
            if (!p.revents) continue;
            if (p.fd == watch_fd) continue;
            woke_by.push_back(p.fd);
            // A descriptor that is no more is simply dropped next time.
            if (p.revents & POLLNVAL) masked_until.erase(p.fd);
        }
    }
    drain_watch();
}

}  // namespace chat
