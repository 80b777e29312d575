// Writes a message base of N messages (mails.msg and info.dat) into a directory, for benchmarks.
//   gen_msgbase DIR [N]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

// Writes each message as header lines, an empty line and a body, then one info.dat record with its
// counter at 1. All content follows from the message number, so equal counts give equal files.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: gen_msgbase DIR [COUNT]\n");
        return 2;
    }
    std::string dir = argv[1];
    long count = argc > 2 ? std::atol(argv[2]) : 100000;
    std::ofstream msg(dir + "/mails.msg", std::ios::binary);
    for (long i = 0; i < count; ++i) {
        std::string body;
        // Bodies run from 3 to 9 lines.
        for (long line = 0; line < 3 + i % 7; ++line)
            body += "Dies ist Zeile " + std::to_string(line) + " der Nachricht " + std::to_string(i) + ".\r\n";
        char eda[16];
        // Days stop at 28, so the date exists in every month: message 13 gets 199602141313.
        std::snprintf(eda, sizeof eda, "1996%02ld%02ld%02ld%02ld", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
        msg << "ABS: Absender " << i % 97 << "\r\n"
            << "EMP: " << (i % 5 == 0 ? std::string("/") : "Empfaenger " + std::to_string(i % 31)) << "\r\n"
            << "BET: Betreff der Nachricht Nummer " << i << "\r\n"
            << "EDA: " << eda << "\r\n";
        if (i % 10 == 0) msg << "TYP: 1\r\nFILE: DATEI" << i % 1000 << ".ZIP\r\n";
        // LEN counts the body's bytes with their line ends; a reader uses it to find the next
        // message.
        msg << "LEN: " << body.size() << "\r\n\r\n" << body;
    }
    std::ofstream info(dir + "/info.dat", std::ios::binary);
    std::string rec(139, '\0');
    rec[94] = 1;  // counter = 1
    info << rec;
    return 0;
}
