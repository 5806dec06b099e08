// corvane._corvane: the core and the cube library's in-memory parts for
// NumPy arrays. The Python side normalises the arguments (band axis first,
// options checked); this side reads the array where it lies, with the GIL
// released, and turns C++ errors into Python ones.
#include <Python.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/corvane.h"
#include "pool/pool.h"
#include "cube/array_source.h"
#include "cube/bands.h"
#include "cube/errors.h"
#include "cube/options.h"
#include "cube/quantize_engine.h"
#include "cube/record.h"
#include "cube/run_folder.h"
#include "cube/staging.h"

namespace py = pybind11;

// corvane.distributed's entries (distributed_binding.cpp).
void RegisterDistributed(py::module_ &m);

namespace {

cube::SampleType sampleTypeOf(const py::dtype &dtype) {
  if (dtype.kind() == 'u' || dtype.kind() == 'i') {
    const bool s = dtype.kind() == 'i';
    switch (dtype.itemsize()) {
      case 1:
        return s ? cube::SampleType::kInt8 : cube::SampleType::kUInt8;
      case 2:
        return s ? cube::SampleType::kInt16 : cube::SampleType::kUInt16;
      case 4:
        return s ? cube::SampleType::kInt32 : cube::SampleType::kUInt32;
      case 8:
        return s ? cube::SampleType::kInt64 : cube::SampleType::kUInt64;
    }
  } else if (dtype.kind() == 'f') {
    if (dtype.itemsize() == 4) return cube::SampleType::kFloat32;
    if (dtype.itemsize() == 8) return cube::SampleType::kFloat64;
  }
  throw py::type_error("samples of type " +
                       py::str(static_cast<const py::handle &>(dtype)).cast<std::string>() +
                       " are not taken: use integers or float32/float64");
}

// A (bands, height, width) array of native byte order, as the Python side
// hands it over.
cube::ArrayView viewOf(const py::array &a) {
  if (a.ndim() != 3) throw py::value_error("expected an array of 3 dimensions");
  if (!a.dtype().attr("isnative").cast<bool>())
    throw py::type_error("the array's byte order is not the machine's");
  for (int d = 0; d < 3; ++d)
    if (a.shape(d) > std::int64_t{INT32_MAX})
      throw py::value_error("the array has more than 2147483647 elements along an axis");
  cube::ArrayView v;
  v.data = a.data();
  v.type = sampleTypeOf(a.dtype());
  v.bands = static_cast<int>(a.shape(0));
  v.height = static_cast<int>(a.shape(1));
  v.width = static_cast<int>(a.shape(2));
  v.bandStride = a.strides(0);
  v.rowStride = a.strides(1);
  v.columnStride = a.strides(2);
  return v;
}

cube::Scaling scalingOf(const std::string &mode, double low, double high) {
  cube::Scaling s;
  if (mode == "band") {
    s.mode = cube::ScaleMode::kBand;
  } else if (mode == "global") {
    s.mode = cube::ScaleMode::kGlobal;
  } else if (mode == "clip") {
    if (!(low >= 0 && low < high && high <= 100))
      throw py::value_error("clip percentiles must satisfy 0 <= low < high <= 100");
    s.mode = cube::ScaleMode::kClip;
    s.lowPercent = low;
    s.highPercent = high;
  } else {
    throw py::value_error("scale must be 'band', 'global' or ('clip', low, high), not '" + mode +
                          "'");
  }
  return s;
}

// The bands of an array: numbered from 1, with the wavelengths given, the
// no-data value as the samples hold it (a float32 array holds it as a float).
std::vector<cube::BandInfo> bandsOf(const cube::ArrayView &v,
                                    const std::vector<std::optional<double>> &wavelengths,
                                    std::optional<double> nodata) {
  std::vector<cube::BandInfo> bands(static_cast<std::size_t>(v.bands));
  if (nodata && v.type == cube::SampleType::kFloat32)
    nodata = static_cast<double>(static_cast<float>(*nodata));
  for (int b = 0; b < v.bands; ++b) {
    cube::BandInfo &info = bands[static_cast<std::size_t>(b)];
    info.number = b + 1;
    if (!wavelengths.empty()) info.wavelength = wavelengths[static_cast<std::size_t>(b)];
    info.nodata = nodata;
  }
  return bands;
}

// Runs `work` with the GIL released. `progress(phase, done, total)`, when
// given, is called with the GIL held; so is the check for a signal (Ctrl-C),
// which cancels the work and whose exception is raised here afterwards.
class Released {
 public:
  explicit Released(py::object progress) : progress_(std::move(progress)) {}

  // The callback for the C++ side: false stops the work.
  std::function<bool(std::int64_t, std::int64_t)> callback(const char *phase) {
    return [this, phase](std::int64_t done, std::int64_t total) {
      py::gil_scoped_acquire hold;
      if (pending_) return false;
      try {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (!progress_.is_none()) progress_(phase, done, total);
      } catch (py::error_already_set &e) {
        pending_ = std::make_unique<py::error_already_set>(std::move(e));
        return false;
      }
      return true;
    };
  }

  template <typename Work>
  auto run(Work &&work) {
    try {
      py::gil_scoped_release release;
      return work();
    } catch (const corvane::Cancelled &) {
      rethrowPending();
      throw;
    } catch (const cube::Interrupted &) {
      rethrowPending();
      throw;
    }
  }

 private:
  void rethrowPending() {
    if (pending_) {
      py::error_already_set e = std::move(*pending_);
      pending_.reset();
      throw e;
    }
  }

  py::object progress_;
  std::unique_ptr<py::error_already_set> pending_;
};

// The owner of a buffer handed to NumPy without a copy.
template <typename T>
py::array_t<T> arrayOwning(std::vector<T> &&data, std::vector<py::ssize_t> shape) {
  auto *owned = new std::vector<T>(std::move(data));
  py::capsule free(owned, [](void *p) { delete static_cast<std::vector<T> *>(p); });
  return py::array_t<T>(shape, owned->data(), free);
}

py::object rangeOf(const std::optional<cube::Range> &r) {
  if (!r) return py::none();
  return py::make_tuple(r->low, r->high);
}

std::string notFiniteMessage(std::int64_t count) {
  return "the cube holds " + std::to_string(count) +
         " samples that are NaN or infinite; pass nodata=numpy.nan (or the cube's no-data "
         "value) to leave the pixels that hold them out";
}

py::tuple quantize(const py::array &array, const std::string &mode, double low, double high,
                   std::optional<double> nodata, int workers, py::object progress) {
  const cube::ArrayView view = viewOf(array);
  if (view.bands < 1 || std::int64_t{view.height} * view.width < 1)
    throw py::value_error("the cube holds no band or no pixel");
  const cube::Scaling scaling = scalingOf(mode, low, high);
  const cube::SplitPlan plan =
      cube::planBands(bandsOf(view, {}, nodata), "", cube::ExcludeList{}, "the array");
  Released released(std::move(progress));
  cube::QuantizedBands q = released.run([&] {
    return cube::quantizeSource(cube::ArraySource(view, workers), plan, scaling,
                                cube::PixelsTaken::kEvery, nullptr, released.callback("reading"));
  });
  if (q.notFinite > 0 && !nodata) throw py::value_error(notFiniteMessage(q.notFinite));
  py::list ranges;
  for (const auto &r : q.ranges) ranges.append(rangeOf(r));
  auto bands = arrayOwning(std::move(q.block), {view.bands, view.height, view.width});
  auto mask = arrayOwning(std::move(q.valid), {view.height, view.width});
  return py::make_tuple(bands, mask, ranges);
}

// A selection run: what corvane-cube select learns, kept for the Python
// Selection, which reads it and can save it as a run folder.
struct Run {
  cube::RunOutcome outcome;
  cube::RunRecord base;
  std::int64_t pixels = 0, validPixels = 0, notFinite = 0;
  std::vector<std::string> notes;
};

std::shared_ptr<Run> selectBands(const py::array &array, int method, int kini, int kfin,
                                 const std::string &mode, double low, double high,
                                 std::optional<double> nodata, const std::string &exclude,
                                 const std::vector<std::optional<double>> &wavelengths,
                                 const std::string &unit, bool keepConstant, bool fold, int workers,
                                 py::object progress, const std::vector<std::string> &call,
                                 std::optional<double> screenNoisy, bool screenAutomatic) {
  const cube::ArrayView view = viewOf(array);
  if (view.bands < 2) throw py::value_error("a selection needs 2 bands at least");
  if (std::int64_t{view.height} * view.width < 1) throw py::value_error("the cube holds no pixel");
  if (!wavelengths.empty() && wavelengths.size() != static_cast<std::size_t>(view.bands))
    throw py::value_error("wavelengths gives " + std::to_string(wavelengths.size()) +
                          " values for " + std::to_string(view.bands) + " bands");
  if (method != 1 && method != 2) throw py::value_error("method must be 1 or 2");
  const cube::Scaling scaling = scalingOf(mode, low, high);
  cube::ExcludeList excludeList;
  if (!exclude.empty()) {
    try {
      cube::parseExclude(exclude, excludeList);
    } catch (const cube::UsageError &e) {
      throw py::value_error(std::string("exclude: ") + e.what());
    }
  }

  auto run = std::make_shared<Run>();
  cube::RunOutcome &o = run->outcome;
  o.plan = cube::planBands(bandsOf(view, wavelengths, nodata), unit, excludeList, "the array");
  for (const std::string &w : o.plan.warnings) run->notes.push_back(w);
  o.takeKeptFromPlan();
  const int n = static_cast<int>(o.kept.size());
  if (kfin < 1 || kini < kfin)
    throw py::value_error("want 1 <= n_bands <= levels_from, not " + std::to_string(kfin) +
                          " and " + std::to_string(kini));
  if (kini >= n)
    throw py::value_error("levels_from (" + std::to_string(kini) +
                          ") must be smaller than the number of kept bands (" + std::to_string(n) +
                          ")");

  cube::Fingerprint fingerprint(view.bands, view.height);
  Released released(std::move(progress));
  cube::QuantizedBands q = released.run([&] {
    return cube::quantizeSource(cube::ArraySource(view, workers), o.plan, scaling,
                                cube::PixelsTaken::kValidInAll, &fingerprint,
                                released.callback("reading"));
  });
  run->pixels = q.pixels;
  run->validPixels = q.validPixels;
  run->notFinite = q.notFinite;
  if (q.notFinite > 0 && !nodata) throw py::value_error(notFiniteMessage(q.notFinite));
  if (q.validPixels == 0)
    throw py::value_error("no pixel is valid (neither no data nor NaN) in every kept band");
  for (int k = 0; k < n; ++k) {
    cube::SplitBand &b =
        o.plan.bands[static_cast<std::size_t>(o.kept[static_cast<std::size_t>(k)])];
    b.range = q.ranges[static_cast<std::size_t>(k)];
    b.stats = q.stats[static_cast<std::size_t>(k)];
  }

  cube::NoiseScreen noise;
  std::string stoodBack;
  noise.on = screenNoisy.has_value();
  noise.automatic = screenAutomatic;
  if (screenNoisy) noise.minSnr = *screenNoisy;
  const std::vector<corvane::BandSamples> bands =
      cube::screenNoisyBands(o, q.block.data(), q.validPixels, noise, run->notes, &stoodBack);
  if (!stoodBack.empty()) run->notes.push_back(stoodBack);
  const int left = static_cast<int>(bands.size());
  if (kini >= left)
    throw py::value_error("levels_from (" + std::to_string(kini) +
                          ") must be smaller than the number of bands left (" +
                          std::to_string(left) + " of " + std::to_string(n) + " kept; " +
                          std::to_string(n - left) + " carry too little signal)");

  corvane::ScreenOptions screen;
  screen.keepConstant = keepConstant;
  screen.foldIdentical = fold;
  corvane::SelectOptions options;
  options.fullTree = true;
  options.run.workers = workers;
  options.run.progress = released.callback("measuring");
  o.s = released.run([&] {
    return corvane::SelectScreened(
        bands, method == 1 ? corvane::Method::kMutualInformation : corvane::Method::kDivergence,
        {kini, kfin}, screen, options);
  });
  q.block = {};
  for (int i : o.kept) o.plan.bands[static_cast<std::size_t>(i)].file.clear();
  for (const std::string &note : cube::markScreenedBands(o)) run->notes.push_back(note);

  cube::RunRecord &rec = run->base;
  rec.program = "corvane (Python)";
  rec.version = CORVANE_VERSION;
  rec.date = cube::isoTime(std::time(nullptr));
  rec.commandLine = call;
  rec.cube.width = view.width;
  rec.cube.height = view.height;
  rec.cube.bands = view.bands;
  rec.cube.dataType = cube::sampleTypeName(view.type);
  rec.cube.fingerprint = fingerprint.value();
  rec.method = method;
  rec.kini = kini;
  rec.kfin = kfin;
  rec.scaling = cube::scalingText(scaling);
  if (!exclude.empty()) rec.exclusions.push_back(exclude);
  rec.nodata = nodata;
  rec.validPixels = q.validPixels;
  return run;
}

// The same run clustered again at other levels: the distances stay.
std::shared_ptr<Run> recluster(const Run &from, int kini, int kfin) {
  auto run = std::make_shared<Run>(from);
  const int K = from.outcome.s.distances.bands;
  if (kfin < 1 || kini < kfin)
    throw py::value_error("want 1 <= n_bands <= levels_from, not " + std::to_string(kfin) +
                          " and " + std::to_string(kini));
  if (kini >= K)
    throw py::value_error("levels_from (" + std::to_string(kini) +
                          ") must be smaller than the number of bands clustered (" +
                          std::to_string(K) + ")");
  corvane::ClusterOptions options;
  options.fullTree = true;
  {
    py::gil_scoped_release release;
    run->outcome.s.clustering = corvane::Cluster(from.outcome.s.distances, {kini, kfin}, options);
  }
  run->outcome.s.levels = {kini, kfin};
  run->base.kini = kini;
  run->base.kfin = kfin;
  return run;
}

py::dict levelsOf(const Run &r) {
  py::dict levels;
  const corvane::ScreenedSelection &s = r.outcome.s;
  for (const corvane::Level &l : s.clustering.level) {
    std::vector<int> reps;
    for (int rep : l.representatives) reps.push_back(s.clustered[static_cast<std::size_t>(rep)]);
    levels[py::int_(l.clusters)] = py::make_tuple(reps, s.MembersOf(l.clusters));
  }
  return levels;
}

void save(const Run &r, const std::string &folder, bool overwrite) {
  try {
    if (!overwrite)
      cube::refuseToOverwrite(folder, cube::matchingFiles(folder, cube::isSelectOutput));
    cube::StagedOutput staged(folder, overwrite);
    const cube::RunRecord record = cube::runRecord(r.outcome, r.base);
    cube::writeRunFiles(r.outcome, record, staged.staging(), false);
    staged.commit(overwrite, cube::isSelectOutput);
  } catch (const cube::Error &e) {
    throw py::value_error(e.what());
  }
}

}  // namespace

PYBIND11_MODULE(_corvane, m) {
  m.doc() = "The compiled part of corvane: quantisation and band selection on arrays.";
  m.attr("version") = CORVANE_VERSION;

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const corvane::OutOfMemory &e) {
      PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const corvane::Cancelled &e) {
      PyErr_SetString(PyExc_KeyboardInterrupt, e.what());
    } catch (const cube::Interrupted &e) {
      PyErr_SetString(PyExc_KeyboardInterrupt, e.what());
    } catch (const corvane::Error &e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const cube::Error &e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });

  m.def("quantize", &quantize, py::arg("array"), py::arg("mode"), py::arg("low"), py::arg("high"),
        py::arg("nodata"), py::arg("workers"), py::arg("progress"),
        "(bands, height, width) array -> (uint8 bands, valid mask, ranges)");
  m.def("select", &selectBands, py::arg("array"), py::arg("method"), py::arg("kini"),
        py::arg("kfin"), py::arg("mode"), py::arg("low"), py::arg("high"), py::arg("nodata"),
        py::arg("exclude"), py::arg("wavelengths"), py::arg("unit"), py::arg("keep_constant"),
        py::arg("fold"), py::arg("workers"), py::arg("progress"), py::arg("call"),
        py::arg("screen_noisy"), py::arg("screen_automatic"));
  m.def("available_cores", &corvane::pool::AvailableCores);

  py::class_<Run, std::shared_ptr<Run>>(m, "Run")
      .def("recluster", &recluster, py::arg("kini"), py::arg("kfin"))
      .def("save", &save, py::arg("folder"), py::arg("overwrite"))
      .def_property_readonly("method", [](const Run &r) { return r.base.method; })
      .def_readonly("pixels", &Run::pixels)
      .def_readonly("valid_pixels", &Run::validPixels)
      .def_readonly("not_finite", &Run::notFinite)
      .def_readonly("notes", &Run::notes)
      .def_property_readonly("fingerprint", [](const Run &r) { return r.base.cube.fingerprint; })
      // The run record, as the run folder's selection.json would hold it.
      .def_property_readonly(
          "record",
          [](const Run &r) { return cube::runRecordText(cube::runRecord(r.outcome, r.base)); })
      // Per input band: (mean, p5, p95) of the valid pixels, or None.
      .def_property_readonly(
          "stats",
          [](const Run &r) {
            py::list l;
            for (const auto &b : r.outcome.plan.bands)
              l.append(b.stats ? py::object(py::make_tuple(b.stats->mean, b.stats->p5, b.stats->p95,
                                                           b.stats->snr, b.stats->levels))
                               : py::object(py::none()));
            return l;
          })
      // Per input band: kept (taken into the run), its status, its range.
      .def_property_readonly("statuses",
                             [](const Run &r) {
                               std::vector<std::string> s;
                               for (const auto &b : r.outcome.plan.bands) s.push_back(b.status);
                               return s;
                             })
      .def_property_readonly("ranges",
                             [](const Run &r) {
                               py::list l;
                               for (const auto &b : r.outcome.plan.bands)
                                 l.append(rangeOf(b.range));
                               return l;
                             })
      // Input band indices (0-based) of the kept bands, in order.
      .def_property_readonly("kept", [](const Run &r) { return r.outcome.kept; })
      // Over the kept bands.
      .def_property_readonly("fate",
                             [](const Run &r) {
                               std::vector<int> f;
                               for (auto x : r.outcome.s.fate) f.push_back(static_cast<int>(x));
                               return f;
                             })
      .def_property_readonly("folded_into", [](const Run &r) { return r.outcome.s.foldedInto; })
      .def_property_readonly("clustered", [](const Run &r) { return r.outcome.s.clustered; })
      .def_property_readonly("re_rated", [](const Run &r) { return r.outcome.s.reRated; })
      .def_property_readonly("distances",
                             [](const Run &r) {
                               const auto &d = r.outcome.s.distances;
                               std::vector<float> copy = d.matrix;
                               return arrayOwning(std::move(copy), {d.bands, d.bands});
                             })
      .def_property_readonly("entropies",
                             [](const Run &r) {
                               std::vector<float> copy = r.outcome.s.distances.entropies;
                               const auto n = static_cast<py::ssize_t>(copy.size());
                               return arrayOwning(std::move(copy), {n});
                             })
      .def_property_readonly("tree_complete",
                             [](const Run &r) { return r.outcome.s.clustering.TreeComplete(); })
      .def_property_readonly(
          "linkage",
          [](const Run &r) {
            const auto Z = corvane::Linkage(r.outcome.s.clustering);
            std::vector<double> flat;
            for (const auto &row : Z) flat.insert(flat.end(), row.begin(), row.end());
            return arrayOwning(std::move(flat), {static_cast<py::ssize_t>(Z.size()), 4});
          })
      // level -> (representatives as kept indices, representative per kept band or -1)
      .def_property_readonly("levels", &levelsOf)
      .def_property_readonly("stop", [](const Run &r) -> py::object {
        const auto &s = r.outcome.s;
        if (!s.clustering.stop) return py::none();
        const auto &st = *s.clustering.stop;
        const bool pair = st.reason == corvane::EarlyStop::Reason::kTooClose;
        return py::make_tuple(st.level, pair ? s.clustered[static_cast<std::size_t>(st.first)] : -1,
                              pair ? s.clustered[static_cast<std::size_t>(st.second)] : -1,
                              st.distance, cube::stopReason(r.outcome));
      });

  // corvane.distributed
  RegisterDistributed(m);
}
