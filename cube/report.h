// select --report: the HTML page of a run folder, written by the corvane
// Python package in a child process, since its figures are Matplotlib's.
#ifndef CORVANE_CUBE_REPORT_H_
#define CORVANE_CUBE_REPORT_H_

#include <filesystem>
#include <string>

namespace cube {

// The Python that writes the page: $CORVANE_PYTHON when set, else Debian's
// /usr/bin/python3, for which the package is built.
std::string reportPython();

// Runs `<python> -m corvane report OUTDIR --cube CUBE` and waits for it
// (what it prints on standard output goes nowhere when `quiet`). When no
// page is written, says why on stderr and returns false; never throws, so
// that the selection already written stands whatever happens here.
bool writeReport(const std::filesystem::path &outDir, const std::string &cubePath, bool quiet);

}  // namespace cube

#endif  // CORVANE_CUBE_REPORT_H_
