// Test helper: puts one new file into a directory through the layer's no-replace publish and
// prints the DOS status, so that a test can run it in a file system that lacks a feature (the
// preloaded fs_lacks library).
//   publish_probe unnamed DIR NAME TEXT   a file without a name, published as NAME
//   publish_probe scratch DIR NAME TEXT   a scratch file, renamed to NAME
// DIR is a DOS path ending in a separator. Prints "status N".
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/dos/dos.hpp"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const std::string_view how = argv[1];
    const std::string dir = argv[2], name = argv[3], text = argv[4];
    dos::status s;
    std::size_t done = 0;
    if (how == "unnamed") {
        dos::unnamed_file f;
        s = dos::create_unnamed(dir, f);
        if (s.good()) s = dos::write(f.h, text.data(), text.size(), done);
        if (s.good()) s = dos::publish_new(f, dir, name);
        else dos::discard(f);
    } else if (how == "scratch") {
        std::string scratch;
        dos::handle h = 0;
        s = dos::create_scratch(dir, scratch, h);
        if (s.good()) {
            s = dos::write(h, text.data(), text.size(), done);
            dos::close(h);
            if (s.good()) s = dos::rename_new(scratch, dir, name);
            if (!s.good()) dos::remove(scratch);
        }
    } else {
        return 2;
    }
    std::printf("status %d\n", s.error);
    return 0;
}
