// userexport: exports the users of users.dat into the address manager's file users.krt.
#include "userexport/exporter.hpp"

int main() { return userexport::run(); }
