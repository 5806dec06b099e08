// The compiled part of corvane.distributed: counting a tile's pairs over a
// piece of the pixels, turning a tile's counts into its measures, and the
// matrix from the measures of every pair. The selection from the measures is
// the run's (binding.cpp).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/corvane.h"
#include "python/src/measured.h"
#include "run/scaling.h"

namespace py = pybind11;

namespace {

constexpr std::size_t kCells = 65536;

using Ints = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
// Accumulators are written in place, so they must be given as they are.
using Joint = py::array_t<std::uint32_t, py::array::c_style>;
using Levels = py::array_t<std::uint64_t, py::array::c_style>;

corvane::Method methodOf(int method) {
  if (method != 1 && method != 2) throw py::value_error("method must be 1 or 2");
  return method == 1 ? corvane::Method::kMutualInformation : corvane::Method::kDivergence;
}

void checkPairs(const Ints &first, const Ints &second, py::ssize_t bands, py::ssize_t pairs) {
  if (first.ndim() != 1 || second.ndim() != 1 || first.size() != pairs || second.size() != pairs)
    throw py::value_error("first and second must list one band position per pair");
  for (py::ssize_t k = 0; k < pairs; ++k)
    if (first.data()[k] < 0 || first.data()[k] >= bands || second.data()[k] < 0 ||
        second.data()[k] >= bands)
      throw py::value_error("pair " + std::to_string(k) + " names a band not in the block");
}

// Adds the samples of a block of 8-bit bands (bands x n) to their level
// counts and, for each pair (first[k], second[k]), to its joint counts
// unless joint has no rows.
void countTile(const Bytes &block, const Ints &first, const Ints &second, Joint &joint,
               Levels &levels) {
  if (block.ndim() != 2) throw py::value_error("the block must be bands x pixels");
  const py::ssize_t bands = block.shape(0), n = block.shape(1), pairs = first.size();
  checkPairs(first, second, bands, pairs);
  // No rows: the level counts alone (method 2).
  if (joint.ndim() != 2 || (joint.shape(0) != pairs && joint.shape(0) != 0) ||
      joint.shape(1) != py::ssize_t{kCells})
    throw py::value_error("joint must be pairs (or 0) x 65536 uint32 counts");
  const py::ssize_t counted = joint.shape(0);
  if (levels.ndim() != 2 || levels.shape(0) != bands || levels.shape(1) != 256)
    throw py::value_error("levels must be bands x 256 uint64 counts");
  const std::uint8_t *b = block.data();
  std::uint32_t *J = joint.mutable_data();
  std::uint64_t *L = levels.mutable_data();
  const std::int32_t *f = first.data(), *s = second.data();
  py::gil_scoped_release release;
  for (py::ssize_t i = 0; i < bands; ++i) {
    const std::uint8_t *a = b + i * n;
    std::uint64_t *l = L + i * 256;
    for (py::ssize_t p = 0; p < n; ++p) ++l[a[p]];
  }
  for (py::ssize_t k = 0; k < counted; ++k) {
    const std::uint8_t *x = b + f[k] * n, *y = b + s[k] * n;
    std::uint32_t *h = J + k * py::ssize_t{kCells};
    for (py::ssize_t p = 0; p < n; ++p) ++h[(unsigned{x[p]} << 8) | y[p]];
  }
}

// Samples (bands x n, float64) scaled to 8 bits over each band's range, by
// the quantiser's own rule; a range of no width gives 0 throughout.
Bytes scaleRows(const py::array_t<double, py::array::c_style | py::array::forcecast> &samples,
                const py::array_t<double, py::array::c_style | py::array::forcecast> &low,
                const py::array_t<double, py::array::c_style | py::array::forcecast> &high) {
  if (samples.ndim() != 2 || low.size() != samples.shape(0) || high.size() != samples.shape(0))
    throw py::value_error("samples must be bands x n, with a low and a high per band");
  const py::ssize_t bands = samples.shape(0), n = samples.shape(1);
  Bytes out({bands, n});
  const double *v = samples.data();
  std::uint8_t *q = out.mutable_data();
  const double *lo = low.data(), *hi = high.data();
  py::gil_scoped_release release;
  for (py::ssize_t i = 0; i < bands; ++i) {
    const bool empty = !(hi[i] > lo[i]);
    for (py::ssize_t p = 0; p < n; ++p)
      q[i * n + p] = empty ? 0 : corvane::run::scaleSample(v[i * n + p], lo[i], hi[i]);
  }
  return out;
}

// The measures of a tile from its counts: per pair its distance (method 1)
// or divergence (method 2) and whether its bands are alike; per band its
// entropy (method 1) and whether it is constant.
py::tuple tileMeasures(int method, std::int64_t pixels, const Joint &joint, const Levels &levels,
                       const Ints &first, const Ints &second) {
  const corvane::Method m = methodOf(method);
  if (levels.ndim() != 2 || levels.shape(1) != 256)
    throw py::value_error("levels must be bands x 256 uint64 counts");
  const py::ssize_t bands = levels.shape(0), pairs = first.size();
  checkPairs(first, second, bands, pairs);
  if (m == corvane::Method::kMutualInformation &&
      (joint.ndim() != 2 || joint.shape(0) != pairs || joint.shape(1) != py::ssize_t{kCells}))
    throw py::value_error("joint must be pairs x 65536 uint32 counts");
  py::array_t<float> value(pairs), entropy(bands);
  py::array_t<std::uint8_t> alike(pairs), constant(bands);
  float *v = value.mutable_data(), *H = entropy.mutable_data();
  std::uint8_t *a = alike.mutable_data(), *c = constant.mutable_data();
  const std::uint64_t *L = levels.data();
  const std::uint32_t *J = joint.data();
  const std::int32_t *f = first.data(), *s = second.data();
  {
    py::gil_scoped_release release;
    const corvane::CountMeasures measures(m, pixels);
    const auto level = [&](py::ssize_t i) {
      return std::span<const std::uint64_t>(L + i * 256, 256);
    };
    for (py::ssize_t i = 0; i < bands; ++i) {
      c[i] = corvane::CountMeasures::Constant(level(i)) ? 1 : 0;
      H[i] = m == corvane::Method::kMutualInformation ? measures.Entropy(level(i)) : 0.0f;
    }
    for (py::ssize_t k = 0; k < pairs; ++k) {
      if (m == corvane::Method::kMutualInformation) {
        const std::span<const std::uint32_t> h(J + k * py::ssize_t{kCells}, kCells);
        v[k] = measures.MutualInformationDistance(h, H[f[k]], H[s[k]]);
        a[k] = corvane::CountMeasures::SameSamples(h) ? 1 : 0;
      } else {
        v[k] = measures.Divergence(level(f[k]), level(s[k]));
        a[k] = corvane::CountMeasures::SameHistogram(level(f[k]), level(s[k])) ? 1 : 0;
      }
    }
  }
  return py::make_tuple(value, alike, entropy, constant);
}

}  // namespace

corvane::MeasuredBands MeasuredOf(int method, const Floats &pairs, const Floats &entropies,
                                  const Bytes &alike, const Bytes &constant) {
  corvane::MeasuredBands m;
  m.method = methodOf(method);
  if (pairs.ndim() != 2 || pairs.shape(0) != pairs.shape(1))
    throw py::value_error("pairs must be a square matrix");
  m.bands = static_cast<int>(pairs.shape(0));
  m.pairs.assign(pairs.data(), pairs.data() + pairs.size());
  m.alike.assign(alike.data(), alike.data() + alike.size());
  m.constant.assign(constant.data(), constant.data() + constant.size());
  if (m.method == corvane::Method::kMutualInformation)
    m.entropies.assign(entropies.data(), entropies.data() + entropies.size());
  return m;
}

namespace {

template <typename T>
py::array_t<T> arrayOf(const std::vector<T> &v, std::vector<py::ssize_t> shape) {
  py::array_t<T> a(shape);
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

py::tuple distancesMeasured(int method, const Floats &pairs, const Floats &entropies,
                            const Bytes &alike, const Bytes &constant, bool rateArtefacts) {
  const corvane::MeasuredBands m = MeasuredOf(method, pairs, entropies, alike, constant);
  corvane::Distances d;
  {
    py::gil_scoped_release release;
    d = corvane::DistancesOf(m, rateArtefacts);
  }
  return py::make_tuple(arrayOf(d.matrix, {d.bands, d.bands}),
                        arrayOf(d.entropies, {static_cast<py::ssize_t>(d.entropies.size())}),
                        d.reRated);
}

// The core's matrix of 8-bit bands held here (bands x pixels), for
// comparison: what one machine computes.
py::tuple bandDistances(const Bytes &block, int method, bool rateArtefacts, int workers) {
  if (block.ndim() != 2) throw py::value_error("the block must be bands x pixels");
  const corvane::Method m = methodOf(method);
  corvane::RunOptions options;
  options.rateArtefacts = rateArtefacts;
  options.workers = workers;
  corvane::Distances d;
  {
    py::gil_scoped_release release;
    d = corvane::BandDistances(
        corvane::ContiguousBands(block.data(), static_cast<int>(block.shape(0)), block.shape(1)), m,
        options);
  }
  return py::make_tuple(arrayOf(d.matrix, {d.bands, d.bands}),
                        arrayOf(d.entropies, {static_cast<py::ssize_t>(d.entropies.size())}),
                        d.reRated);
}

}  // namespace

void RegisterDistributed(py::module_ &m) {
  m.def("count_tile", &countTile, py::arg("block"), py::arg("first"), py::arg("second"),
        py::arg("joint"), py::arg("levels"),
        "Adds a block of 8-bit bands (bands x pixels) to its bands' level counts and its pairs' "
        "joint counts, in place.");
  m.def("scale_rows", &scaleRows, py::arg("samples"), py::arg("low"), py::arg("high"),
        "Samples (bands x n, float64) scaled to 8 bits over each band's range, by the run's rule.");
  m.def("tile_measures", &tileMeasures, py::arg("method"), py::arg("pixels"), py::arg("joint"),
        py::arg("levels"), py::arg("first"), py::arg("second"),
        "A tile's measures from its counts: (pair values, pairs alike, band entropies, bands "
        "constant).");
  m.def("band_distances", &bandDistances, py::arg("block"), py::arg("method"),
        py::arg("rate_artefacts"), py::arg("workers"),
        "The core's distance matrix of 8-bit bands held here (bands x pixels): (matrix, "
        "entropies, pairs rated apart).");
  m.def("distances_measured", &distancesMeasured, py::arg("method"), py::arg("pairs"),
        py::arg("entropies"), py::arg("alike"), py::arg("constant"), py::arg("rate_artefacts"),
        "The distance matrix from the measures of every pair: (matrix, entropies, pairs rated "
        "apart).");
}
