// hdrtab: rebuilds the index mails.idx of a message base from mails.msg.
#include "hdrtab/indexer.hpp"
#include "platform/cli/cli.hpp"

int main(int argc, char** argv) {
    if (cli::answer_standard_options(argc, argv,
                                     {"hdrtab", "hdrtab PFAD",
                                      "Baut den Index mails.idx der Nachrichten in PFAD aus mails.msg neu auf\n"
                                      "und vergibt die Nachrichtennummern aus info.dat."}))
        return 0;
    return hdrtab::run(argc, argv);
}
