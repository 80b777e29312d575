// charchart: lists the 256 character codes of the PC with their glyphs.
#include "charchart/chart.hpp"

int main() {
    charchart::show_chart();
    return 0;
}
