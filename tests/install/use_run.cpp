// Built against the installed headers and libraries alone: the selection run
// with the command line's defaults on bands in memory, its run folder
// written and its record read back.
#include <corvane_run.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  // 10 bands of 40 x 30 uint16 samples, band after band: smooth mixtures of
  // two patterns, band 4 constant, one pixel of no data (65535).
  const int bands = 10, height = 30, width = 40;
  std::vector<std::uint16_t> cube(static_cast<std::size_t>(bands * height * width));
  for (int b = 0; b < bands; ++b)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const double a = std::sin(x / 6.0) + std::cos(y / 5.0), c = std::cos((x + y) / 9.0);
        const double w = b / 9.0;
        cube[static_cast<std::size_t>((b * height + y) * width + x)] =
            b == 3 ? 500 : static_cast<std::uint16_t>(2000 + 800 * ((1 - w) * a + w * c));
      }
  cube[5] = 65535;
  corvane::run::ArrayView view;
  view.data = cube.data();
  view.type = corvane::run::SampleType::kUInt16;
  view.bands = bands;
  view.height = height;
  view.width = width;
  view.bandStride = height * width * 2;
  view.rowStride = width * 2;
  view.columnStride = 2;
  corvane::run::Request request;
  request.levels = {4, 2};
  request.nodata = 65535;
  try {
    const corvane::run::Outcome out =
        corvane::run::Select(corvane::run::ArraySource(view), request);
    for (int b : out.SelectedBands()) std::printf("%d\n", b);
    std::printf("band 4: %s\n", out.plan.bands[3].status.c_str());
    std::printf("valid pixels: %lld\n", static_cast<long long>(out.validPixels));
    corvane::run::WriteRunFolder(out, argv[1]);
    const corvane::run::RunRecord back =
        corvane::run::ReadRunRecord(std::string(argv[1]) + "/selection.json");
    std::printf("record: method %d, levels %d to %d, %s\n", back.method, back.kini, back.kfin,
                back.cube.fingerprint.substr(0, 8).c_str());
  } catch (const corvane::Error &e) {
    std::printf("failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
