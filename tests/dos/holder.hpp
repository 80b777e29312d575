// A second process that holds a file open in a DOS mode for as long as the test needs it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

class holder {
public:
    // `how`: empty for a plain DOS open; "layer" opens through the shared file layer's waiting
    // _reset and then writes one byte at the start of the file, "rewrite" through its _rewrite;
    // "wrlock" takes an exclusive lock on the sharing bytes, as a program of its own may.
    holder(const std::string& path, unsigned mode, const std::string& how = {}) {
        int in[2], out[2];
        // Close-on-exec, so that no other program the test starts keeps the holder's input open.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            char hex[8];
            std::snprintf(hex, sizeof hex, "%02X", mode);
            std::vector<const char*> argv = {SHARE_HOLDER, path.c_str(), hex};
            if (!how.empty()) argv.push_back(how.c_str());
            argv.push_back(nullptr);
            ::execv(SHARE_HOLDER, const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~holder() { release(); }
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;

    // Whether the holder has answered within the time (its open has ended, one way or other).
    bool answers_within(int milliseconds) {
        if (result_ >= 0) return true;
        pollfd p{from_, POLLIN, 0};
        return ::poll(&p, 1, milliseconds) > 0;
    }
    // The DOS code of the holder's open; blocks until it has answered.
    int result() {
        if (result_ >= 0) return result_;
        std::string line;
        char c;
        while (::read(from_, &c, 1) == 1 && c != '\n') line += c;
        result_ = line.empty() ? -1 : std::stoi(line);
        return result_;
    }
    // Closes the file by ending the holder.
    void release() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
        if (pid_ > 0) {
            int st;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
        if (from_ >= 0) ::close(from_);
        from_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int result_ = -1;
};
