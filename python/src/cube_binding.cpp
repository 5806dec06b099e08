// What the Python package takes from the other fronts: the command line's
// band lists as text, and the subset raster that corvane-cube subset writes.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "run/corvane_run.h"

#ifdef CORVANE_WITH_GDAL
#include "cube/subset.h"
#endif

namespace py = pybind11;
namespace run = corvane::run;

namespace {

// "1-4,102-110" or "wl:1340-1450nm", as --exclude reads it:
// ([(first, last)] from 1, [(low, high, unit)]).
py::tuple parseExclusions(const std::string &text, const std::string &field) {
  // ParseExclusions fills `list` from the text, with `field` passed along as the name of the
  // option being read. The two kinds of exclusion then go into separate Python lists, so the order
  // in which bands and wavelengths were mixed in the text is not kept.
  run::Exclusions list;
  run::ParseExclusions(text, list, field);
  py::list bands, wavelengths;
  for (const auto &r : list.bands) bands.append(py::make_tuple(r.first, r.last));
  for (const auto &w : list.wavelengths) wavelengths.append(py::make_tuple(w.low, w.high, w.unit));
  return py::make_tuple(bands, wavelengths);
}

#ifdef CORVANE_WITH_GDAL
// Fills a SubsetRequest and runs it. `selection` and `bands` are alternatives: when `selection` is
// not empty, `bands` is ignored and the request's band fields stay unset.
std::vector<int> writeSubset(const std::string &cubePath, const std::string &out,
                             const std::string &selection, const std::vector<int> &bands,
                             const std::string &format,
                             const std::vector<std::string> &creationOptions,
                             std::optional<long long> level, std::optional<double> nodata,
                             bool replace, bool force, const std::vector<std::string> &names) {
  // Checked before names[0] to names[4] are read below. The five are matched by position alone, so
  // the caller's order matters.
  if (names.size() != 5)
    throw py::value_error("names: format, bands, level, force and replace, in that order");
  cube::SubsetRequest r;
  r.cubePath = cubePath;
  r.selectionPath = selection;
  r.outPath = out;
  r.format = format;
  r.creationOptions = creationOptions;
  if (selection.empty()) {
    run::Exclusions list;
    // Each band becomes a range of one, and the text repeats the same list: bands 3 and 7 give {3,
    // 3}, {7, 7} and "3,7". Order and duplicates stay as given.
    for (int b : bands) {
      list.bands.push_back({b, b});
      if (!r.bandsText.empty()) r.bandsText += ',';
      r.bandsText += std::to_string(b);
    }
    r.bands = list;
  }
  r.nodata = nodata;
  r.level = level;
  r.force = force;
  r.replace = replace;
  r.quiet = true;
  r.names = {names[0], names[1], names[2], names[3], names[4]};
  std::vector<std::string> warnings;
  // Called while the GIL is released, so it may only touch C++ data; the texts wait in `warnings`
  // until Python can be called again.
  r.warn = [&warnings](const std::string &text) { warnings.push_back(text); };
  std::vector<int> written;
  {
    py::gil_scoped_release release;
    written = cube::runSubset(r);
  }
  // Python's warnings, after the work: a filter that raises them stops nothing half-done.
  for (const std::string &w : warnings)
    if (PyErr_WarnEx(PyExc_UserWarning, w.c_str(), 1) != 0) throw py::error_already_set();
  return written;
}
#endif

}  // namespace

// `write_subset` exists only in a build with CORVANE_WITH_GDAL. Each py::arg names the parameter
// at the same position, so the two orders must change together.
void RegisterCube(py::module_ &m) {
  m.def("parse_exclusions", &parseExclusions, py::arg("text"), py::arg("field"),
        "The command line's --exclude text: ([(first, last)] band numbers from 1, "
        "[(low, high, unit)] wavelength ranges).");
#ifdef CORVANE_WITH_GDAL
  m.def("write_subset", &writeSubset, py::arg("cube"), py::arg("out"), py::arg("selection"),
        py::arg("bands"), py::arg("format"), py::arg("creation_options"), py::arg("level"),
        py::arg("nodata"), py::arg("replace"), py::arg("force"), py::arg("names"),
        "corvane-cube subset: the bands (numbers from 1) or the selection file or run folder "
        "`selection` of `cube`, written to `out`; returns the band numbers written.");
#endif
}
