// Corvane's selection run: from bands of any sample type (a cube on disk, an
// array in memory, anything that hands out rows of samples) to the chosen
// bands, with the rules that corvane-cube select and the Python package
// apply: the bands a request leaves out, the pixels that hold no data, the
// scaling to 8 bits, the screens (constant bands, copies, bands of too
// little signal), the clustering and the run record.
//
//   corvane::run::ArrayView view;  // the samples where they lie
//   view.data = samples; view.type = corvane::run::SampleType::kUInt16;
//   view.bands = 189; view.height = 512; view.width = 614;
//   view.bandStride = 2 * 512 * 614; view.rowStride = 2 * 614; view.columnStride = 2;
//   corvane::run::Request request;
//   request.levels = {20, 10};
//   const corvane::run::Outcome out = corvane::run::Select(corvane::run::ArraySource(view),
//   request); out.SelectedBands();                       // band numbers (from 1), ascending
//   corvane::run::WriteRunFolder(out, "run");  // what corvane-cube select writes
//
// The defaults of a Request are those of corvane-cube select. Bands are
// numbered from 1 in the results and the record, as the source counts them.
// Nothing here ends the program or prints; failures are exceptions derived
// from corvane::Error.
#ifndef CORVANE_RUN_CORVANE_RUN_H_
#define CORVANE_RUN_CORVANE_RUN_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane.h"

namespace corvane::run {

// ---------------------------------------------------------------------------
// Errors: besides the core's (InvalidInput for a request or bands that
// cannot be run, OutOfMemory, Cancelled), these.

// A file could not be read or written; the message names it.
class FileError : public Error {
 public:
  using Error::Error;
};

// Output of an earlier run is where a run would write, and it was not asked
// to replace it.
class FileExists : public FileError {
 public:
  using FileError::FileError;
};

// The clustering stopped before the first level asked for, so there is no
// selection to write.
class StoppedEarly : public InvalidInput {
 public:
  using InvalidInput::InvalidInput;
};

// ---------------------------------------------------------------------------
// Sources of sample rows

// What a source knows of one of its bands.
struct BandInfo {
  int number = 0;    // from 1, as the source counts its bands
  std::string name;  // "" when the source names none
  std::optional<double> wavelength, fwhm;
  bool bad = false;              // marked bad by the source (an ENVI bad-band list)
  std::optional<double> nodata;  // the source's own no-data value
  // Samples stored as 32-bit floats: a no-data value is compared as one.
  bool singlePrecision = false;
};

// How a source is cut for reading. A window is `rows` rows of a group of
// `groupSize` bands. Where a window holds every band (`whole`), a pixel's
// validity and the ranges come from one read; otherwise they take a pass
// each.
//
// A source whose blocks are dear to decode (compressed tiles, say) may ask
// for chunks: `chunkRows` rows (a multiple of `rows`) of the bands a pass
// reads, decoded once in `chunkPieces` pieces on several threads
// (RowReader::load) before the windows of those rows are read from them, a
// chunk at a time. 0: windows are read where they lie.
struct ReadLayout {
  int rows = 1;
  int windows = 0;  // windows down the cube
  int groupSize = 1;
  bool whole = true;
  int threads = 1;
  int chunkRows = 0;
  int chunkPieces = 0;
  // Reads decode blocks (compressed or tiled files GDAL reads): a read of a
  // few rows of one band may decode far more than it returns.
  bool decodes = false;
  int groups(int bands) const { return bands == 0 ? 1 : (bands + groupSize - 1) / groupSize; }
};

// Reads for one thread.
class RowReader {
 public:
  virtual ~RowReader() = default;
  // Rows y .. y + rows - 1 of the bands `numbers` (from 1), band after band.
  virtual void read(int y, int rows, const std::vector<int> &numbers, float *out) = 0;
  virtual void read(int y, int rows, const std::vector<int> &numbers, double *out) = 0;
  // Decodes piece `piece` of the chunk of rows y .. y + rows - 1 of the bands
  // `numbers`, for a source whose layout has chunks; the pieces of a chunk
  // are loaded at once by the readers of several threads.
  virtual void load(int /*y*/, int /*rows*/, const std::vector<int> & /*numbers*/, int /*piece*/) {}
};

// Where the samples came from, for the run record.
struct SourceFacts {
  std::string path;      // as the user named it; "" for samples in memory
  std::string dataFile;  // the file read
  std::uint64_t bytes = 0;
  std::string modified;    // UTC, ISO 8601
  std::string dataType;    // GDAL's name: "UInt16", "Float32", ...
  std::string interleave;  // "BSQ", "BIL", "BIP", "PIXEL", "BAND" or ""
};

class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual int bandCount() const = 0;
  // Every sample is a value that a float holds exactly.
  virtual bool exactAsFloat() const = 0;
  virtual ReadLayout layout(std::size_t sampleBytes) const = 0;
  // A reader of its own for a reading thread.
  virtual std::unique_ptr<RowReader> reader() const = 0;
  // One entry per band, in order.
  virtual std::vector<BandInfo> bands() const = 0;
  // The unit of the wavelengths ("nm", "Micrometers", ...), "" when unknown.
  virtual std::string unit() const { return {}; }
  virtual SourceFacts facts() const { return {}; }
};

enum class SampleType {
  kUInt8,
  kInt8,
  kUInt16,
  kInt16,
  kUInt32,
  kInt32,
  kUInt64,
  kInt64,
  kFloat32,
  kFloat64,
};

// The bytes of one sample.
std::size_t SampleSize(SampleType type);
// GDAL's name of the type: "Byte", "UInt16", "Float32", ...
std::string SampleTypeName(SampleType type);

// Band b (from 0), row y, column x is the sample at
// data + b * bandStride + y * rowStride + x * columnStride (strides in bytes,
// any sign), in the host's byte order.
struct ArrayView {
  const void *data = nullptr;
  SampleType type = SampleType::kFloat64;
  int bands = 0, height = 0, width = 0;
  std::int64_t bandStride = 0, rowStride = 0, columnStride = 0;
};

// An array in memory, read where it lies on up to `workers` threads (0: one
// per core this process may run on). The samples are only read, and only
// during the runs the source is given to.
class ArraySource : public SampleSource {
 public:
  explicit ArraySource(const ArrayView &view, int workers = 0);
  // Wavelengths (one per band, or none) in `unit`.
  ArraySource &withWavelengths(std::vector<std::optional<double>> wavelengths, std::string unit);
  // Everything known of the bands (one entry per band, numbered from 1), in
  // place of the wavelengths alone.
  ArraySource &withBands(std::vector<BandInfo> bands, std::string unit);
  // Where the samples came from, for the record.
  ArraySource &withFacts(SourceFacts facts);

  int width() const override { return view_.width; }
  int height() const override { return view_.height; }
  int bandCount() const override { return view_.bands; }
  bool exactAsFloat() const override;
  ReadLayout layout(std::size_t sampleBytes) const override;
  std::unique_ptr<RowReader> reader() const override;
  std::vector<BandInfo> bands() const override;
  std::string unit() const override { return unit_; }
  SourceFacts facts() const override;

 private:
  ArrayView view_;
  int workers_;
  std::vector<std::optional<double>> wavelengths_;
  std::vector<BandInfo> bands_;
  std::string unit_;
  std::optional<SourceFacts> facts_;
};

// ---------------------------------------------------------------------------
// The request

enum class ScaleMode { kBand, kGlobal, kClip };

// How samples become 8 bits: v8 = floor(255 * (v - low) / (high - low) + 0.5)
// over each band's range (kBand), the range of all kept bands (kGlobal), or
// each band's lowPercent..highPercent percentiles, clamped (kClip); always
// over the pixels valid in every kept band.
struct Scaling {
  ScaleMode mode = ScaleMode::kBand;
  double lowPercent = 0, highPercent = 100;
};

// Bands left out by number (both ends included) or by wavelength.
struct Exclusions {
  struct BandRange {
    long long first, last;
  };
  struct WavelengthRange {
    double low, high;
    std::string unit;  // "nm" or "um" when the range names one, "" for the source's unit
  };
  std::vector<BandRange> bands;
  std::vector<WavelengthRange> wavelengths;
  std::vector<std::string> texts;  // as the user wrote them, for the record

  bool empty() const { return bands.empty() && wavelengths.empty(); }
};

// The text forms of the command line, for every front that takes text:
// "1-4,102-110" (band numbers from 1), "wl:1340-1450,1800-1950" (the
// source's unit), "wl:1340-1450nm", "wl:1.34-1.45um". Adds to `list`; throws
// InvalidInput naming `field`.
void ParseExclusions(const std::string &text, Exclusions &list, const std::string &field);
// A list of bands to write, as ParseExclusions reads band numbers and ranges
// ("6,28,66", "10-20"). RefuseRepeatedBands throws InvalidInput, naming
// `field` and quoting `text`, where the list names a band twice. ListedBands
// holds every range to `bandCount` (the band count of `source`) before it
// expands any, refuses repeats too, and gives each band once, ascending.
void RefuseRepeatedBands(const Exclusions &list, const std::string &text, const std::string &field);
std::vector<int> ListedBands(const Exclusions &list, int bandCount, const std::string &text,
                             const std::string &field, const std::string &source);
// "band", "global" or "clip:LOW-HIGH"; throws InvalidInput naming `field`.
Scaling ParseScaling(const std::string &text, const std::string &field);
// The text form of a scaling, as the record keeps it.
std::string ScalingText(const Scaling &scaling);

// A band of too little signal to be worth a cluster: a signal-to-noise ratio
// (its deviation against the noise of neighbouring pixels) below minSnr, or
// fewer than kMinLevels 8-bit levels.
struct NoisyScreen {
  enum class Mode {
    // On for method 1, where it was measured to help, standing back where
    // most bands look like noise (a median ratio below twice minSnr: a table
    // of pixels, a scene without spatial structure); off for method 2.
    kDefault,
    kOn,  // on for either method, whatever the median
    kOff,
  };
  Mode mode = Mode::kDefault;
  double minSnr = 3;
};
constexpr int kMinLevels = 16;

// How the clustering is steered from Ward's plain merge of the distances;
// each was measured to give bands that classify better. Both off give the
// Corvane program's clustering.
struct Steering {
  // The weight of a band's place in the spectrum (its number over the
  // source's band count) against the mean distance, as one more feature of
  // the merge: clusters keep to regions of the spectrum, so that few bands
  // still cover it. The representatives are chosen on the distances alone.
  // Unset: DefaultSpread(method). 0: the distances alone.
  std::optional<double> spread;
  // A weak band (a signal-to-noise ratio below min(weakSnr, max(half the
  // median, kNoiseFloorSnr)), or fewer than kMinLevels levels) represents no cluster: a level
  // of k clusters is made from the first cut of the tree where k clusters
  // hold a band that is not weak, and the clusters of weak bands alone are
  // left out of it. Unset: kDefaultWeakSnr. 0: off; weak bands chosen are
  // still flagged. Where most bands would be weak (a small table, whose
  // bands take few levels), no band is.
  std::optional<double> weakSnr;
  // Each level's representatives chosen together (ClusterOptions::jointShare:
  // among the most central share of each cluster's bands, those farthest
  // from the other clusters'), so that few bands are not neighbours. Unset:
  // DefaultJointShare(method). 0: each cluster's own most central band.
  std::optional<double> jointShare;
};
// The weights measured best: 2 for method 1; 8 for method 2, whose
// histogram distances group bands from all over the spectrum.
constexpr double DefaultSpread(Method method) { return method == Method::kDivergence ? 8 : 2; }
constexpr double kDefaultWeakSnr = 6;
// Measured to help method 1 at 5 bands and to change little from 10 up; it
// made method 2 worse.
constexpr double DefaultJointShare(Method method) {
  return method == Method::kMutualInformation ? 0.25 : 0;
}
// The ratio (the band's spread over its noise's) at which signal and noise
// are equal: sqrt(1 + 1).
constexpr double kNoiseFloorSnr = 1.4142135623730951;

enum class OnIdentical {
  kFold,  // a band redundant with an earlier one is folded into it
  kStop,  // the run stops, naming the pair, where folding would fold
};

enum class Phase { kReading, kMeasuring };
// Called on the calling thread with how far a phase has come (rows of
// bands read, band pairs measured); returning false cancels the run.
using Progress = std::function<bool(Phase phase, std::int64_t done, std::int64_t total)>;

// How a front's users name what they give, so that a message never names a
// parameter its reader did not use.
struct Names {
  std::string method = "method";
  std::string kini = "kini";  // the first level (the last one when the user gave only that)
  std::string kfin = "kfin";
  std::string exclude = "exclude";
  std::string scale = "scale";
  std::string screenNoisy = "screen_noisy";
  std::string onIdenticalStop = "on_identical stop";
  std::string onIdenticalFold = "on_identical fold";
  std::string replace = "replace";  // what lets a run folder be written over
  std::string spread = "spread";
  std::string weakSnr = "weak_snr";
  std::string jointShare = "joint_share";
  // Bands as the source numbers them ("band 12 (552.1 nm)"); as indices from
  // 0 ("index 11 (552.1 nm)"), for bands that are an array's; or as indices
  // with the source's own number beside ("index 11 (band 12, 552.1 nm)").
  enum class Bands { kNumbers, kIndices, kIndicesAndNumbers } bands = Bands::kNumbers;
};

struct Request {
  Method method = Method::kMutualInformation;
  Levels levels;
  Scaling scaling;
  Exclusions exclude;
  // Samples of this value are no data, in place of the source's own value.
  // NaN and infinite samples never are data: the pixels that hold them (in
  // any kept band) take no part, and a note says how many there are.
  std::optional<double> nodata;
  bool keepConstant = false;  // keep bands whose valid samples are all alike
  OnIdentical onIdentical = OnIdentical::kFold;
  NoisyScreen noisy;
  Steering steering;
  int workers = 0;  // 0: one per core this process may run on
  Progress progress;
  CancelToken cancel;
  Names names;
};

// The request set to cluster as the Corvane program does: no noisy-band
// screen, no spread, no weak-band rule, each representative chosen alone.
void ClusterPlainly(Request &request);

// Throws InvalidInput, worded with request.names, for a request that no
// source could run: levels out of order, clip percentiles out of range, a
// threshold below 0. Select checks it too.
void CheckRequest(const Request &request);

// ---------------------------------------------------------------------------
// The outcome

struct Range {
  double low, high;
};

// What the valid pixels of a band hold: the mean of the samples, and the 5th
// and 95th percentiles read off its 8-bit levels (each level at the value it
// stands for: low + level * (high - low) / 255); its signal-to-noise ratio
// (infinite where no noise shows, NaN where no two neighbours are valid) and
// how many 8-bit levels it takes.
struct BandStats {
  double mean = 0, p5 = 0, p95 = 0;
  double snr = 0;
  int levels = 0;
};

struct PlannedBand {
  BandInfo info;
  bool kept = false;           // taken into the clustering (or folded into a band that is)
  std::string status;          // "kept", or why it is left out or folded
  std::string file;            // its band file, where the run wrote band files
  std::optional<Range> range;  // the range scaled to 0..255
  std::optional<BandStats> stats;
};

struct BandPlan {
  std::vector<PlannedBand> bands;  // every band of the source, in order
  std::string unit;
  std::vector<const PlannedBand *> kept() const;
};

// The run record, selection.json: how the run was made, on which cube, and
// what it chose.
struct RunRecord {
  std::string program = "corvane-cube";
  std::string version;
  std::string date;  // UTC, ISO 8601: "2026-12-24T16:05:00Z"
  std::vector<std::string> commandLine;

  struct CubeFacts {
    std::string path;
    std::string dataFile;
    std::uint64_t bytes = 0;
    std::string modified;
    int width = 0, height = 0, bands = 0;
    std::string dataType;
    std::string interleave;
    // XXH3 of each row of each band as little-endian doubles, combined:
    // "xxh3-64:" and 16 hex digits, whatever the file's layout.
    std::string fingerprint;
  } cube;

  int method = 1;
  int kini = 0, kfin = 0;
  std::string scaling;
  std::vector<std::string> exclusions;
  std::optional<double> nodata;
  std::int64_t validPixels = 0;
  std::string unit;

  struct Band {
    int number = 0;
    std::optional<double> wavelength;
    std::string status;  // "kept", "folded into band B", "excluded: ..."
    int foldedInto = 0;  // 0 when none
    std::optional<double> snr;
    std::optional<int> levels;
    bool weak = false;  // of too little signal to represent a cluster well
  };
  std::vector<Band> bands;

  // The clustering's steering: the spread, the SNR below which a band is
  // weak (none where the ratios say nothing of noise) and whether weak bands
  // were kept from representing clusters.
  double spread = 0;
  std::optional<double> weakBelow;
  bool weakLeftOut = false;
  double jointShare = 0;        // 0: each cluster's representative on its own
  std::vector<int> weakChosen;  // weak bands among those of the last level

  struct Cluster {
    int representative = 0;
    std::vector<int> members;  // the folded bands included
  };
  struct Level {
    int level = 0;
    std::vector<Cluster> clusters;  // in cluster position order
  };
  std::vector<Level> levels;  // from kini down to the last level reached

  struct Stop {
    int level = 0;
    int first = 0, second = 0;  // 0 when no distance left was a number
    double distance = 0;
    std::string reason;  // "too close" or "no distance left"
  };
  std::optional<Stop> stop;

  std::vector<std::pair<int, int>> reRated;
};

// Something the run has to tell its user, one line.
struct Note {
  enum class Kind { kInfo, kWarning };
  Kind kind = Kind::kInfo;
  std::string text;
};

struct Outcome {
  BandPlan plan;
  std::vector<int> kept;  // the bands read, as indices into plan.bands
  ScreenedSelection s;    // over the bands read
  RunRecord record;
  std::vector<Note> notes;
  std::int64_t pixels = 0, validPixels = 0;
  Names names;
  // The default noisy-band screen stood back: most bands looked like noise
  // to the estimate, so no band was screened for low signal.
  bool screenStoodBack = false;
  // The steering the clustering ran with (see RunRecord).
  struct Steered {
    double spread = 0;
    std::optional<double> weakBelow;
    bool weakLeftOut = false;
    double jointShare = 0;
  } steered;

  const BandInfo &info(int keptIndex) const;
  // Whether a band read is weak (see Steering::weakSnr).
  bool weak(int keptIndex) const;
  // The weak bands among the last level's representatives, ascending.
  std::vector<int> weakChosen() const;
  // The line that tells the user of them; "" when there are none.
  std::string weakNote() const;
  int number(int keptIndex) const { return info(keptIndex).number; }
  // "band 12 (552.1 nm)", in the numbering of the request's names.
  std::string label(int keptIndex) const;
  // The representatives of the last level reached, as kept indices, ascending.
  std::vector<int> lastLevel() const;
  // The same as band numbers.
  std::vector<int> SelectedBands() const;
  // Why the clustering stopped early (when it did), by band.
  std::string stopReason() const;
};

// The whole run: the plan, the 8-bit bands, the screens, the distances, the
// clustering (down to one cluster where it can) and the record. After an
// early stop above kfin the outcome holds the levels reached and record.stop;
// an early stop before kini throws StoppedEarly. Throws InvalidInput,
// OutOfMemory or Cancelled.
Outcome Select(const SampleSource &source, const Request &request);

// The same bands clustered for other levels: the distances stay.
Outcome Recluster(const Outcome &from, Levels levels);

// ---------------------------------------------------------------------------
// Runs whose bands are measured elsewhere (a cluster's workers, a piece of the
// pixels each): the same plan, screens, clustering and record, on the
// measures of the bands read.

// What a front knows of a source without reading it.
struct SourceDescription {
  int width = 0, height = 0;
  std::vector<BandInfo> bands;
  std::string unit;
  SourceFacts facts;
};

// The bands a run on `source` reads, as indices into its bands (from 0).
// Throws InvalidInput as Select does.
std::vector<int> KeptBands(const SourceDescription &source, const Request &request);

struct MeasuredRun {
  SourceDescription source;
  // Over the bands KeptBands gives, in order: the core's measures of every
  // pair, each band's range, and (when known) its statistics.
  MeasuredBands measured;
  std::vector<std::optional<Range>> ranges;
  std::vector<std::optional<BandStats>> stats;  // empty, or one per band read
  std::int64_t validPixels = 0, notFinite = 0;
  std::string fingerprint;
};

// The bands that the screens leave to measure, once the statistics of every
// band read are known (run.stats; run.measured is not read): positions among
// those KeptBands gives, ascending. Throws InvalidInput where Select would
// before measuring (too few bands left for kini, say).
std::vector<int> BandsToMeasure(const MeasuredRun &run, const Request &request);

// What Select gives, from the measures: of every band read, or only of those
// BandsToMeasure gives. The noisy-band screen needs the statistics of every
// band read. Throws InvalidInput, OutOfMemory or Cancelled.
Outcome SelectMeasured(const MeasuredRun &run, const Request &request);

// What a worker computes of a piece of a source, with Select's own code, so
// that the pieces, combined in row order, give Select's ranges, statistics
// and fingerprint bit for bit, however the source was cut. First the rows
// (every band, for the fingerprint and the valid pixels), then the bands
// read, each whole.

// A band read: its number in the source given to the piece, and its no-data
// value as the run takes it (BandInfo::nodata after the request's).
struct BandRead {
  int number = 0;
  std::optional<double> nodata;
};

// Rows y .. y + rows - 1 of every band of a source.
struct RowsMeasured {
  int rows = 0, width = 0, bands = 0;
  std::vector<std::uint64_t> digests;  // bands x rows: each row's part of the fingerprint
  std::vector<std::uint8_t> valid;     // rows x width: 1 where every band read holds data
  // Per band read: the range of its samples at those pixels, and each row's
  // sum of them (rows x bands read).
  std::vector<std::optional<Range>> ranges;
  std::vector<double> sums;
  std::int64_t validPixels = 0, notFinite = 0;
};

RowsMeasured MeasureRowsOf(const SampleSource &source, const std::vector<BandRead> &read, int y,
                           int rows);

// The pieces of rows of a whole source, top to bottom, combined.
struct RowsCombined {
  int width = 0, height = 0;
  std::vector<std::uint8_t> valid;  // height x width; empty where every pixel is valid
  // Per band read: its range as the scaling takes it (none yet with clip
  // scaling, whose percentiles need each band whole), and the sum of its
  // valid samples.
  std::vector<std::optional<Range>> ranges;
  std::vector<double> sums;
  std::int64_t validPixels = 0, notFinite = 0;
  std::string fingerprint;
};

// Throws InvalidInput where the pieces do not tile the source.
RowsCombined CombineRows(const std::vector<const RowsMeasured *> &pieces, const Scaling &scaling);

// Some of the bands read, each read whole (every row): the scaling to 8 bits
// over the valid pixels and the statistics, as Select's reading ends.
struct BandsQuantized {
  std::int64_t validPixels = 0;
  std::vector<std::uint8_t> block;  // bands x validPixels, band after band
  std::vector<std::optional<Range>> ranges;
  std::vector<BandStats> stats;
  std::vector<std::int64_t> levels;  // bands x 256: the samples of each 8-bit level
};

// `bands` of `source` (whose rows are the whole source's), with `ranges`,
// `sums` and `valid` (or all pixels valid where it is empty) from
// CombineRows, one entry per band. Nothing is read where no pixel is valid.
BandsQuantized QuantizeBandsOf(const SampleSource &source, const std::vector<BandRead> &bands,
                               const Scaling &scaling, std::vector<std::optional<Range>> ranges,
                               const std::vector<double> &sums, std::span<const std::uint8_t> valid,
                               std::int64_t validPixels);

// ---------------------------------------------------------------------------
// The run folder: bands.csv, selection.csv, clusters.csv, spectrum.csv,
// distances.npy, linkage.npy (with a whole tree) and selection.json.

struct FolderOptions {
  bool replace = false;    // write over the files of an earlier run
  bool bandFiles = false;  // selection.csv names band_NNN.pgm files
};

// Writes the folder whole or not at all, staged beside it. Returns what the
// user should know (why there is no linkage.npy). Throws FileError.
std::vector<Note> WriteRunFolder(const Outcome &outcome, const std::filesystem::path &folder,
                                 const FolderOptions &options = {});

// The record as selection.json holds it, and back. ReadRunRecord throws
// FileError naming the file and what is wrong with it.
std::string RecordText(const RunRecord &record);
RunRecord ReadRunRecord(const std::filesystem::path &path);
// The same from text; `name` names it in the messages.
RunRecord RecordFromText(const std::string &text, const std::string &name);

// What an outcome is made again from: its record, the distances of the
// bands clustered, and by band (one entry per band of the record) the range
// and the statistics of those read. The entropies are optional; notes as
// the run said them.
struct OutcomeParts {
  RunRecord record;
  Distances distances;
  std::vector<std::optional<Range>> ranges;
  std::vector<std::optional<BandStats>> stats;
  std::vector<Note> notes;
};

// The outcome again: the plan and the screens' verdicts from the record, the
// clustering from the distances, which must give the record's clusters.
// Throws InvalidInput saying what does not fit.
Outcome Rebuild(const OutcomeParts &parts);

// The outcome a run folder holds: selection.json, distances.npy, the ranges
// of bands.csv and the statistics of spectrum.csv, rebuilt. Throws FileError
// or InvalidInput naming the file.
Outcome ReadRunFolder(const std::filesystem::path &folder);

}  // namespace corvane::run

#endif  // CORVANE_RUN_CORVANE_RUN_H_
