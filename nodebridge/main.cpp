// nodebridge: links this mailbox's node message board with other boxes over FOSSIL ports.
#include "nodebridge/bridge.hpp"
#include "platform/cli/cli.hpp"

int main(int argc, char** argv) {
    if (cli::answer_standard_options(
            argc, argv,
            {"nodebridge", "nodebridge PORTS PORT... MAILBOX_DIR",
             "Schickt die Nachrichten, die die Box in den Bridge-Platz des Bretts legt, über die\n"
             "angegebenen FOSSIL-Ports an andere Boxen und stellt ankommende zu oder reicht sie\n"
             "weiter. Ende mit ESC."}))
        return 0;
    return nodebridge::run(argc, argv);
}
