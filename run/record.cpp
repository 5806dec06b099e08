/*
 * Turns a RunRecord into JSON text and back, and boils the samples of a cube down to one short
 * fingerprint string. On the way out toJson builds the tree, RecordText prints it and
 * writeRunRecord puts it in place through a staged file. On the way in RecordFromText bounds the
 * text's size, counts its values and depth without keeping them, parses it, and hands the tree to
 * fromJson, which fetches each field through a Reader that checks its type. toJson and fromJson
 * share their key names and value conventions, so a change to one needs the matching change in the
 * other. Fingerprint works apart from the JSON: row digests go into fixed slots, and its value is
 * taken once they are all in.
 */
#include "run/record.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>

#include "run/staging.h"
#include "run/text.h"

namespace fs = std::filesystem;

namespace corvane::run {

// XXH3 of `count` doubles as little-endian bytes, on any host.
std::uint64_t RowDigest(const double *samples, std::size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    // The bits are digested and not the values, so 0.0 and -0.0, though they compare equal, give
    // different digests.
    return XXH3_64bits(samples, count * sizeof(double));
  } else {
    std::vector<unsigned char> bytes(count * sizeof(double));
    for (std::size_t i = 0; i < count; ++i) {
      unsigned char raw[sizeof(double)];
      std::memcpy(raw, samples + i, sizeof raw);
      // Where the high byte comes first, 1.0 lies in memory as 3F F0 and six zero bytes. Reversed
      // it is six zero bytes, F0, 3F, which is what the other branch hashes straight from memory.
      for (std::size_t b = 0; b < sizeof raw; ++b)
        bytes[i * sizeof raw + b] = raw[sizeof raw - 1 - b];
    }
    return XXH3_64bits(bytes.data(), bytes.size());
  }
}

// Negative counts are raised to 0 before the cast, since cast as they are they would become
// enormous sizes. Every slot starts at 0, so a row that is never added still takes part in the
// value, with a digest of 0.
Fingerprint::Fingerprint(int bands, int rows)
    : rows_(rows),
      digests_(static_cast<std::size_t>(std::max(bands, 0)) *
               static_cast<std::size_t>(std::max(rows, 0))) {}

// The slot holds one digest for the whole row, so the row has to be passed complete in a single
// call; a second call for it replaces the first.
void Fingerprint::addRow(int band, int row, const double *samples, std::size_t count) {
  addDigest(band, row, RowDigest(samples, count));
}

void Fingerprint::addDigest(int band, int row, std::uint64_t digest) {
  // Bands count from 1 and rows from 0. With 100 rows a band, band 2 and row 5 go to slot 1 * 100
  // + 5 = 105. The row must be below rows_, because at() checks against the whole table and not
  // against the band's own stretch.
  digests_.at(static_cast<std::size_t>(band - 1) * static_cast<std::size_t>(rows_) +
              static_cast<std::size_t>(row)) = digest;
}

// Digests the digests, in slot order, band after band, so the order in which rows were added makes
// no difference. Shifting the bytes out low end first gives the same sequence on any host.
std::string Fingerprint::value() const {
  std::vector<unsigned char> bytes;
  bytes.reserve(digests_.size() * 8);
  for (const std::uint64_t d : digests_)
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(d >> (8 * i)));
  // Sixteen hex digits and the closing zero. The format pads with leading zeros, so the text has
  // the same length whatever the digest.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(XXH3_64bits(bytes.data(), bytes.size())));
  return std::string("xxh3-64:") + hex;
}

namespace {

// Fields in the order of RunRecord, so that the file reads like the struct.
using Json = nlohmann::ordered_json;

// JSON has no NaN or infinities, so those are written as these strings.
Json realToJson(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return v;
}

// An absent value becomes null. The library would print a bare NaN as null too, so sending present
// values through realToJson keeps a NaN apart from a value that was not given.
Json optionalToJson(const std::optional<double> &v) { return v ? realToJson(*v) : Json(); }

Json bandToJson(const RunRecord::Band &b) {
  Json j;
  j["number"] = b.number;
  j["wavelength"] = optionalToJson(b.wavelength);
  j["status"] = b.status;
  // 0 stands for not folded and is written as null; fromJson leaves the member untouched when it
  // meets that null.
  j["folded_into"] = b.foldedInto != 0 ? Json(b.foldedInto) : Json();
  j["snr"] = optionalToJson(b.snr);
  j["levels"] = b.levels ? Json(*b.levels) : Json();
  j["weak"] = b.weak;
  return j;
}

Json levelToJson(const RunRecord::Level &level) {
  // Made an array explicitly, because a default Json is null: a level without clusters must come
  // out as [], which the Reader accepts, and not as null, which it refuses.
  Json clusters = Json::array();
  for (const RunRecord::Cluster &c : level.clusters) {
    Json j;
    j["representative"] = c.representative;
    j["members"] = c.members;
    clusters.push_back(std::move(j));
  }
  Json j;
  j["level"] = level.level;
  j["clusters"] = std::move(clusters);
  return j;
}

Json toJson(const RunRecord &r) {
  Json j;
  j["program"] = r.program;
  j["version"] = r.version;
  j["date"] = r.date;
  j["command_line"] = r.commandLine;
  // An ordered_json object keeps its members in a vector, so adding a key to j may move the
  // earlier ones. This reference, like bands, levels, s and pairs below, must therefore be
  // finished with before the next new key goes into j.
  Json &c = j["cube"];
  c["path"] = r.cube.path;
  c["data_file"] = r.cube.dataFile;
  c["bytes"] = r.cube.bytes;
  c["modified"] = r.cube.modified;
  c["width"] = r.cube.width;
  c["height"] = r.cube.height;
  c["bands"] = r.cube.bands;
  c["data_type"] = r.cube.dataType;
  c["interleave"] = r.cube.interleave;
  c["fingerprint"] = r.cube.fingerprint;
  j["method"] = r.method;
  // This key holds only the two bounds; the clusterings of the single levels go under "clusters"
  // further down.
  j["levels"] = {{"kini", r.kini}, {"kfin", r.kfin}};
  j["scaling"] = r.scaling;
  j["exclusions"] = r.exclusions;
  j["nodata"] = optionalToJson(r.nodata);
  j["valid_pixels"] = r.validPixels;
  j["unit"] = r.unit;
  Json &bands = j["bands"] = Json::array();
  for (const RunRecord::Band &b : r.bands) bands.push_back(bandToJson(b));
  j["steering"] = {{"spread", r.spread},
                   {"weak_below", optionalToJson(r.weakBelow)},
                   {"weak_left_out", r.weakLeftOut},
                   {"joint_share", r.jointShare}};
  Json &levels = j["clusters"] = Json::array();
  for (const RunRecord::Level &l : r.levels) levels.push_back(levelToJson(l));
  j["weak_chosen"] = r.weakChosen;
  if (r.stop) {
    Json &s = j["early_stop"];
    s["level"] = r.stop->level;
    s["first"] = r.stop->first;
    s["second"] = r.stop->second;
    s["distance"] = realToJson(r.stop->distance);
    s["reason"] = r.stop->reason;
  } else {
    j["early_stop"] = nullptr;
  }
  Json &pairs = j["re_rated_pairs"] = Json::array();
  // Two numbers in braces make a two-element array. Braces whose entries are all pairs that begin
  // with a string, as for "steering" above, make an object instead.
  for (const auto &[a, b] : r.reRated) pairs.push_back({a, b});
  return j;
}

// Reads the fields of one file, naming the file and the field in every error.
class Reader {
 public:
  explicit Reader(const fs::path &file) : file_(file.string()) {}

  // Marked noreturn so that functions which end in a call to it, such as wholeValue and realValue,
  // need no return value there.
  [[noreturn]] void fail(const std::string &what) const { throw FileError(file_ + ": " + what); }

  // Each accessor takes the object, the key and the object's own name
  // ("" at the top, "cube", "bands[3]", ...).
  const Json &member(const Json &object, const char *key, const std::string &at) const {
    // The reference returned points into the parsed tree, so it is good only while that tree
    // lives. On a Json that is not an object find gives end(), which would be reported as a
    // missing field; hence fromJson checks the entries of its lists first.
    const auto it = object.find(key);
    if (it == object.end()) fail("field \"" + name(at, key) + "\" is missing");
    return *it;
  }

  const Json &object(const Json &parent, const char *key, const std::string &at) const {
    const Json &v = member(parent, key, at);
    if (!v.is_object()) wrongType(at, key, "an object");
    return v;
  }

  const Json &array(const Json &parent, const char *key, const std::string &at) const {
    const Json &v = member(parent, key, at);
    if (!v.is_array()) wrongType(at, key, "an array");
    return v;
  }

  bool flag(const Json &parent, const char *key, const std::string &at) const {
    const Json &v = member(parent, key, at);
    if (!v.is_boolean()) wrongType(at, key, "true or false");
    return v.get<bool>();
  }

  std::string text(const Json &parent, const char *key, const std::string &at) const {
    const Json &v = member(parent, key, at);
    if (!v.is_string()) wrongType(at, key, "a string");
    return v.get<std::string>();
  }

  std::vector<std::string> texts(const Json &parent, const char *key, const std::string &at) const {
    std::vector<std::string> out;
    for (const Json &v : array(parent, key, at)) {
      if (!v.is_string()) wrongType(at, key, "an array of strings");
      out.push_back(v.get<std::string>());
    }
    return out;
  }

  template <typename Int>
  Int whole(const Json &parent, const char *key, const std::string &at) const {
    return wholeValue<Int>(member(parent, key, at), name(at, key));
  }

  // Converts only if the number fits Int. For int, 2147483647 passes and 2147483648 is out of
  // range; for an unsigned type, -1 is refused as not a whole number >= 0. A number written as 3.0
  // is parsed as a real and refused as well.
  template <typename Int>
  Int wholeValue(const Json &v, const std::string &field) const {
    const std::string what = std::is_signed_v<Int> ? "a whole number" : "a whole number >= 0";
    // Has to come before the test for integers, which is true of unsigned numbers too: a value
    // above the int64 maximum read there as signed would turn negative.
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
        fail("field \"" + field + "\" is out of range");
      return static_cast<Int>(u);
    }
    if (v.is_number_integer()) {
      const auto s = v.get<std::int64_t>();
      if (!std::is_signed_v<Int> && s < 0) fail("field \"" + field + "\" should be " + what);
      // The upper bound is compared as unsigned so that it works for 64-bit types of either sign,
      // and only for s > 0, since a negative s would become a huge number in the cast.
      if (s < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
          (s > 0 && static_cast<std::uint64_t>(s) >
                        static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
        fail("field \"" + field + "\" is out of range");
      return static_cast<Int>(s);
    }
    fail("field \"" + field + "\" should be " + what);
  }

  std::optional<double> optionalReal(const Json &parent, const char *key,
                                     const std::string &at) const {
    const Json &v = member(parent, key, at);
    // Only null means absent; the string "NaN" gives an optional that holds a NaN.
    if (v.is_null()) return std::nullopt;
    return realValue(v, name(at, key), "a number or null");
  }

  double real(const Json &parent, const char *key, const std::string &at) const {
    return realValue(member(parent, key, at), name(at, key), "a number");
  }

  // Builds the path shown in errors: "bands[3]" and "snr" give bands[3].snr, and at the top the
  // key stands alone.
  static std::string name(const std::string &at, const char *key) {
    return at.empty() ? key : at + "." + key;
  }

 private:
  // The inverse of realToJson, taking its three strings besides any JSON number, whole ones
  // included. A caller that needs a finite value or a range has to check for it afterwards, as
  // fromJson does for the spread and the joint share.
  double realValue(const Json &v, const std::string &field, const char *what) const {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
      const auto &s = v.get_ref<const std::string &>();
      if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (s == "Infinity") return std::numeric_limits<double>::infinity();
      if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    }
    fail("field \"" + field + "\" should be " + what);
  }

  [[noreturn]] void wrongType(const std::string &at, const char *key, const char *what) const {
    fail("field \"" + name(at, key) + "\" should be " + what);
  }

  std::string file_;
};

// Fields fetched straight through the Reader are required, and those behind a contains test may be
// missing and then keep what RunRecord starts with. Keys it does not ask for are ignored.
RunRecord fromJson(const Json &j, const Reader &in) {
  RunRecord r;
  r.program = in.text(j, "program", "");
  r.version = in.text(j, "version", "");
  r.date = in.text(j, "date", "");
  r.commandLine = in.texts(j, "command_line", "");

  const Json &c = in.object(j, "cube", "");
  r.cube.path = in.text(c, "path", "cube");
  r.cube.dataFile = in.text(c, "data_file", "cube");
  r.cube.bytes = in.whole<std::uint64_t>(c, "bytes", "cube");
  r.cube.modified = in.text(c, "modified", "cube");
  r.cube.width = in.whole<int>(c, "width", "cube");
  r.cube.height = in.whole<int>(c, "height", "cube");
  r.cube.bands = in.whole<int>(c, "bands", "cube");
  r.cube.dataType = in.text(c, "data_type", "cube");
  r.cube.interleave = in.text(c, "interleave", "cube");
  r.cube.fingerprint = in.text(c, "fingerprint", "cube");

  r.method = in.whole<int>(j, "method", "");
  const Json &levels = in.object(j, "levels", "");
  r.kini = in.whole<int>(levels, "kini", "levels");
  r.kfin = in.whole<int>(levels, "kfin", "levels");
  r.scaling = in.text(j, "scaling", "");
  r.exclusions = in.texts(j, "exclusions", "");
  r.nodata = in.optionalReal(j, "nodata", "");
  r.validPixels = in.whole<std::int64_t>(j, "valid_pixels", "");
  r.unit = in.text(j, "unit", "");

  const Json &bands = in.array(j, "bands", "");
  for (std::size_t i = 0; i < bands.size(); ++i) {
    // The index is the place in the array, from 0, and not the band's number.
    const std::string at = "bands[" + std::to_string(i) + "]";
    if (!bands[i].is_object()) in.fail("field \"" + at + "\" should be an object");
    RunRecord::Band b;
    b.number = in.whole<int>(bands[i], "number", at);
    b.wavelength = in.optionalReal(bands[i], "wavelength", at);
    b.status = in.text(bands[i], "status", at);
    const Json &folded = in.member(bands[i], "folded_into", at);
    if (!folded.is_null()) b.foldedInto = in.wholeValue<int>(folded, at + ".folded_into");
    // Records of earlier runs have no signal figures.
    if (bands[i].contains("snr")) b.snr = in.optionalReal(bands[i], "snr", at);
    // contains is asked first because operator[] on a const object requires the key to be there,
    // and null is sorted out here because wholeValue would refuse it.
    if (bands[i].contains("levels") && !bands[i]["levels"].is_null())
      b.levels = in.wholeValue<int>(bands[i]["levels"], at + ".levels");
    if (bands[i].contains("weak")) b.weak = in.flag(bands[i], "weak", at);
    r.bands.push_back(std::move(b));
  }

  // Records of earlier runs were clustered on the distances alone.
  if (j.contains("steering")) {
    const Json &st = in.object(j, "steering", "");
    r.spread = in.real(st, "spread", "steering");
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too. Infinity passes the first half and is caught by the second.
    if (!(r.spread >= 0) || !std::isfinite(r.spread))
      in.fail("field \"steering.spread\" should be a number of 0 or more");
    r.weakBelow = in.optionalReal(st, "weak_below", "steering");
    r.weakLeftOut = in.flag(st, "weak_left_out", "steering");
    if (r.weakLeftOut && !r.weakBelow)
      in.fail("field \"steering.weak_below\" should be a number where weak bands are left out");
    // Records made before the joint choice chose each representative alone.
    if (st.contains("joint_share")) {
      r.jointShare = in.real(st, "joint_share", "steering");
      // Both ends are allowed, and the negation again turns NaN away.
      if (!(r.jointShare >= 0 && r.jointShare <= 1))
        in.fail("field \"steering.joint_share\" should be a number from 0 to 1");
    }
  }
  if (j.contains("weak_chosen")) {
    const Json &weak = in.array(j, "weak_chosen", "");
    for (std::size_t i = 0; i < weak.size(); ++i)
      r.weakChosen.push_back(in.wholeValue<int>(weak[i], "weak_chosen[" + std::to_string(i) + "]"));
  }

  const Json &clusters = in.array(j, "clusters", "");
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const std::string at = "clusters[" + std::to_string(i) + "]";
    if (!clusters[i].is_object()) in.fail("field \"" + at + "\" should be an object");
    RunRecord::Level level;
    level.level = in.whole<int>(clusters[i], "level", at);
    const Json &list = in.array(clusters[i], "clusters", at);
    for (std::size_t k = 0; k < list.size(); ++k) {
      // Nested paths build up to such names as clusters[2].clusters[0].members[5].
      const std::string cat = at + ".clusters[" + std::to_string(k) + "]";
      if (!list[k].is_object()) in.fail("field \"" + cat + "\" should be an object");
      RunRecord::Cluster cluster;
      cluster.representative = in.whole<int>(list[k], "representative", cat);
      const Json &members = in.array(list[k], "members", cat);
      for (std::size_t m = 0; m < members.size(); ++m)
        cluster.members.push_back(
            in.wholeValue<int>(members[m], cat + ".members[" + std::to_string(m) + "]"));
      level.clusters.push_back(std::move(cluster));
    }
    r.levels.push_back(std::move(level));
  }

  // The key itself is required: null leaves r.stop empty, while a missing key is an error.
  const Json &stop = in.member(j, "early_stop", "");
  if (!stop.is_null()) {
    if (!stop.is_object()) in.fail("field \"early_stop\" should be an object or null");
    RunRecord::Stop s;
    s.level = in.whole<int>(stop, "level", "early_stop");
    s.first = in.whole<int>(stop, "first", "early_stop");
    s.second = in.whole<int>(stop, "second", "early_stop");
    s.distance = in.real(stop, "distance", "early_stop");
    s.reason = in.text(stop, "reason", "early_stop");
    r.stop = s;
  }

  const Json &pairs = in.array(j, "re_rated_pairs", "");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string at = "re_rated_pairs[" + std::to_string(i) + "]";
    // The size is asked only of an array, and exactly two elements make the reads of [0] and [1]
    // below valid.
    if (!pairs[i].is_array() || pairs[i].size() != 2)
      in.fail("field \"" + at + "\" should be a pair of band numbers");
    r.reRated.emplace_back(in.wholeValue<int>(pairs[i][0], at + "[0]"),
                           in.wholeValue<int>(pairs[i][1], at + "[1]"));
  }
  return r;
}

}  // namespace

// Indents by two and leaves characters outside ASCII as UTF-8 instead of escaping them. Where a
// stray byte was replaced, the text no longer reads back to the same string.
std::string RecordText(const RunRecord &record) {
  // Paths and arguments need not be UTF-8; a stray byte becomes U+FFFD rather
  // than costing the whole record.
  return toJson(record).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

void writeRunRecord(const RunRecord &record, const fs::path &path) {
  // The text is complete before the file is staged, so a failure in the conversion comes before
  // anything is written. The commit has to stay last, after the whole text has gone in.
  const std::string text = RecordText(record);
  StagedFile file(path);
  file.write(text.data(), text.size());
  file.commit();
}

namespace {

// A run record nests six deep and holds about bands x levels values (some
// 30,000 for 198 bands at 150 levels, a million for 1000 bands at every
// level); these bounds are far beyond that, and keep a hostile file from
// costing more than a few hundred MB as parsed JSON.
constexpr std::size_t kMaxRecordBytes = std::size_t{128} << 20;
constexpr std::size_t kMaxRecordValues = std::size_t{16} << 20;
constexpr std::size_t kMaxRecordDepth = 64;

// A first pass over the text that only counts, so that the parse proper
// never holds more than the bounds allow.
class JsonCounter : public nlohmann::json_sax<Json> {
 public:
  std::string refusal;  // why the text is refused, "" when it is not

  // Returning false from a callback stops the parse and makes sax_parse return false; refusal then
  // holds the reason.
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t &) override { return value(); }
  bool string(string_t &) override { return value(); }
  bool binary(binary_t &) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  // Keys count like values, so {"a": 1} costs three: the object, its key and the number.
  bool key(string_t &) override { return value(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string &,
                   const nlohmann::detail::exception &) override {
    refusal = "not JSON (at byte " + std::to_string(position) + ")";
    return false;
  }

 private:
  bool value() {
    // Counted before the comparison, so a text with exactly the allowed number passes and the next
    // value is refused.
    if (++values_ <= kMaxRecordValues) return true;
    refusal = "holds more than " + std::to_string(kMaxRecordValues) +
              " JSON values, which no run record comes near; refused";
    return false;
  }
  bool open() {
    // Depth 64 passes and 65 is refused. A container that passes is then counted as one value
    // itself, whatever it holds.
    if (++depth_ > kMaxRecordDepth) {
      refusal = "nests deeper than " + std::to_string(kMaxRecordDepth) +
                " levels, which no run record comes near; refused";
      return false;
    }
    return value();
  }
  bool close() {
    // The parser reports an end only after the matching start, so the unsigned depth does not go
    // below 0.
    --depth_;
    return true;
  }
  std::size_t values_ = 0, depth_ = 0;
};

}  // namespace

// `name` serves only to label the errors. The checks run from cheapest to dearest: the length of
// the text, the counting pass, the full parse, then the fields.
RunRecord RecordFromText(const std::string &text, const std::string &name) {
  const Reader in(name);
  if (text.size() > kMaxRecordBytes)
    in.fail("is larger than " + std::to_string(kMaxRecordBytes) +
            " bytes, which no run record comes near; refused");
  try {
    JsonCounter counter;
    if (!Json::sax_parse(text, &counter) || !counter.refusal.empty())
      in.fail(counter.refusal.empty() ? std::string("not JSON") : counter.refusal);
    Json j;
    try {
      j = Json::parse(text);
    } catch (const Json::parse_error &e) {
      in.fail("not JSON (at byte " + std::to_string(e.byte) + ")");
    }
    // A bare number or an array is valid JSON and gets this far, but fromJson needs an object at
    // the top.
    if (!j.is_object()) in.fail("not a run record (no JSON object)");
    return fromJson(j, in);
  } catch (const Json::exception &e) {
    // Every field is checked before it is read; this is only a last guard.
    in.fail(std::string("unreadable: ") + e.what());
  }
}

// The read is given the same limit that RecordFromText applies to the text.
RunRecord ReadRunRecord(const fs::path &path) {
  return RecordFromText(readBoundedFile(path.string(), kMaxRecordBytes, "run record"),
                        path.string());
}

std::string isoTime(std::time_t t) {
  char text[32];
  std::tm utc{};
  // Fills the caller's own struct, where gmtime would use a shared one, so threads can format
  // times at once. The result is in UTC, hence the Z: 0 gives 1970-01-01T00:00:00Z, 20 characters
  // in a buffer of 32.
  gmtime_r(&t, &utc);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace corvane::run
