// The ENVI header as corvane-cube reads it before it trusts GDAL's reading,
// and the data file held to it. The first byte says how many bytes the data
// file holds beside what the header describes (-128 to 127), the rest is the
// header. A header that is read holds only values ENVI defines, reads back
// the same from those values written out, and its data file is refused when
// short and warned about when long, naming both sizes; anything else is a
// refusal with a short message.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cube/envi_header.h"
#include "cube/errors.h"
#include "run/corvane_run.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// ENVI's data types and their sample sizes, written out again here.
int sampleBytes(int type) {
  switch (type) {
    case 1:
      return 1;
    case 2:
    case 12:
      return 2;
    case 3:
    case 4:
    case 13:
      return 4;
    case 5:
    case 6:
    case 14:
    case 15:
      return 8;
    case 9:
      return 16;
  }
  return 0;
}

std::optional<cube::EnviHeader> read(std::string_view text) {
  try {
    return cube::ReadEnviHeader(text, "scene.hdr");
  } catch (const cube::Error &e) {
    corvane_fuzz::checkMessage(e.what());
  } catch (const corvane::Error &e) {
    corvane_fuzz::checkMessage(e.what());
  } catch (const std::exception &e) {
    corvane_fuzz::fail(__FILE__, __LINE__, std::string("not a refusal: ") + e.what());
  }
  return std::nullopt;
}

std::string written(const cube::EnviHeader &h) {
  std::string text =
      "ENVI\nsamples = " + std::to_string(h.samples) + "\nlines = " + std::to_string(h.lines) +
      "\nbands = " + std::to_string(h.bands) + "\nheader offset = " + std::to_string(h.offset) +
      "\ndata type = " + std::to_string(h.dataType) + "\ninterleave = " + h.interleave +
      "\nbyte order = " + (h.bigEndian ? "1" : "0") + "\n";
  if (h.goodBands) {
    text += "bbl = {";
    for (std::size_t i = 0; i < h.goodBands->size(); ++i)
      text += std::string(i > 0 ? ", " : "") + ((*h.goodBands)[i] ? "1" : "0");
    text += "}\n";
  }
  return text;
}

bool same(const cube::EnviHeader &a, const cube::EnviHeader &b) {
  return a.samples == b.samples && a.lines == b.lines && a.bands == b.bands &&
         a.offset == b.offset && a.dataType == b.dataType && a.sampleBytes == b.sampleBytes &&
         a.bigEndian == b.bigEndian && a.interleave == b.interleave && a.goodBands == b.goodBands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const int delta = static_cast<std::int8_t>(data[0]);
  const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
  const auto h = read(text);
  if (!h) return 0;
  FUZZ_CHECK(h->samples >= 1 && h->lines >= 1 && h->bands >= 1, "a size below 1");
  FUZZ_CHECK(sampleBytes(h->dataType) != 0 && sampleBytes(h->dataType) == h->sampleBytes,
             "a data type ENVI does not define, or its size wrong");
  FUZZ_CHECK(h->interleave == "bsq" || h->interleave == "bil" || h->interleave == "bip",
             "an interleave ENVI does not define");
  FUZZ_CHECK(h->offset <= static_cast<std::uint64_t>(INT64_MAX), "an offset past any file");
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(h->samples) * h->lines * h->bands * h->sampleBytes + h->offset;
  FUZZ_CHECK(bytes < UINT64_MAX && h->dataBytes() == static_cast<std::uint64_t>(bytes),
             "the data's size is wrong");
  const auto back = read(written(*h));
  FUZZ_CHECK(back && same(*back, *h), "the header reads otherwise from its values written out");

  const std::uint64_t needed = h->dataBytes();
  if (delta < 0 && needed < static_cast<std::uint64_t>(-delta)) return 0;
  const std::uint64_t file = needed + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta));
  const std::string sizes[] = {std::to_string(file), std::to_string(needed)};
  try {
    const std::string warning = cube::CheckEnviDataSize(*h, file, "scene.hdr");
    FUZZ_CHECK(delta >= 0, "a short data file is taken");
    FUZZ_CHECK(warning.empty() == (delta == 0), "a long data file goes without a word");
    if (delta > 0)
      FUZZ_CHECK(warning.find(sizes[0]) != std::string::npos &&
                     warning.find(sizes[1]) != std::string::npos,
                 "the warning does not name both sizes: " + warning);
  } catch (const cube::Error &e) {
    FUZZ_CHECK(delta < 0, std::string("a data file that fits is refused: ") + e.what());
    const std::string message = e.what();
    FUZZ_CHECK(
        message.find(sizes[0]) != std::string::npos && message.find(sizes[1]) != std::string::npos,
        "the refusal does not name both sizes: " + message);
  }
  return 0;
}
