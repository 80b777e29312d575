// ansiview: looks through ANSI screens that match a filter and deletes the unwanted ones.
#include "ansiview/viewer.hpp"

int main() { return ansiview::run(); }
