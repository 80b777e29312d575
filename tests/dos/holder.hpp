// A second process that holds a file open in a DOS mode for as long as the test needs it.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/child.hpp"

class holder {
public:
    // `how`: empty for a plain DOS open; "layer" opens through the shared file layer's waiting
    // _reset and then writes one byte at the start of the file, "rewrite" through its _rewrite;
    // "wrlock" takes an exclusive lock on the sharing bytes, as a program of its own may.
    holder(const std::string& path, unsigned mode, const std::string& how = {})
        : process_(SHARE_HOLDER, arguments(path, mode, how)) {}
    ~holder() { release(); }
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;

    // Whether the holder has answered within the time (its open has ended, one way or other).
    bool answers_within(int milliseconds) { return process_.read_until("\n", std::chrono::milliseconds(milliseconds)); }
    // The DOS code of the holder's open; waits until it has answered.
    int result() {
        if (!process_.read_until("\n", std::chrono::minutes(5))) return -1;
        const std::string& out = process_.output();
        return std::stoi(out.substr(0, out.find('\n')));
    }
    // Closes the file by ending the holder.
    void release() {
        process_.close_input();
        if (process_.pid() > 0) process_.finish();
    }

private:
    static std::vector<std::string> arguments(const std::string& path, unsigned mode, const std::string& how) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", mode);
        std::vector<std::string> args{path, hex};
        if (!how.empty()) args.push_back(how);
        return args;
    }

    test_support::child process_;
};
