// The box checker's lines on the screen: findings, repairs, notes and the summary.
#include <cstdio>

#include "boxcheck/boxcheck.hpp"
#include "formats/cp437.hpp"
#include "platform/console/console.hpp"

namespace boxcheck {

namespace {

// Counts of the run.
long long files_checked = 0;
// These three must fit together: findings less repairable is what needs the sysop, and repairable
// less mended is what --repair left undone.
long long findings = 0;
long long repairable = 0;
long long mended = 0;

// Takes text already in the screen's code page. Each line is flushed, so it can be seen while the
// next file is still being waited for.
void line(const std::string& cp437_text) {
    console::writeln(cp437_text);
    console::flush();
}

}  // namespace

std::string u(std::string_view utf8) { return cp437::from_utf8(utf8); }

std::string num(long long v) { return std::to_string(v); }

// Only 1 takes the singular; 0 goes with the plural.
std::string counted(long long n, std::string_view one, std::string_view many) {
    return num(n) + " " + std::string(n == 1 ? one : many);
}

std::string utf8(std::string_view cp437_text) { return cp437::to_utf8(cp437_text); }

// Only what_utf8 and action_utf8 are converted here. file and where are printed as they come, so a
// caller that puts an umlaut into where has to pass it through u() first.
void finding(const std::string& file, const std::string& where, std::string_view what_utf8, fix f,
             std::string_view action_utf8) {
    ++findings;
    std::string s = file;
    if (!where.empty()) s += ", " + where;
    s += ": " + u(what_utf8) + "; ";
    if (f == fix::repairable) {
        ++repairable;
        s += "--repair " + u(action_utf8);
    } else {
        s += u("braucht den Sysop");
        if (!action_utf8.empty()) s += " (" + u(action_utf8) + ")";
    }
    line(s);
}

// mends must be the number of findings reported as repairable that this repair settles, as the
// summary and the exit code are worked out from the sum.
void repaired(const std::string& file, std::string_view what_utf8, int mends) {
    mended += mends;
    line(file + ": " + u("repariert: ") + u(what_utf8));
}

void repair_failed(const std::string& file, std::string_view why_utf8) {
    line(file + ": " + u("nicht repariert: ") + u(why_utf8));
}

// The file is counted even when the line is kept back by --quiet.
void checking(const std::string& file) {
    ++files_checked;
    if (!opts.quiet) line(u("Prüfe ") + file);
}

void note(const std::string& file, std::string_view what_utf8) {
    if (!opts.quiet) line(file + ": " + u(what_utf8));
}

// Example with --repair: 5 findings, 3 of them repairable and 2 mended, are told as 2 repaired, 2
// for the sysop and 1 not repaired, and the exit code is 1.
int summary() {
    std::string s = u("boxcheck: ") + num(files_checked) + (files_checked == 1 ? u(" Datei") : u(" Dateien")) +
                    u(" geprüft, ");
    if (findings == 0) {
        line(s + u("alles heil."));
        return 0;
    }
    const long long sysop = findings - repairable;
    s += num(findings) + (findings == 1 ? u(" Befund (") : u(" Befunde ("));
    if (opts.repair) s += num(mended) + u(" repariert");
    else s += num(repairable) + u(" mit --repair behebbar");
    s += ", " + num(sysop) + (sysop == 1 ? u(" braucht den Sysop") : u(" brauchen den Sysop"));
    if (opts.repair && repairable > mended) s += ", " + num(repairable - mended) + u(" nicht repariert");
    line(s + ").");
    // With --repair the run ends in 0 only if all findings were mended, so a single one for the
    // sysop keeps it at 1. Without --repair any finding gives 1.
    if (opts.repair) return findings == mended ? 0 : 1;
    return 1;
}

}  // namespace boxcheck
