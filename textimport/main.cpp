// textimport: copies the files of a text list into a file area and catalogues them.
#include <string>

#include "platform/cli/cli.hpp"
#include "textimport/txt_list.hpp"
#include "units/importer/importer.hpp"

int main(int argc, char** argv) {
    // Handled before anything is asked, so a call for the help text ends with 0 and reads no
    // answers.
    if (cli::answer_standard_options(
            argc, argv,
            {"textimport", "textimport   (fragt dann nach Quellverzeichnis, Liste, Katalog und Uploader)",
             "Kopiert die Dateien einer Textliste (je eine Zeile Name, eine Zeile Beschreibung)\n"
             "in das Verzeichnis einer files.dat und trägt sie dort ein. Die Antworten kommen\n"
             "von der Tastatur oder zeilenweise von der Standardeingabe."}))
        return 0;
    importer::start();
    // The order of the four questions is part of the interface: piped answers are taken line by
    // line in this order.
    importer::state.source_dir = importer::ask_directory("Quellverzeichnis: ");
    const std::string list_name = importer::ask("Name der TXT Datei: ");
    importer::state.catalogue_dir = importer::ask_directory("Verzeichnis mit der files.dat: ");
    importer::state.uploader = importer::ask("Uploadername für die Dateien: ");
    // The path is joined without a separator, so source_dir has to end in one. next_file supplies
    // the entries, and the result of run becomes the exit code.
    return importer::run(importer::state.source_dir + list_name, txt_list::next_file);
}
