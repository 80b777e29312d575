// listimport: copies the files listed in files.bbs into a file area and catalogues them.
#include "listimport/files_bbs.hpp"
#include "platform/cli/cli.hpp"
#include "units/importer/importer.hpp"

int main(int argc, char** argv) {
    if (cli::answer_standard_options(argc, argv,
                                     {"listimport",
                                      "listimport   (fragt dann nach Quellverzeichnis, Katalog und Uploader)",
                                      "Kopiert die in files.bbs des Quellverzeichnisses genannten Dateien in das\n"
                                      "Verzeichnis einer files.dat und trägt sie dort ein. Die Antworten kommen von\n"
                                      "der Tastatur oder zeilenweise von der Standardeingabe."}))
        return 0;
    importer::start();
    importer::state.source_dir = importer::ask_directory("Quellverzeichnis: ");
    importer::state.catalogue_dir = importer::ask_directory("Verzeichnis mit der files.dat: ");
    importer::state.uploader = importer::ask("Uploadername für die Dateien: ");
    return importer::run(importer::state.source_dir + "files.bbs", files_bbs::next_file);
}
