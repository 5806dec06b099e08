// corvane._corvane: the selection run on NumPy arrays. The Python side puts
// the band axis first and fills the run's request by name; this side reads
// the array where it lies, with the GIL released, and turns C++ errors into
// Python ones.
#include "python/src/binding.h"

#include <Python.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/corvane.h"
#include "pool/pool.h"
#include "run/corvane_run.h"
#include "run/plan.h"
#include "run/quantize.h"
#include "run/text.h"

#ifdef CORVANE_WITH_GDAL
#include "cube/cube.h"
#include "cube/errors.h"
#include "cube/gdal_env.h"
#include "cube/source.h"
#endif

namespace py = pybind11;
namespace run = corvane::run;
using namespace binding;

// The command line's band text and corvane-cube subset (cube_binding.cpp).
void RegisterCube(py::module_ &m);

namespace binding {

// Matches by kind and item size together: 'i' with 2 bytes gives kInt16, 'u' with 2 bytes kUInt16.
// Byte order is not looked at here, so viewOf has to turn away foreign-order arrays itself.
run::SampleType sampleTypeOf(const py::dtype &dtype) {
  if (dtype.kind() == 'u' || dtype.kind() == 'i') {
    const bool s = dtype.kind() == 'i';
    switch (dtype.itemsize()) {
      case 1:
        return s ? run::SampleType::kInt8 : run::SampleType::kUInt8;
      case 2:
        return s ? run::SampleType::kInt16 : run::SampleType::kUInt16;
      case 4:
        return s ? run::SampleType::kInt32 : run::SampleType::kUInt32;
      case 8:
        return s ? run::SampleType::kInt64 : run::SampleType::kUInt64;
    }
  } else if (dtype.kind() == 'f') {
    if (dtype.itemsize() == 4) return run::SampleType::kFloat32;
    if (dtype.itemsize() == 8) return run::SampleType::kFloat64;
  }
  // Reached by every dtype without a match above: bool and complex by their kind, float16 because
  // its kind is 'f' but its size is neither 4 nor 8.
  throw py::type_error("samples of type " +
                       py::str(static_cast<const py::handle &>(dtype)).cast<std::string>() +
                       " are not taken: use integers or float32/float64");
}

// The view borrows the array's memory: it holds a pointer and strides, no reference, so the array
// must stay alive as long as the view or a source made from it. Strides are in bytes and are taken
// as NumPy gives them, so slices and transposed arrays need no copy. A contiguous uint16 array of
// shape (3, 4, 5) gives strides 40, 10 and 2.
run::ArrayView viewOf(const py::array &a) {
  if (a.ndim() != 3) throw py::value_error("expected an array of 3 dimensions");
  // Kind and item size are the same for both byte orders, so sampleTypeOf could not tell a swapped
  // array from a native one and its samples would be misread.
  if (!a.dtype().attr("isnative").cast<bool>())
    throw py::type_error("the array's byte order is not the machine's");
  // The three extents are narrowed to int below; this check keeps those casts from changing a
  // value.
  for (int d = 0; d < 3; ++d)
    if (a.shape(d) > std::int64_t{INT32_MAX})
      throw py::value_error("the array has more than 2147483647 elements along an axis");
  run::ArrayView v;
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

// No range becomes None rather than being left out, so lists built from this keep one entry per
// band. fromState reads the same two forms back.
py::object rangeOf(const std::optional<run::Range> &r) {
  if (!r) return py::none();
  return py::make_tuple(r->low, r->high);
}

// `low` and `high` count for "clip" alone; the other modes ignore them. Their values are not
// judged here but left to run::CheckRequest. `field` is the caller's name for the setting and
// opens the message.
run::Scaling scalingOf(const std::string &mode, double low, double high, const std::string &field) {
  if (mode == "band") return {};
  if (mode == "global") return {run::ScaleMode::kGlobal, 0, 100};
  if (mode == "clip") return {run::ScaleMode::kClip, low, high};
  throw corvane::InvalidInput(field + " must be 'band', 'global' or ('clip', low, high), not '" +
                              mode + "'");
}

}  // namespace binding

// corvane.distributed's entries (distributed_binding.cpp).
void RegisterDistributed(py::module_ &m);

namespace {

// Runs `work` with the GIL released. `progress(phase, done, total)`, when
// given, is called with the GIL held; so is the check for a signal (Ctrl-C),
// which cancels the work and whose exception is raised here afterwards.
class Released {
 public:
  explicit Released(py::object progress) : progress_(std::move(progress)) {}

  // The callback for the C++ side: false stops the work.
  std::function<bool(std::int64_t, std::int64_t)> callback(const char *phase) {
    // The lambda keeps `this` and the bare `phase` pointer, so it must not outlive the Released
    // object, and `phase` has to be a string that lasts, such as a literal.
    return
        [this, phase](std::int64_t done, std::int64_t total) { return report(phase, done, total); };
  }
  // Two names reach Python: kReading is "reading", and whatever other phase the run reports is
  // "measuring". As with callback(), the result points back to this object.
  run::Progress phases() {
    return [this](run::Phase phase, std::int64_t done, std::int64_t total) {
      return report(phase == run::Phase::kReading ? "reading" : "measuring", done, total);
    };
  }

  // `work` runs without the GIL, and its result is built before the GIL is taken back, so neither
  // may touch Python objects.
  template <typename Work>
  auto run(Work &&work) {
    try {
      // Declared inside the try block so that its destructor takes the GIL back before a handler
      // runs; rethrowPending moves and throws a Python exception and needs it.
      py::gil_scoped_release release;
      return work();
    } catch (const corvane::Cancelled &) {
      // A stored Python exception is what stopped the work, so it is raised in place of Cancelled.
      // With none stored, Cancelled goes on and the module's translator makes it a
      // KeyboardInterrupt.
      rethrowPending();
      throw;
    }
  }

 private:
  // Called from inside the C++ work, which must see a plain false and not a Python exception. The
  // GIL is taken first and also guards `pending_`, which is read and written only while it is
  // held.
  bool report(const char *phase, std::int64_t done, std::int64_t total) {
    {
      py::gil_scoped_acquire hold;
      // After the first failure later reports answer false at once, so Python is not called again
      // and the first exception is the one kept.
      if (pending_) return false;
      try {
        // Python's own signal handling does not get a turn while the thread is in C++, so it is
        // asked for at each report. A nonzero answer means that a handler raised, and
        // error_already_set takes that error over from the interpreter.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (!progress_.is_none()) progress_(phase, done, total);
      } catch (py::error_already_set &e) {
        // Kept on the heap until run() is back on the calling side with the GIL held; only false
        // travels through the C++ work.
        pending_ = std::make_unique<py::error_already_set>(std::move(e));
        return false;
      }
      return true;
    }
  }

  void rethrowPending() {
    if (pending_) {
      // Moved out and the slot emptied before the throw, so the exception has one owner and this
      // object holds none afterwards.
      py::error_already_set e = std::move(*pending_);
      pending_.reset();
      throw e;
    }
  }

  py::object progress_;
  std::unique_ptr<py::error_already_set> pending_;
};

// Scales the samples without selecting bands: view, check of the scaling, band plan, then the run
// with the GIL released. The run::Request serves only to have the scaling checked and worded;
// Quantize gets the scaling and the options directly.
py::tuple quantize(const py::array &array, const std::string &mode, double low, double high,
                   std::optional<double> nodata, int workers, py::object progress) {
  const run::ArrayView view = viewOf(array);
  // The product is taken in 64 bits: 100000 by 100000 pixels is 10000000000, which an int cannot
  // hold.
  if (view.bands < 1 || std::int64_t{view.height} * view.width < 1)
    throw py::value_error("the cube holds no band or no pixel");
  run::Request check;
  check.levels = {1, 1};  // only the scaling is asked for here
  check.scaling = scalingOf(mode, low, high, "scale");
  check.names.scale = "scale";
  run::CheckRequest(check);
  // Reads from the caller's array through the view. `array` is an argument and so stays alive
  // until this function returns.
  const run::ArraySource source(view, workers);
  std::vector<run::BandInfo> bands = source.bands();
  // Must come before PlanBands, which works from these band entries and is not given the nodata
  // value separately.
  run::ApplyNodata(bands, nodata);
  std::vector<std::string> warnings;
  const run::BandPlan plan =
      run::PlanBands(bands, "", run::Exclusions{}, "the array", check.names, warnings);
  Released released(std::move(progress));
  run::QuantizeOptions options;
  // The block and the mask are given the array's full height and width below, so each pixel needs
  // its place in them.
  options.taken = run::PixelsTaken::kEvery;
  options.progress = released.callback("reading");
  // The lambda refers to locals by reference, which holds because run() returns only when the work
  // is over.
  run::QuantizedBands q =
      released.run([&] { return run::Quantize(source, plan, check.scaling, options); });
  py::list ranges;
  for (const auto &r : q.ranges) ranges.append(rangeOf(r));
  // The buffers are handed on by move, so `q` must not be read for them afterwards. The shape
  // comes from the view: a (3, 4, 5) array gives a block of 60 values and a mask of 20.
  auto block = arrayOwning(std::move(q.block), {view.bands, view.height, view.width});
  auto mask = arrayOwning(std::move(q.valid), {view.height, view.width});
  return py::make_tuple(block, mask, ranges);
}

// Works on a copy of the request, so the worker count and the progress callback of this call do
// not stay in the caller's Request, which can be used again.
std::shared_ptr<Run> selectBands(const py::array &array, const Request &request, int workers,
                                 py::object progress) {
  const run::ArrayView view = viewOf(array);
  run::ArraySource source(view, workers);
  // A NumPy array carries no wavelengths, so those of the request are given to the source before
  // the run asks it for its bands.
  source.withWavelengths(request.wavelengths, request.unit);
  run::Request r = request.run;
  r.workers = workers;
  Released released(std::move(progress));
  // This callback points to `released`, which is declared before the run and outlives it.
  r.progress = released.phases();
  auto out = std::make_shared<Run>();
  out->outcome = released.run([&] { return run::Select(source, r); });
  // Filled in after the run, because the assignment of the outcome above would overwrite whatever
  // was in the record.
  out->outcome.record.program = "corvane (Python)";
  out->outcome.record.commandLine = request.call;
  return out;
}

// The same run clustered again at other levels: the distances stay.
std::shared_ptr<Run> recluster(const Run &from, int kini, int kfin, const std::string &kiniName) {
  auto out = std::make_shared<Run>();
  // Copied while the GIL is held, since another Python thread could otherwise set `numbering` on
  // the same Run during the copy. Without the GIL only this private copy is used.
  run::Outcome base = from.outcome;
  base.names.kini = kiniName;
  {
    py::gil_scoped_release release;
    out->outcome = run::Recluster(base, {kini, kfin});
  }
  return out;
}

// Maps each level's cluster count to a pair: the representatives, and for the kept bands the
// representative each belongs to.
py::dict levelsOf(const Run &r) {
  py::dict levels;
  const corvane::ScreenedSelection &s = r.outcome.s;
  for (const corvane::Level &l : s.clustering.level) {
    std::vector<int> reps;
    // Representatives are positions among the clustered bands and are turned into kept indices
    // here. With `clustered` = {0, 2, 5}, representative 2 becomes 5.
    for (int rep : l.representatives) reps.push_back(s.clustered[static_cast<std::size_t>(rep)]);
    levels[py::int_(l.clusters)] = py::make_tuple(reps, s.MembersOf(l.clusters));
  }
  return levels;
}

// Runs with the GIL held, so the Run cannot be changed from Python during the write, and other
// Python threads wait for it.
void save(const Run &r, const std::string &folder, bool overwrite) {
  run::WriteRunFolder(r.outcome, folder, {.replace = overwrite});
}

#ifdef CORVANE_WITH_GDAL
// The selection run on a cube that GDAL opens, read as corvane-cube reads it.
std::shared_ptr<Run> selectPath(const std::string &path, const Request &request, int workers,
                                py::object progress) {
  const cube::Cube c = cube::Cube::open(path);
  run::Request r = request.run;
  r.workers = workers;
  Released released(std::move(progress));
  r.progress = released.phases();
  auto out = std::make_shared<Run>();
  out->outcome = released.run([&] {
    // Local to the lambda, so it is set up before the CubeSource and lasts until Select has
    // returned, and no longer.
    const cube::SmallBlockCache cache;
    return run::Select(cube::CubeSource(c, r.workers), r);
  });
  out->outcome.record.program = "corvane (Python)";
  out->outcome.record.commandLine = request.call;
  return out;
}

// A cube as corvane-cube opens it (an ENVI header by the data file beside
// it), read whole in its own sample type as (bands, rows, columns), with what
// is known of its bands.
py::tuple readCube(const std::string &path) {
  const cube::Cube c = cube::Cube::open(path);
  // The NumPy type and GDAL's buffer type have to agree in size, since GDAL writes straight into
  // the array. A new case here must therefore be one that c.type() can be passed on for unchanged.
  const char *dtype = nullptr;
  switch (c.type()) {
    case GDT_Byte:
      dtype = "uint8";
      break;
    case GDT_UInt16:
      dtype = "uint16";
      break;
    case GDT_Int16:
      dtype = "int16";
      break;
    case GDT_UInt32:
      dtype = "uint32";
      break;
    case GDT_Int32:
      dtype = "int32";
      break;
    case GDT_Float32:
      dtype = "float32";
      break;
    // Float64 itself and every type without a case above end here. For those others the samples
    // are not in the cube's own type: GDAL converts them as it reads.
    default:
      dtype = "float64";
      break;
  }
  // The std::string makes this a comparison of text; `==` on two char pointers would compare
  // addresses.
  const GDALDataType read = std::string(dtype) == "float64" ? GDT_Float64 : c.type();
  // Allocated before the GIL is released, since making an array is a Python call. The memory is
  // not set to anything until RasterIO fills it.
  py::array samples(py::dtype(dtype), {c.bandCount(), c.height(), c.width()});
  {
    py::gil_scoped_release release;
    // Clears what an earlier call may have left, so that the text in the message below belongs to
    // this read.
    cube::clearGdalError();
    // A null band list means the first bandCount() bands in order, and zero spacings mean tightly
    // packed, band after band. For uint16 with 5 columns and 4 rows the steps are 2, 10 and 40
    // bytes, which are the strides of the array made above.
    if (c.dataset().RasterIO(GF_Read, 0, 0, c.width(), c.height(), samples.mutable_data(),
                             c.width(), c.height(), read, c.bandCount(), nullptr, 0, 0, 0,
                             nullptr) != CE_None)
      throw cube::Error(c.where() + ": cannot read it: " + cube::lastGdalError());
  }
  py::list bands;
  for (const run::BandInfo &b : c.bands()) {
    py::dict d;
    d["name"] = b.name;
    d["wavelength"] = b.wavelength;
    d["fwhm"] = b.fwhm;
    d["bad"] = b.bad;
    d["nodata"] = b.nodata;
    bands.append(d);
  }
  py::dict info;
  info["path"] = pathObject(c.name());
  info["data_file"] = pathObject(c.path());
  info["unit"] = c.unit();
  info["bands"] = bands;
  return py::make_tuple(samples, info);
}
#endif

// What a Run is made again from, for pickling: the record, the distances,
// each band's range and statistics, the notes and how its messages name
// things. Nothing of the samples.
py::tuple stateOf(const Run &r) {
  const run::Outcome &o = r.outcome;
  py::list ranges, stats, notes;
  for (const run::PlannedBand &b : o.plan.bands) {
    // One entry per planned band in both lists, None where there is nothing, so a band's range and
    // statistics keep the same position.
    ranges.append(rangeOf(b.range));
    // Both arms are wrapped in py::object because the two sides of ?: need a common type, which a
    // tuple and None do not have by themselves.
    stats.append(b.stats ? py::object(py::make_tuple(b.stats->mean, b.stats->p5, b.stats->p95,
                                                     b.stats->snr, b.stats->levels))
                         : py::object(py::none()));
  }
  for (const run::Note &n : o.notes)
    notes.append(py::make_tuple(n.kind == run::Note::Kind::kWarning, n.text));
  const run::Names &n = o.names;
  // Nine texts, then the numbering as an integer at index 9. The order is the one of `fields` in
  // fromState.
  const py::tuple names =
      py::make_tuple(n.method, n.kini, n.kfin, n.exclude, n.scale, n.screenNoisy, n.onIdenticalStop,
                     n.onIdenticalFold, n.replace, static_cast<int>(n.bands));
  // The matrix goes as raw floats in the machine's byte order, which is compact and exact: 3 bands
  // give 9 floats, 36 bytes.
  return py::make_tuple(1, run::RecordText(o.record), o.s.distances.bands,
                        py::bytes(reinterpret_cast<const char *>(o.s.distances.matrix.data()),
                                  o.s.distances.matrix.size() * sizeof(float)),
                        o.s.distances.entropies, ranges, stats, notes, names);
}

// Takes the tuple apart into OutcomeParts, lets run::Rebuild make the outcome again, and then puts
// the names back on it.
std::shared_ptr<Run> fromState(const py::tuple &t) {
  // The size is tested first, so an empty or short tuple is refused before an item is read from
  // it.
  if (t.size() != 9 || t[0].cast<int>() != 1) throw py::value_error("not the state of a Run");
  run::OutcomeParts parts;
  parts.record = run::RecordFromText(t[1].cast<std::string>(), "the pickled selection");
  parts.distances.bands = t[2].cast<int>();
  const std::string matrix = t[3].cast<std::string>();
  // The division rounds down, and the copy length is computed from the resized vector, so memcpy
  // does not read past the bytes: 36 bytes give 9 floats, and 38 would too. Copying also avoids
  // reading floats from memory that may not be aligned for them.
  parts.distances.matrix.resize(matrix.size() / sizeof(float));
  std::memcpy(parts.distances.matrix.data(), matrix.data(),
              parts.distances.matrix.size() * sizeof(float));
  parts.distances.entropies = t[4].cast<std::vector<float>>();
  for (const py::handle r : t[5].cast<py::list>())
    parts.ranges.push_back(
        r.is_none() ? std::nullopt
                    : std::optional<run::Range>(run::Range{r.cast<py::tuple>()[0].cast<double>(),
                                                           r.cast<py::tuple>()[1].cast<double>()}));
  for (const py::handle st : t[6].cast<py::list>()) {
    if (st.is_none()) {
      // An empty entry keeps the band's place, so that statistics and ranges still match by
      // position.
      parts.stats.emplace_back();
      continue;
    }
    // Order as in stateOf: mean, p5, p95, snr, levels.
    const auto v = st.cast<py::tuple>();
    parts.stats.push_back(run::BandStats{v[0].cast<double>(), v[1].cast<double>(),
                                         v[2].cast<double>(), v[3].cast<double>(),
                                         v[4].cast<int>()});
  }
  for (const py::handle n : t[7].cast<py::list>()) {
    const auto v = n.cast<py::tuple>();
    parts.notes.push_back({v[0].cast<bool>() ? run::Note::Kind::kWarning : run::Note::Kind::kInfo,
                           v[1].cast<std::string>()});
  }
  auto out = std::make_shared<Run>();
  // Comes before the names are restored, since assigning the outcome replaces its names as well.
  out->outcome = run::Rebuild(parts);
  const auto names = t[8].cast<py::tuple>();
  run::Names &n = out->outcome.names;
  // Pointers to the nine text fields in the order in which stateOf stores them; the loop below
  // pairs them by index alone, so a swap here would go unnoticed by the compiler.
  std::string *fields[] = {&n.method,
                           &n.kini,
                           &n.kfin,
                           &n.exclude,
                           &n.scale,
                           &n.screenNoisy,
                           &n.onIdenticalStop,
                           &n.onIdenticalFold,
                           &n.replace};
  for (std::size_t i = 0; i < 9; ++i) *fields[i] = names[i].cast<std::string>();
  n.bands = static_cast<run::Names::Bands>(names[9].cast<int>());
  return out;
}

// Gives the texts only; whether a note is a warning is not passed on.
std::vector<std::string> notesOf(const Run &r) {
  std::vector<std::string> notes;
  for (const run::Note &n : r.outcome.notes) notes.push_back(n.text);
  return notes;
}

// A message may quote a path or a file's bytes that are not UTF-8: shown
// escaped rather than lost (PyErr_SetString would leave the error empty).
void setError(PyObject *type, const char *what) {
  // A byte that is not part of valid UTF-8 becomes an escape: 0xff turns into the four characters
  // \xff.
  PyObject *text =
      PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "backslashreplace");
  // Decoding can still fail, for instance for want of memory. Its own error is cleared first, so
  // that the caller sees the type it asked for.
  if (text == nullptr) {
    PyErr_Clear();
    PyErr_SetString(type, "(a message that could not be decoded)");
    return;
  }
  // PyErr_SetObject takes a reference of its own, so the one from decoding is released right
  // after.
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

}  // namespace

PYBIND11_MODULE(_corvane, m) {
  m.doc() = "The compiled part of corvane: the selection run on arrays.";
  m.attr("version") = CORVANE_VERSION;

  // An exception that no clause here matches leaves the lambda again, and pybind11 passes it to
  // its other translators; its own types such as py::value_error and error_already_set take that
  // way.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // The first matching clause wins, so a class that derives from another has to be caught
      // before it; corvane::Error stands after the more specific corvane types for that reason.
      if (p) std::rethrow_exception(p);
    } catch (const corvane::OutOfMemory &e) {
      setError(PyExc_MemoryError, e.what());
    } catch (const corvane::Cancelled &e) {
      setError(PyExc_KeyboardInterrupt, e.what());
    } catch (const run::FileExists &e) {
      setError(PyExc_FileExistsError, e.what());
    } catch (const run::FileError &e) {
      setError(PyExc_OSError, e.what());
    } catch (const corvane::Error &e) {
      setError(PyExc_ValueError, e.what());
#ifdef CORVANE_WITH_GDAL
    } catch (const cube::Error &e) {
      setError(PyExc_ValueError, e.what());
#endif
    }
  });

  // Declared first, so that the signatures of the functions that give one name it.
  py::class_<Run, std::shared_ptr<Run>> runClass(m, "Run", "A selection run and all it found.");

  // Most setters only store. The checks on the request as a whole are made by `check`, while
  // set_scale, on_identical and screen_noisy refuse an unknown word at once.
  py::class_<Request>(m, "Request", "The run's request, filled in by name.")
      .def(py::init<>())
      .def_property(
          "method", [](const Request &r) { return static_cast<int>(r.run.method); },
          [](Request &r, int method) { r.run.method = static_cast<corvane::Method>(method); })
      .def_property(
          "kini", [](const Request &r) { return r.run.levels.kini; },
          [](Request &r, int v) { r.run.levels.kini = v; })
      .def_property(
          "kfin", [](const Request &r) { return r.run.levels.kfin; },
          [](Request &r, int v) { r.run.levels.kfin = v; })
      .def(
          "set_scale",
          [](Request &r, const std::string &mode, double low, double high) {
            // The message uses the name that `scale` has at this moment, so name("scale", ...) has
            // to be called earlier to show in it.
            r.run.scaling = scalingOf(mode, low, high, r.run.names.scale);
          },
          py::arg("mode"), py::arg("low") = 0.0, py::arg("high") = 100.0)
      .def("scale_mode",
           [](const Request &r) {
             return r.run.scaling.mode == run::ScaleMode::kClip     ? "clip"
                    : r.run.scaling.mode == run::ScaleMode::kGlobal ? "global"
                                                                    : "band";
           })
      .def_property_readonly(
          "scaling",
          [](const Request &r) {
            const run::Scaling &s = r.run.scaling;
            return py::make_tuple(s.mode == run::ScaleMode::kClip     ? "clip"
                                  : s.mode == run::ScaleMode::kGlobal ? "global"
                                                                      : "band",
                                  s.lowPercent, s.highPercent);
          },
          "(mode, low, high): the scaling, its percentiles for clip.")
      .def(
          "exclude_bands",
          [](Request &r, const std::vector<int> &numbers, const std::string &text) {
            // Exclusions are held as first and last band, so a single number is a range of one:
            // [3, 7] adds {3, 3} and {7, 7}. Repeated calls add to what is there.
            for (int b : numbers) r.run.exclude.bands.push_back({b, b});
            // Numbers given without a text still leave bands out; they just add no entry to the
            // texts.
            if (!text.empty()) r.run.exclude.texts.push_back(text);
          },
          py::arg("numbers"), py::arg("text"),
          "Leaves out these band numbers (from 1); the record keeps `text`.")
      .def(
          "exclude_text",
          [](Request &r, const std::string &text) {
            // Adds to the exclusions already set, and words its errors with the name `exclude` has
            // when called.
            run::ParseExclusions(text, r.run.exclude, r.run.names.exclude);
          },
          py::arg("text"), "Leaves out what the command line's --exclude text names.")
      .def_property(
          "nodata", [](const Request &r) { return r.run.nodata; },
          [](Request &r, std::optional<double> v) { r.run.nodata = v; })
      .def_property(
          "keep_constant", [](const Request &r) { return r.run.keepConstant; },
          [](Request &r, bool v) { r.run.keepConstant = v; })
      .def_property(
          "on_identical",
          [](const Request &r) {
            return r.run.onIdentical == run::OnIdentical::kStop ? "stop" : "fold";
          },
          [](Request &r, const std::string &v) {
            // Checked before the assignment, so that the plain else below can only mean "fold" and
            // a wrong word leaves the request unchanged.
            if (v != "stop" && v != "fold")
              throw py::value_error("on_identical must be 'fold' or 'stop', not '" +
                                    run::excerpt(v) + "'");
            r.run.onIdentical = v == "stop" ? run::OnIdentical::kStop : run::OnIdentical::kFold;
          })
      .def_property(
          "screen_noisy",
          [](const Request &r) {
            switch (r.run.noisy.mode) {
              case run::NoisyScreen::Mode::kOn:
                return "on";
              case run::NoisyScreen::Mode::kOff:
                return "off";
              default:
                return "default";
            }
          },
          [](Request &r, const std::string &v) {
            // Without this check any unknown word would end up as kDefault in the chain below.
            if (v != "on" && v != "off" && v != "default")
              throw py::value_error("screen_noisy must be 'on', 'off' or 'default', not '" +
                                    run::excerpt(v) + "'");
            r.run.noisy.mode = v == "on"    ? run::NoisyScreen::Mode::kOn
                               : v == "off" ? run::NoisyScreen::Mode::kOff
                                            : run::NoisyScreen::Mode::kDefault;
          })
      .def_property(
          "min_snr", [](const Request &r) { return r.run.noisy.minSnr; },
          [](Request &r, double v) { r.run.noisy.minSnr = v; })
      .def_property(
          "spread", [](const Request &r) { return r.run.steering.spread; },
          [](Request &r, std::optional<double> v) { r.run.steering.spread = v; },
          "The weight of a band's place in the spectrum; None for the default.")
      .def_property(
          "weak_snr", [](const Request &r) { return r.run.steering.weakSnr; },
          [](Request &r, std::optional<double> v) { r.run.steering.weakSnr = v; },
          "The ratio below which a band is weak (0: no weak-band rule); None for the default.")
      .def_property(
          "joint_share", [](const Request &r) { return r.run.steering.jointShare; },
          [](Request &r, std::optional<double> v) { r.run.steering.jointShare = v; },
          "The share of each cluster's most central bands its representative is chosen among, "
          "together with the others' (0: each on its own); None for the default.")
      .def_property(
          "numbering", [](const Request &r) { return static_cast<int>(r.run.names.bands); },
          [](Request &r, int v) { r.run.names.bands = static_cast<run::Names::Bands>(v); },
          "How the messages name bands: 0 by number, 1 by index, 2 by index and number.")
      .def_readwrite("wavelengths", &Request::wavelengths)
      .def_readwrite("unit", &Request::unit)
      .def_readwrite("call", &Request::call)
      .def(
          "name",
          [](Request &r, const std::string &field, const std::string &name) {
            run::Names &n = r.run.names;
            // Picks the member to write from the field's Python name. Stopping and folding on
            // identical bands have separate names, and the numbering is not a text, so it has its
            // own property and is not found here.
            std::string *to = field == "method"              ? &n.method
                              : field == "kini"              ? &n.kini
                              : field == "kfin"              ? &n.kfin
                              : field == "exclude"           ? &n.exclude
                              : field == "scale"             ? &n.scale
                              : field == "screen_noisy"      ? &n.screenNoisy
                              : field == "on_identical_stop" ? &n.onIdenticalStop
                              : field == "on_identical_fold" ? &n.onIdenticalFold
                              : field == "replace"           ? &n.replace
                              : field == "spread"            ? &n.spread
                              : field == "weak_snr"          ? &n.weakSnr
                              : field == "joint_share"       ? &n.jointShare
                                                             : nullptr;
            if (to == nullptr) throw py::value_error("no field " + field + " to name");
            *to = name;
          },
          py::arg("field"), py::arg("name"), "How the caller names a field, for the messages.")
      .def(
          "check", [](const Request &r) { run::CheckRequest(r.run); },
          "Raises ValueError, worded with the request's names, for a request no cube could run.");

  // The arguments have no defaults, so the caller passes all of them, with None for no nodata or
  // no progress. A py::array parameter takes NumPy arrays as they are: a list is refused with
  // TypeError, not converted.
  m.def("quantize", &quantize, py::arg("array"), py::arg("mode"), py::arg("low"), py::arg("high"),
        py::arg("nodata"), py::arg("workers"), py::arg("progress"),
        "(bands, height, width) array -> (uint8 bands, valid mask, ranges)");
  m.def("select", &selectBands, py::arg("array"), py::arg("request"), py::arg("workers"),
        py::arg("progress"), "The selection run on a (bands, height, width) array: a Run.");
#ifdef CORVANE_WITH_GDAL
  // This and the next three functions exist only in a build with CORVANE_WITH_GDAL; elsewhere the
  // module has no such attributes, and callers have to reckon with that.
  m.def("select_path", &selectPath, py::arg("path"), py::arg("request"), py::arg("workers"),
        py::arg("progress"), "The selection run on a cube that GDAL opens: a Run.");
  m.def("read_cube", &readCube, py::arg("path"),
        "A cube as corvane-cube opens it, read whole: ((bands, rows, columns) array, info).");
  m.def(
      "describe_cube",
      [](const std::string &path) {
        // Uses what the opened cube knows of itself and asks for no samples, unlike read_cube.
        const cube::Cube c = cube::Cube::open(path);
        py::list wavelengths;
        for (const run::BandInfo &b : c.bands()) wavelengths.append(b.wavelength);
        py::dict d;
        d["width"] = c.width();
        d["height"] = c.height();
        d["bands"] = c.bandCount();
        d["wavelengths"] = wavelengths;
        d["unit"] = c.unit();
        return d;
      },
      py::arg("path"), "What a cube's header says of it: size, bands, wavelengths and unit.");
  m.def(
      "data_file",
      [](const std::string &path) { return pathObject(cube::Cube::open(path).path()); },
      py::arg("path"),
      "The file GDAL reads for the cube `path` (an ENVI header: the data file beside it).");
#endif
  m.def("available_cores", &corvane::pool::AvailableCores, "The cores this process may run on.");
  m.def(
      "plain_settings",
      [] {
        // Options' names for what the run layer sets to cluster plainly.
        run::Request r;
        // Applied to a default request and read back from it, so the values stay defined in the
        // run layer alone and are not repeated here.
        run::ClusterPlainly(r);
        py::dict d;
        using Mode = run::NoisyScreen::Mode;
        // The words differ from those of Request.screen_noisy: off, on and default become False,
        // True and "auto".
        d["screen_noisy"] = r.noisy.mode == Mode::kOff  ? py::object(py::bool_(false))
                            : r.noisy.mode == Mode::kOn ? py::object(py::bool_(true))
                                                        : py::object(py::str("auto"));
        // These three are optional, so a value left to the default arrives as None.
        d["spread"] = r.steering.spread;
        d["weak_snr"] = r.steering.weakSnr;
        d["joint_share"] = r.steering.jointShare;
        return d;
      },
      "The options that cluster as the Corvane program does.");

  m.def(
      "read_run_folder",
      [](const std::string &folder) {
        auto out = std::make_shared<Run>();
        out->outcome = run::ReadRunFolder(folder);
        return out;
      },
      py::arg("folder"), "The run a run folder holds, made again: a Run.");

  // `numbering` is the one property of a Run that can be set; it changes how messages name bands
  // and nothing of the result. The rest are read-only.
  runClass.def(py::pickle(&stateOf, &fromState))
      .def_property(
          "numbering", [](const Run &r) { return static_cast<int>(r.outcome.names.bands); },
          [](Run &r, int bands) { r.outcome.names.bands = static_cast<run::Names::Bands>(bands); })
      .def("recluster", &recluster, py::arg("kini"), py::arg("kfin"), py::arg("kini_name"),
           "The same distances clustered for other levels: a new Run.")
      .def("save", &save, py::arg("folder"), py::arg("overwrite"),
           "Writes the run folder of corvane-cube select, whole or not at all.")
      .def_property_readonly("method", [](const Run &r) { return r.outcome.record.method; })
      .def_property_readonly("pixels", [](const Run &r) { return r.outcome.pixels; })
      .def_property_readonly("valid_pixels", [](const Run &r) { return r.outcome.validPixels; })
      .def_property_readonly("notes", &notesOf)
      .def_property_readonly("screen_stood_back",
                             [](const Run &r) { return r.outcome.screenStoodBack; })
      // (spread, weak_below or None, weak_left_out, joint_share): the
      // clustering's steering.
      .def_property_readonly("steering",
                             [](const Run &r) {
                               const auto &st = r.outcome.steered;
                               return py::make_tuple(st.spread, st.weakBelow, st.weakLeftOut,
                                                     st.jointShare);
                             })
      // Over the bands read: whether each is weak.
      .def_property_readonly("weak",
                             [](const Run &r) {
                               std::vector<bool> w;
                               // `k` counts the bands read, not those of the input: with `kept` =
                               // {0, 2, 5}, k = 1 asks about input band 2.
                               for (std::size_t k = 0; k < r.outcome.kept.size(); ++k)
                                 w.push_back(r.outcome.weak(static_cast<int>(k)));
                               return w;
                             })
      // The weak bands of the last level, as kept indices, and the line about them.
      .def_property_readonly("weak_chosen", [](const Run &r) { return r.outcome.weakChosen(); })
      .def_property_readonly("weak_note", [](const Run &r) { return r.outcome.weakNote(); })
      .def_property_readonly("fingerprint",
                             [](const Run &r) { return r.outcome.record.cube.fingerprint; })
      // The run record, as the run folder's selection.json holds it.
      .def_property_readonly("record",
                             [](const Run &r) { return run::RecordText(r.outcome.record); })
      // Per input band: (mean, p5, p95, snr, levels) of the valid pixels, or None.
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
      // Per input band: its status, its range.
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
      // Input band indices (from 0) of the bands read, in order.
      .def_property_readonly("kept", [](const Run &r) { return r.outcome.kept; })
      // Over the bands read.
      .def_property_readonly("fate",
                             [](const Run &r) {
                               std::vector<int> f;
                               // The enum is not registered with pybind11, so its values go out as
                               // plain integers.
                               for (auto x : r.outcome.s.fate) f.push_back(static_cast<int>(x));
                               return f;
                             })
      .def_property_readonly("folded_into", [](const Run &r) { return r.outcome.s.foldedInto; })
      .def_property_readonly("clustered", [](const Run &r) { return r.outcome.s.clustered; })
      .def_property_readonly("re_rated", [](const Run &r) { return r.outcome.s.reRated; })
      .def_property_readonly("distances",
                             [](const Run &r) {
                               const auto &d = r.outcome.s.distances;
                               // The new array takes over this copy, so writing to it from Python
                               // does not change the Run, and it stays valid after the Run is
                               // gone. Each access makes another copy.
                               std::vector<float> copy = d.matrix;
                               return arrayOwning(std::move(copy), {d.bands, d.bands});
                             })
      .def_property_readonly("entropies",
                             [](const Run &r) {
                               std::vector<float> copy = r.outcome.s.distances.entropies;
                               // Taken before the move: evaluated in the same call, the size could
                               // be read from a vector already emptied.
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
            // Rows are laid end to end, four numbers each, to match the (rows, 4) shape: 3 rows
            // give 12 numbers, and no rows give a (0, 4) array.
            for (const auto &row : Z) flat.insert(flat.end(), row.begin(), row.end());
            return arrayOwning(std::move(flat), {static_cast<py::ssize_t>(Z.size()), 4});
          })
      // level -> (representatives as kept indices, representative per kept band or -1)
      .def_property_readonly("levels", &levelsOf)
      .def_property_readonly("stop", [](const Run &r) -> py::object {
        const auto &s = r.outcome.s;
        if (!s.clustering.stop) return py::none();
        const auto &st = *s.clustering.stop;
        // Only a stop for bands too close concerns a pair. For other reasons `first` and `second`
        // are not used as indices, and -1 stands in both places.
        const bool pair = st.reason == corvane::EarlyStop::Reason::kTooClose;
        // As in levelsOf, positions among the clustered bands become kept indices: with
        // `clustered` = {0, 2, 5}, first = 1 is reported as 2.
        return py::make_tuple(st.level, pair ? s.clustered[static_cast<std::size_t>(st.first)] : -1,
                              pair ? s.clustered[static_cast<std::size_t>(st.second)] : -1,
                              st.distance, r.outcome.stopReason());
      });

  // corvane.distributed
  RegisterDistributed(m);
  // Stands outside the GDAL condition and is called in every build. Run and Request are registered
  // by now, so signatures added here can name them.
  RegisterCube(m);
}
