// listimport: copies the files listed in files.bbs into a file area and catalogues them.
#include "listimport/files_bbs.hpp"
#include "units/importer/importer.hpp"

int main() {
    importer::start();
    importer::quelle = importer::ask_directory("Quellverzeichnis: ");
    importer::ziel = importer::ask_directory("Verzeichnis mit der files.dat: ");
    importer::uploader = importer::ask("Uploadername für die Dateien: ");
    return importer::run(importer::quelle + "files.bbs", files_bbs::next_file);
}
