// The compiled part of corvane.distributed: what a worker computes of a
// piece of a source (rows of every band, bands read whole, the measures of
// blocks of bands) with the run's own functions, and the run on what the
// workers found. Pieces travel as tuples of NumPy arrays, which Dask sends
// without a copy.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/corvane.h"
#include "python/src/binding.h"
#include "run/corvane_run.h"
#include "run/plan.h"

#ifdef CORVANE_WITH_GDAL
#include "cube/cube.h"
#include "cube/source.h"
#endif

namespace py = pybind11;
namespace run = corvane::run;
using namespace binding;

namespace {

using Masks = py::array_t<std::uint8_t, py::array::c_style>;

// Turns Python's method number into the core's enum and refuses all but 1 and 2. measureBands
// calls it with the GIL released, which works because py::value_error is a plain C++ exception
// that becomes a Python ValueError only after the GIL is back.
corvane::Method methodOf(int method) {
  if (method != 1 && method != 2) throw py::value_error("method must be 1 or 2");
  return method == 1 ? corvane::Method::kMutualInformation : corvane::Method::kDivergence;
}

// Copies, where arrayOwning takes the vector over. The product of `shape` must equal v.size():
// std::copy writes every value of `v` into the new array without checking its bounds.
template <typename T>
py::array_t<T> arrayOf(const std::vector<T> &v, std::vector<py::ssize_t> shape) {
  py::array_t<T> a(shape);
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// An array's values, copied byte for byte: one that came through Dask's
// transfers may not be aligned for its type.
template <typename T>
std::vector<T> vectorOf(const py::handle &h) {
  // `ensure` converts another dtype or layout where it can, and gives a null array instead of
  // throwing where it cannot, hence the test that follows. The result is flat: the shape is lost,
  // and callers carry it separately.
  const py::array a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(h);
  if (!a) throw py::type_error("expected an array");
  std::vector<T> v(static_cast<std::size_t>(a.size()));
  std::memcpy(v.data(), a.data(), v.size() * sizeof(T));
  return v;
}

// Reads back what rangesList writes. None becomes an empty optional instead of being dropped, so
// position k still belongs to band k: [None, (0, 5)] gives two entries, the first without a value.
std::vector<std::optional<run::Range>> rangesFrom(const py::handle &list) {
  std::vector<std::optional<run::Range>> ranges;
  for (const py::handle r : list) {
    if (r.is_none()) {
      ranges.emplace_back();
      continue;
    }
    const auto t = r.cast<py::tuple>();
    ranges.push_back(run::Range{t[0].cast<double>(), t[1].cast<double>()});
  }
  return ranges;
}

py::list rangesList(const std::vector<std::optional<run::Range>> &ranges) {
  py::list l;
  for (const auto &r : ranges) l.append(rangeOf(r));
  return l;
}

// The order mean, p5, p95, snr, levels is a format shared with statsFrom, which reads the values
// back by index. A change to one needs the same change in the other.
py::object statsTuple(const std::optional<run::BandStats> &st) {
  if (!st) return py::none();
  return py::make_tuple(st->mean, st->p5, st->p95, st->snr, st->levels);
}

// The reverse of statsTuple. A None keeps its place as an empty optional, so the statistics stay
// in step with the bands they describe.
std::vector<std::optional<run::BandStats>> statsFrom(const py::handle &list) {
  std::vector<std::optional<run::BandStats>> stats;
  for (const py::handle st : list) {
    if (st.is_none()) {
      stats.emplace_back();
      continue;
    }
    const auto v = st.cast<py::tuple>();
    stats.push_back(run::BandStats{v[0].cast<double>(), v[1].cast<double>(), v[2].cast<double>(),
                                   v[3].cast<double>(), v[4].cast<int>()});
  }
  return stats;
}

// Joins two parallel lists into one, numbers[k] with nodata[k]. The lengths are compared first
// because the loop runs over `numbers` and indexes `nodata` with the same k.
std::vector<run::BandRead> bandsRead(const std::vector<int> &numbers,
                                     const std::vector<std::optional<double>> &nodata) {
  if (numbers.size() != nodata.size())
    throw py::value_error("one no-data value (or None) per band read");
  std::vector<run::BandRead> read;
  for (std::size_t k = 0; k < numbers.size(); ++k) read.push_back({numbers[k], nodata[k]});
  return read;
}

// ---------------------------------------------------------------------------
// Sources

#ifdef CORVANE_WITH_GDAL
// A cube that GDAL opens, held open by a worker for the pieces it reads;
// each read takes a handle of its own.
struct CubeFile {
  // Kept beside the open cube because pickling sends only this path; the receiving side opens the
  // cube again from it. Copies of a CubeFile in one process share the one open cube through the
  // shared_ptr.
  std::string path;
  std::shared_ptr<const cube::Cube> cube;
};
#endif

// A source of rows: a cube file, or a (bands, height, width) array (a
// memory-mapped file, or a piece of a Dask array).
class PieceSource {
 public:
  // Picks the source by the Python type: a CubeFile where GDAL is built in, otherwise a NumPy
  // array, and a TypeError for the rest. It handles Python objects, so it must be built and
  // destroyed with the GIL held; the functions below construct it first and release the GIL only
  // in an inner scope.
  explicit PieceSource(const py::handle &source) {
#ifdef CORVANE_WITH_GDAL
    if (py::isinstance<CubeFile>(source)) {
      const CubeFile &file = source.cast<const CubeFile &>();
      source_ = std::make_unique<cube::CubeSource>(*file.cube);
      cache_ = std::make_unique<cube::SmallBlockCache>();
      return;
    }
#endif
    if (!py::isinstance<py::array>(source))
      throw py::type_error("a piece's source is a cube file or a (bands, rows, columns) array");
    array_ = source.cast<py::array>();
    source_ = std::make_unique<run::ArraySource>(viewOf(array_), 1);
  }
  const run::SampleSource &operator*() const { return *source_; }

 private:
  // Declared before source_ so that it is destroyed after it: members go in reverse order, and the
  // source over the array's samples must not outlive the array.
  py::array array_;  // held while it is read
  std::unique_ptr<run::SampleSource> source_;
#ifdef CORVANE_WITH_GDAL
  std::unique_ptr<cube::SmallBlockCache> cache_;
#endif
};

// What a run measured elsewhere knows of its source without reading it.
struct Description {
  run::SourceDescription d;
};

// Copies the source's properties into a Description that stands on its own. The callers pass a
// local or temporary source that is gone soon after the call, while the Description lives on in
// Python.
Description describeSource(const run::SampleSource &source) {
  Description out;
  out.d.width = source.width();
  out.d.height = source.height();
  out.d.bands = source.bands();
  out.d.unit = source.unit();
  out.d.facts = source.facts();
  return out;
}

// An array as the run describes it, the wavelengths from the request.
Description describeArray(const py::dtype &dtype, int bands, int height, int width,
                          const Request &request) {
  run::ArrayView view;  // never read
  view.type = sampleTypeOf(dtype);
  view.bands = bands;
  view.height = height;
  view.width = width;
  // The view carries a type and a shape but no samples, so this source may only be asked for its
  // description. Going through ArraySource, the class PieceSource also uses for arrays, gives the
  // band entries the same form as those of an array that is read.
  run::ArraySource source(view, 1);
  source.withWavelengths(request.wavelengths, request.unit);
  return describeSource(source);
}

// The pickled form: width, height, unit, a tuple of six facts, and a list with a tuple of seven
// values per band. descriptionFrom reads all of it by index, so a field added, removed or moved
// here must be changed there too.
py::tuple descriptionState(const Description &s) {
  const run::SourceDescription &d = s.d;
  py::list bands;
  for (const run::BandInfo &b : d.bands)
    bands.append(
        py::make_tuple(b.number, b.name, b.wavelength, b.fwhm, b.bad, b.nodata, b.singlePrecision));
  const run::SourceFacts &f = d.facts;
  return py::make_tuple(
      d.width, d.height, d.unit,
      py::make_tuple(f.path, f.dataFile, f.bytes, f.modified, f.dataType, f.interleave), bands);
}

// Rebuilds what descriptionState wrote. Only the outer length is checked up front; an inner tuple
// that is too short or holds a wrong type fails at its index or cast.
Description descriptionFrom(const py::tuple &t) {
  if (t.size() != 5) throw py::value_error("not the state of a Description");
  Description s;
  run::SourceDescription &d = s.d;
  d.width = t[0].cast<int>();
  d.height = t[1].cast<int>();
  d.unit = t[2].cast<std::string>();
  const auto f = t[3].cast<py::tuple>();
  // Aggregate initialisation: the values go to the members of SourceFacts in their declared order,
  // so reordering that struct changes what is restored here.
  d.facts = {f[0].cast<std::string>(), f[1].cast<std::string>(), f[2].cast<std::uint64_t>(),
             f[3].cast<std::string>(), f[4].cast<std::string>(), f[5].cast<std::string>()};
  for (const py::handle h : t[4].cast<py::list>()) {
    const auto b = h.cast<py::tuple>();
    run::BandInfo info;
    info.number = b[0].cast<int>();
    info.name = b[1].cast<std::string>();
    info.wavelength = b[2].cast<std::optional<double>>();
    info.fwhm = b[3].cast<std::optional<double>>();
    info.bad = b[4].cast<bool>();
    info.nodata = b[5].cast<std::optional<double>>();
    info.singlePrecision = b[6].cast<bool>();
    d.bands.push_back(info);
  }
  return s;
}

// The bands a run of the request reads: their indices (from 0), numbers and
// no-data values.
py::tuple bandsOfRun(const Description &s, const Request &request) {
  // KeptBands gives indices into s.d.bands, not band numbers. With bands numbered 1, 2, 3 and
  // indices 0 and 2 kept, the result holds [0, 2] and the numbers [1, 3]. The three lists run in
  // parallel, and measure_rows and quantize_bands take the last two as they are.
  const std::vector<int> kept = run::KeptBands(s.d, request.run);
  // A copy, because ApplyNodata changes the bands it is given: the request's no-data setting must
  // not alter the Description, which may serve other requests.
  std::vector<run::BandInfo> bands = s.d.bands;
  run::ApplyNodata(bands, request.run.nodata);
  std::vector<int> numbers;
  std::vector<std::optional<double>> nodata;
  for (int k : kept) {
    numbers.push_back(bands[static_cast<std::size_t>(k)].number);
    nodata.push_back(bands[static_cast<std::size_t>(k)].nodata);
  }
  return py::make_tuple(kept, numbers, nodata);
}

// ---------------------------------------------------------------------------
// Rows

py::tuple measureRows(const py::object &source, const std::vector<int> &numbers,
                      const std::vector<std::optional<double>> &nodata, int y, int rows) {
  const PieceSource from(source);
  const std::vector<run::BandRead> read = bandsRead(numbers, nodata);
  run::RowsMeasured m;
  {
    // Other Python threads of the worker can run during the read. Inside this scope only C++
    // objects may be used; the tuple is built after it, when the GIL is held again.
    py::gil_scoped_release release;
    m = run::MeasureRowsOf(*from, read, y, rows);
  }
  const auto n = static_cast<py::ssize_t>(read.size());
  // The layout rowsFrom expects, nine entries in this order. Two band counts occur in it: the
  // digests have m.bands rows, the sums one column per band asked for. With m.bands 4, two bands
  // read and 10 rows, the digests are 4 x 10 and the sums 10 x 2.
  return py::make_tuple(m.rows, m.width, m.bands,
                        arrayOwning(std::move(m.digests), {m.bands, m.rows}),
                        arrayOwning(std::move(m.valid), {m.rows, m.width}), rangesList(m.ranges),
                        arrayOwning(std::move(m.sums), {m.rows, n}), m.validPixels, m.notFinite);
}

// The reverse of the tuple measureRows returns. vectorOf flattens the arrays, so rows, width and
// bands are what tells how to index them afterwards.
run::RowsMeasured rowsFrom(const py::handle &h) {
  const auto t = h.cast<py::tuple>();
  if (t.size() != 9) throw py::value_error("not a piece of rows");
  run::RowsMeasured m;
  m.rows = t[0].cast<int>();
  m.width = t[1].cast<int>();
  m.bands = t[2].cast<int>();
  m.digests = vectorOf<std::uint64_t>(t[3]);
  m.valid = vectorOf<std::uint8_t>(t[4]);
  m.ranges = rangesFrom(t[5]);
  m.sums = vectorOf<double>(t[6]);
  m.validPixels = t[7].cast<std::int64_t>();
  m.notFinite = t[8].cast<std::int64_t>();
  return m;
}

py::tuple combineRows(const py::list &pieces, const std::string &mode, double low, double high) {
  std::vector<run::RowsMeasured> rows;
  for (const py::handle p : pieces) rows.push_back(rowsFrom(p));
  // Pointers are taken only once `rows` is complete: a push_back can move the vector's elements
  // and would leave earlier pointers dangling. The order of the Python list is kept, and it must
  // be top to bottom.
  std::vector<const run::RowsMeasured *> order;
  for (const auto &r : rows) order.push_back(&r);
  run::RowsCombined c;
  {
    py::gil_scoped_release release;
    c = run::CombineRows(order, scalingOf(mode, low, high, "scale"));
  }
  // An empty mask goes to Python as None, not as an array without elements. quantizeBands takes
  // None in the same sense and passes an empty span on.
  py::object valid = py::none();
  if (!c.valid.empty()) valid = arrayOwning(std::move(c.valid), {c.height, c.width});
  return py::make_tuple(valid, rangesList(c.ranges), c.sums, c.validPixels, c.notFinite,
                        c.fingerprint);
}

// ---------------------------------------------------------------------------
// Bands

py::tuple quantizeBands(const py::object &source, const std::vector<int> &numbers,
                        const std::vector<std::optional<double>> &nodata, const std::string &mode,
                        double low, double high, const py::list &ranges,
                        const std::vector<double> &sums, const py::object &valid,
                        std::int64_t validPixels) {
  const PieceSource from(source);
  const std::vector<run::BandRead> read = bandsRead(numbers, nodata);
  // Declared outside the `if` because `masked` only points into it: the array has to live until
  // QuantizeBandsOf has returned. Masks has no forcecast, so a mask whose dtype does not convert
  // safely to uint8, such as int64 or float, is refused instead of cut down.
  Masks mask;
  std::span<const std::uint8_t> masked;
  if (!valid.is_none()) {
    mask = Masks::ensure(valid);
    if (!mask) throw py::type_error("the valid pixels are a C-ordered uint8 array");
    masked = {mask.data(), static_cast<std::size_t>(mask.size())};
  }
  run::BandsQuantized q;
  std::vector<std::optional<run::Range>> given = rangesFrom(ranges);
  {
    py::gil_scoped_release release;
    q = run::QuantizeBandsOf(*from, read, scalingOf(mode, low, high, "scale"), std::move(given),
                             sums, masked, validPixels);
  }
  py::list stats;
  for (const run::BandStats &st : q.stats) stats.append(statsTuple(st));
  const auto n = static_cast<py::ssize_t>(read.size());
  // Level counts may be absent, and the array is then 0 x 256, so its second dimension is the same
  // in both cases.
  const py::ssize_t counted = q.levels.empty() ? 0 : n;
  // With 3 bands and 1000 valid pixels the block is 3 x 1000 and the level counts, when present, 3
  // x 256; an empty block becomes 0 x 0. Testing q.block.empty() next to std::move(q.block) is
  // sound: arrayOwning takes an rvalue reference and moves the vector in its body, after the shape
  // has been worked out.
  return py::make_tuple(
      arrayOwning(std::move(q.block), {q.block.empty() ? 0 : n, q.block.empty() ? 0 : validPixels}),
      rangesList(q.ranges), stats, arrayOwning(std::move(q.levels), {counted, 256}));
}

// ---------------------------------------------------------------------------
// Measures

using Block = py::array_t<std::uint8_t, py::array::c_style>;

void addBands(std::vector<corvane::BandSamples> &bands, const py::object &block,
              const std::vector<int> &rows) {
  const Block b = Block::ensure(block);
  if (!b || b.ndim() != 2) throw py::type_error("a block of 8-bit bands is a bands x pixels array");
  // Bands are appended in the order of `rows`, not of the block: rows {5, 2} become the next two
  // bands, 5 first. This order sets the rows and columns of the matrices measureBands returns.
  // Negative indices do not count from the end as in Python; they are an error.
  for (int r : rows) {
    if (r < 0 || r >= b.shape(0)) throw py::value_error("no band " + std::to_string(r));
    bands.push_back({b.data(r, 0), b.shape(1)});
  }
}

// The measures of the pairs of the rows of `first` (with those of `second`,
// only the pairs across the two), on one thread.
py::tuple measureBands(const py::object &first, const std::vector<int> &firstRows,
                       const py::object &second, const std::vector<int> &secondRows, int method) {
  std::vector<corvane::BandSamples> bands;
  addBands(bands, first, firstRows);
  // The index of the first band that came from `second`, or -1 when there is a single block. With
  // 3 rows from `first` and 2 from `second`, split is 3, the matrices are 5 x 5, and the pairs
  // across the two have i in 0..2 and j in 3..4.
  int split = -1;
  if (!second.is_none()) {
    split = static_cast<int>(bands.size());
    addBands(bands, second, secondRows);
  }
  corvane::RunOptions one;
  // Each call stays on one thread, and the GIL is released around the work, so a worker can run
  // several such calls side by side without each starting threads of its own.
  one.workers = 1;
  corvane::MeasuredBands m;
  {
    py::gil_scoped_release release;
    m = corvane::MeasureBands(bands, methodOf(method), split, one);
  }
  const auto n = static_cast<py::ssize_t>(m.bands);
  return py::make_tuple(
      arrayOwning(std::move(m.pairs), {n, n}),
      arrayOwning(std::move(m.entropies), {static_cast<py::ssize_t>(m.entropies.size())}),
      arrayOwning(std::move(m.alike), {n, n}), arrayOwning(std::move(m.constant), {n}));
}

// Method 2's measures of every pair, from the bands' level counts (bands x
// 256) alone: the core's measures from counts.
py::tuple measuresOfLevels(
    int method, std::int64_t pixels,
    const py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast> &levels) {
  if (methodOf(method) != corvane::Method::kDivergence)
    throw py::value_error("method 1 needs the joint counts of the pairs, not the levels alone");
  // The loop below takes 256 consecutive counts per band straight from the buffer. This test,
  // together with the C order that the array type enforces, is what makes the address b * 256
  // right.
  if (levels.ndim() != 2 || levels.shape(1) != 256)
    throw py::value_error("levels must be bands x 256 counts");
  const auto N = static_cast<std::size_t>(levels.shape(0));
  corvane::MeasuredBands m;
  m.method = corvane::Method::kDivergence;
  m.bands = static_cast<int>(N);
  // NaN marks what is not measured: only entries with j > i are written, so the diagonal and the
  // lower triangle keep it. For 3 bands the flat indices 1, 2 and 5 are filled, out of 9.
  m.pairs.assign(N * N, NAN);
  m.alike.assign(N * N, 0);
  {
    py::gil_scoped_release release;
    const corvane::CountMeasures measures(m.method, pixels);
    const auto of = [&](std::size_t b) {
      return std::span<const std::uint64_t>(levels.data() + b * 256, 256);
    };
    // Visits each pair once, N * (N - 1) / 2 in all, or 19,900 for 200 bands. The constant flag is
    // appended once per i, before the inner loop, so `constant` ends up with one entry per band in
    // band order.
    for (std::size_t i = 0; i < N; ++i) {
      m.constant.push_back(corvane::CountMeasures::Constant(of(i)) ? 1 : 0);
      for (std::size_t j = i + 1; j < N; ++j) {
        m.pairs[i * N + j] = measures.Divergence(of(i), of(j));
        m.alike[i * N + j] = corvane::CountMeasures::SameHistogram(of(i), of(j)) ? 1 : 0;
      }
    }
  }
  const auto n = static_cast<py::ssize_t>(N);
  // The same four places as measureBands returns, so callers can treat both alike. The entropies
  // are an empty array here, which MeasuredOf accepts because it checks their count for method 1
  // only.
  return py::make_tuple(arrayOwning(std::move(m.pairs), {n, n}), py::array_t<float>(0),
                        arrayOwning(std::move(m.alike), {n, n}),
                        arrayOwning(std::move(m.constant), {n}));
}

// ---------------------------------------------------------------------------
// The run

run::MeasuredRun measuredRun(const Description &source, const py::list &ranges,
                             const py::list &stats, std::int64_t validPixels,
                             std::int64_t notFinite) {
  // Everything but the measures and the fingerprint, which selectMeasured adds. bands_to_measure
  // uses the result as it is, so it can be asked before any pair has been measured.
  run::MeasuredRun m;
  m.source = source.d;
  m.ranges = rangesFrom(ranges);
  m.stats = statsFrom(stats);
  m.validPixels = validPixels;
  m.notFinite = notFinite;
  return m;
}

std::shared_ptr<Run> selectMeasured(const Request &request, const Description &source,
                                    const Floats &pairs, const Floats &entropies,
                                    const Bytes &alike, const Bytes &constant,
                                    const py::list &ranges, const py::list &stats,
                                    std::int64_t validPixels, std::int64_t notFinite,
                                    const std::string &fingerprint) {
  run::MeasuredRun m = measuredRun(source, ranges, stats, validPixels, notFinite);
  // Copies the arrays into C++ vectors while the GIL is still held, so the run below needs nothing
  // from Python. It also throws here, before the run starts, when the sizes disagree.
  m.measured = MeasuredOf(static_cast<int>(request.run.method), pairs, entropies, alike, constant);
  m.fingerprint = fingerprint;
  auto out = std::make_shared<Run>();
  {
    py::gil_scoped_release release;
    out->outcome = run::SelectMeasured(m, request.run);
  }
  // Set after the run because the assignment above replaces the whole outcome, and with it a
  // record filled in earlier.
  out->outcome.record.program = "corvane (Python, distributed)";
  out->outcome.record.commandLine = request.call;
  return out;
}

py::tuple distancesMeasured(int method, const Floats &pairs, const Floats &entropies,
                            const Bytes &alike, const Bytes &constant, bool rateArtefacts) {
  // The first half of the work, measuring, is already done: MeasuredOf checks and copies the
  // measures, and DistancesOf turns them into the matrix. The result has the same three parts as
  // that of bandDistances, so the two can be compared directly.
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
  // Needed before shape(0) and shape(1) are read as bands and pixels. Bytes casts other dtypes, so
  // the values must already lie in 0..255: an integer 300 would arrive as 44.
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

namespace binding {

// Compares the sizes before copying, since each array is then copied by its own length. For 3
// bands, `pairs` is 3 x 3, `alike` has 9 flags and `constant` 3, and method 1 also needs 3
// entropies. Only the number of elements counts for `alike`, so it may also come flat.
corvane::MeasuredBands MeasuredOf(int method, const Floats &pairs, const Floats &entropies,
                                  const Bytes &alike, const Bytes &constant) {
  corvane::MeasuredBands m;
  m.method = methodOf(method);
  if (pairs.ndim() != 2 || pairs.shape(0) != pairs.shape(1))
    throw py::value_error("pairs must be a square matrix");
  m.bands = static_cast<int>(pairs.shape(0));
  if (alike.size() != pairs.size() || constant.size() != pairs.shape(0) ||
      (m.method == corvane::Method::kMutualInformation && entropies.size() != pairs.shape(0)))
    throw py::value_error("the measures of " + std::to_string(m.bands) + " bands need " +
                          std::to_string(pairs.size()) +
                          " alike flags and a constant flag (and an entropy) per band");
  m.pairs.assign(pairs.data(), pairs.data() + pairs.size());
  m.alike.assign(alike.data(), alike.data() + alike.size());
  m.constant.assign(constant.data(), constant.data() + constant.size());
  // Method 2 leaves the entropies empty, even if the caller passed some.
  if (m.method == corvane::Method::kMutualInformation)
    m.entropies.assign(entropies.data(), entropies.data() + entropies.size());
  return m;
}

}  // namespace binding

// The functions fit together as stages. Description.read gives the bands, measure_rows takes
// pieces of rows, and combine_rows yields the ranges, sums and valid pixels that quantize_bands
// takes. Its blocks go to measure_bands, or its level counts to measures_of_levels, and
// select_measured runs the selection on the measures. Description is registered before the
// functions that take it, so that their generated signatures show its Python name.
void RegisterDistributed(py::module_ &m) {
  py::class_<Description>(m, "Description",
                          "What a run measured elsewhere knows of its source.\n\nIts size, its "
                          "bands (numbers, names, wavelengths, no-data values) and its facts for "
                          "the record; pickles.")
      .def_property_readonly("width", [](const Description &s) { return s.d.width; })
      .def_property_readonly("height", [](const Description &s) { return s.d.height; })
      .def_property_readonly(
          "bands", [](const Description &s) { return static_cast<int>(s.d.bands.size()); })
      .def_property_readonly("unit", [](const Description &s) { return s.d.unit; })
      .def_property_readonly("wavelengths",
                             [](const Description &s) {
                               // Builds a new list at each access, with None for a band without a
                               // wavelength; changing that list in Python leaves the Description
                               // as it was.
                               std::vector<std::optional<double>> w;
                               for (const auto &b : s.d.bands) w.push_back(b.wavelength);
                               return w;
                             })
      .def("read", &bandsOfRun, py::arg("request"),
           "The bands a run of the request reads: (indices from 0, numbers, no-data values).")
      .def(py::pickle(&descriptionState, &descriptionFrom));
  m.def("describe_array", &describeArray, py::arg("dtype"), py::arg("bands"), py::arg("height"),
        py::arg("width"), py::arg("request"),
        "An array as select describes it, its wavelengths from the request: a Description.");
#ifdef CORVANE_WITH_GDAL
  py::class_<CubeFile>(m, "CubeFile",
                       "A cube that GDAL opens, held open for a worker's pieces.\n\nEach read "
                       "takes a GDAL handle of its own; pickles by its path.")
      .def(py::init([](const std::string &path) {
             return CubeFile{path, std::make_shared<const cube::Cube>(cube::Cube::open(path))};
           }),
           py::arg("path"))
      // A path's bytes need not be UTF-8: as Python's os.fsdecode gives them.
      .def_property_readonly("path", [](const CubeFile &f) { return pathObject(f.path); })
      .def_property_readonly(
          "description",
          [](const CubeFile &f) { return describeSource(cube::CubeSource(*f.cube)); })
      .def_property_readonly(
          "block_rows",
          [](const CubeFile &f) {
            int width = 0, height = 0;
            // Band 1 stands for the whole cube. Blocks 256 rows high give 256, and pieces of 256
            // rows starting at a multiple of 256 then do not split a block. The result is at least
            // 1, so it can serve as a step or a divisor.
            f.cube->dataset().GetRasterBand(1)->GetBlockSize(&width, &height);
            return std::max(height, 1);
          },
          "The rows of the cube's blocks: a piece of rows is best a multiple of them.")
      .def(py::pickle(
          [](const CubeFile &f) { return py::make_tuple(py::bytes(f.path)); },
          [](const py::tuple &t) {
            // The state holds the path as bytes, and this cast takes them over without decoding,
            // so a path that is not UTF-8 survives the trip. The cube is opened at once, so the
            // path must be valid where the object is unpickled.
            const std::string path = t[0].cast<std::string>();
            return CubeFile{path, std::make_shared<const cube::Cube>(cube::Cube::open(path))};
          }));
#endif
  m.def("measure_rows", &measureRows, py::arg("source"), py::arg("numbers"), py::arg("nodata"),
        py::arg("y"), py::arg("rows"),
        "Rows y .. y + rows - 1 of every band of a source: a piece of rows (a tuple).");
  m.def("combine_rows", &combineRows, py::arg("pieces"), py::arg("mode"), py::arg("low"),
        py::arg("high"),
        "The pieces of rows of a whole source, top to bottom, combined: (valid pixels or None, "
        "ranges, sums, valid pixel count, samples not finite, fingerprint).");
  m.def("quantize_bands", &quantizeBands, py::arg("source"), py::arg("numbers"), py::arg("nodata"),
        py::arg("mode"), py::arg("low"), py::arg("high"), py::arg("ranges"), py::arg("sums"),
        py::arg("valid"), py::arg("valid_pixels"),
        "Bands read whole, scaled to 8 bits over the valid pixels: (bands x valid pixels, ranges, "
        "statistics).");
  m.def("measure_bands", &measureBands, py::arg("first"), py::arg("first_rows"), py::arg("second"),
        py::arg("second_rows"), py::arg("method"),
        "The core's measures of the pairs of some rows of a block of 8-bit bands, or of the pairs "
        "across two blocks, on one thread: (pairs, entropies, alike, constant).");
  m.def("measures_of_levels", &measuresOfLevels, py::arg("method"), py::arg("pixels"),
        py::arg("levels"),
        "Method 2's measures of every pair from the bands' level counts (bands x 256): (pairs, "
        "entropies, alike, constant).");
  m.def(
      "bands_to_measure",
      [](const Request &request, const Description &source, const py::list &ranges,
         const py::list &stats, std::int64_t validPixels, std::int64_t notFinite) {
        // The GIL stays held here, unlike in the calls that read or measure. The run passed in has
        // no measures yet, only the ranges, statistics and counts from the earlier stages.
        return run::BandsToMeasure(measuredRun(source, ranges, stats, validPixels, notFinite),
                                   request.run);
      },
      py::arg("request"), py::arg("source"), py::arg("ranges"), py::arg("stats"),
      py::arg("valid_pixels"), py::arg("not_finite"),
      "The positions among the bands read of those the screens leave to measure.");
  m.def("select_measured", &selectMeasured, py::arg("request"), py::arg("source"), py::arg("pairs"),
        py::arg("entropies"), py::arg("alike"), py::arg("constant"), py::arg("ranges"),
        py::arg("stats"), py::arg("valid_pixels"), py::arg("not_finite"), py::arg("fingerprint"),
        "The selection run on the measures of the bands read (or of those left to measure): a "
        "Run.");
  m.def("band_distances", &bandDistances, py::arg("block"), py::arg("method"),
        py::arg("rate_artefacts"), py::arg("workers"),
        "The core's distance matrix of 8-bit bands held here (bands x pixels): (matrix, "
        "entropies, pairs rated apart).");
  m.def("distances_measured", &distancesMeasured, py::arg("method"), py::arg("pairs"),
        py::arg("entropies"), py::arg("alike"), py::arg("constant"), py::arg("rate_artefacts"),
        "The distance matrix from the measures of every pair: (matrix, entropies, pairs rated "
        "apart).");
}
