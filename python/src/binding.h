// What the two halves of the compiled module share: the request the Python
// side fills in by name, the run it gets back, and the conversions between
// NumPy and the run's types.
#ifndef CORVANE_PYTHON_SRC_BINDING_H_
#define CORVANE_PYTHON_SRC_BINDING_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/corvane.h"
#include "run/corvane_run.h"

namespace binding {

namespace py = pybind11;
namespace run = corvane::run;

using Bytes = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;
using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;

// What the Python side fills in by name: the run's request, and what the
// record keeps of the call.
struct Request {
  run::Request run;
  std::vector<std::optional<double>> wavelengths;
  std::string unit;
  std::vector<std::string> call;
};

// A selection run, kept for the Python Selection, which reads it and can
// save it as a run folder.
struct Run {
  run::Outcome outcome;
};

run::SampleType sampleTypeOf(const py::dtype &dtype);

// A (bands, height, width) array of native byte order, as the Python side
// hands it over.
run::ArrayView viewOf(const py::array &a);

// None, or (low, high).
py::object rangeOf(const std::optional<run::Range> &r);

run::Scaling scalingOf(const std::string &mode, double low, double high, const std::string &field);

// A path for Python: its bytes need not be UTF-8, and come back as
// os.fsdecode gives them.
inline py::object pathObject(const std::string &path) {
  return py::module_::import("os").attr("fsdecode")(py::bytes(path));
}

// The owner of a buffer handed to NumPy without a copy.
template <typename T, typename Allocator>
py::array_t<T> arrayOwning(std::vector<T, Allocator> &&data, std::vector<py::ssize_t> shape) {
  using Owned = std::vector<T, Allocator>;
  auto *owned = new Owned(std::move(data));
  py::capsule free(owned, [](void *p) { delete static_cast<Owned *>(p); });
  return py::array_t<T>(shape, owned->data(), free);
}

// The measures of `pairs` (bands x bands, the upper triangle read), with
// method 1's entropies, the alike flags of the pairs and the constant flags
// of the bands; ValueError when they do not fit together.
corvane::MeasuredBands MeasuredOf(int method, const Floats &pairs, const Floats &entropies,
                                  const Bytes &alike, const Bytes &constant);

}  // namespace binding

#endif  // CORVANE_PYTHON_SRC_BINDING_H_
