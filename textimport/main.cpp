// textimport: copies the files of a text list into a file area and catalogues them.
#include <string>

#include "textimport/txt_list.hpp"
#include "units/importer/importer.hpp"

int main() {
    importer::start();
    importer::quelle = importer::ask_directory("Quellverzeichnis: ");
    const std::string list_name = importer::ask("Name der TXT Datei: ");
    importer::ziel = importer::ask_directory("Verzeichnis mit der files.dat: ");
    importer::uploader = importer::ask("Uploadername für die Dateien: ");
    return importer::run(importer::quelle + list_name, txt_list::next_file);
}
