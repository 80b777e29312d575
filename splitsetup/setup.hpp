// splitsetup: creates or empties the split chatter's swap file ch_swap.krl.
#pragma once

namespace splitsetup {

int run(int argc, char** argv);

}  // namespace splitsetup
