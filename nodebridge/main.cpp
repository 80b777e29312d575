// nodebridge: links this mailbox's node message board with other boxes over FOSSIL ports.
#include "nodebridge/bridge.hpp"
#include "platform/cli/cli.hpp"

int main(int argc, char** argv) {
    if (cli::answer_standard_options(
            argc, argv,
            {"nodebridge", "nodebridge PORTS PORT... MAILBOX_DIR",
             "Sends messages that the mailbox leaves in the board's bridge slot to other boxes over the "
             "given FOSSIL ports, and delivers or passes on the messages that arrive. Ends with ESC."}))
        return 0;
    return nodebridge::run(argc, argv);
}
