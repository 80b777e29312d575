// hdrtab: rebuilds the index mails.idx of a message base from mails.msg.
#include "hdrtab/indexer.hpp"

int main(int argc, char** argv) { return hdrtab::run(argc, argv); }
