// The selection run as a C++ program of a user's own would make it: a cube's
// samples read into memory in their own type, described as the cube
// describes them, and the run's request built from a command line like
// select's. The parity test holds its run folder to corvane-cube's and the
// Python package's.
//   parity_front CUBE OUTDIR METHOD KINI KFIN [--scale S] [--exclude LIST]...
//                [--nodata V] [--keep-constant] [--on-identical stop]
//                [--screen-noisy[=SNR] | --no-screen-noisy]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cube/cube.h"
#include "cube/gdal_env.h"
#include "cube/source.h"
#include "run/corvane_run.h"
#include "run/text.h"

namespace run = corvane::run;

namespace {

struct Samples {
  run::SampleType type;
  GDALDataType gdal;
  std::size_t bytes;
};

Samples samplesOf(GDALDataType t) {
  switch (t) {
    case GDT_Byte:
      return {run::SampleType::kUInt8, GDT_Byte, 1};
    case GDT_UInt16:
      return {run::SampleType::kUInt16, GDT_UInt16, 2};
    case GDT_Int16:
      return {run::SampleType::kInt16, GDT_Int16, 2};
    case GDT_UInt32:
      return {run::SampleType::kUInt32, GDT_UInt32, 4};
    case GDT_Int32:
      return {run::SampleType::kInt32, GDT_Int32, 4};
    case GDT_Float32:
      return {run::SampleType::kFloat32, GDT_Float32, 4};
    default:
      return {run::SampleType::kFloat64, GDT_Float64, 8};
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: parity_front CUBE OUTDIR METHOD KINI KFIN [options]\n");
    return 2;
  }
  try {
    const cube::Cube c = cube::Cube::open(argv[1]);
    run::Request request;
    request.method = std::strcmp(argv[3], "1") == 0 ? corvane::Method::kMutualInformation
                                                    : corvane::Method::kDivergence;
    request.levels = {std::stoi(argv[4]), std::stoi(argv[5])};
    for (int i = 6; i < argc; ++i) {
      const std::string a = argv[i];
      const auto value = [&] { return std::string(i + 1 < argc ? argv[++i] : ""); };
      if (a == "--scale") {
        request.scaling = run::ParseScaling(value(), a);
      } else if (a == "--exclude") {
        run::ParseExclusions(value(), request.exclude, a);
      } else if (a == "--nodata") {
        request.nodata = run::parseDouble(value());
      } else if (a == "--keep-constant") {
        request.keepConstant = true;
      } else if (a == "--on-identical") {
        request.onIdentical = value() == "stop" ? run::OnIdentical::kStop : run::OnIdentical::kFold;
      } else if (a == "--no-screen-noisy") {
        request.noisy.mode = run::NoisyScreen::Mode::kOff;
      } else if (a.starts_with("--screen-noisy")) {
        request.noisy.mode = run::NoisyScreen::Mode::kOn;
        if (a.size() > 15) request.noisy.minSnr = *run::parseDouble(a.substr(15));
      } else {
        std::fprintf(stderr, "parity_front: unknown option %s\n", a.c_str());
        return 2;
      }
    }
    // The whole cube in memory, band after band, in its own sample type.
    const Samples s = samplesOf(c.type());
    const std::size_t plane = static_cast<std::size_t>(c.width()) * c.height();
    std::vector<unsigned char> block(plane * static_cast<std::size_t>(c.bandCount()) * s.bytes);
    if (c.dataset().RasterIO(GF_Read, 0, 0, c.width(), c.height(), block.data(), c.width(),
                             c.height(), s.gdal, c.bandCount(), nullptr, 0, 0, 0,
                             nullptr) != CE_None)
      throw std::runtime_error("cannot read the cube");
    run::ArrayView view;
    view.data = block.data();
    view.type = s.type;
    view.bands = c.bandCount();
    view.height = c.height();
    view.width = c.width();
    view.bandStride = static_cast<std::int64_t>(plane * s.bytes);
    view.rowStride = static_cast<std::int64_t>(c.width() * s.bytes);
    view.columnStride = static_cast<std::int64_t>(s.bytes);
    run::ArraySource source(view);
    source.withBands(c.bands(), c.unit()).withFacts(cube::CubeSource(c).facts());
    run::Outcome out = run::Select(source, request);
    out.record.program = "parity_front";
    out.record.commandLine.assign(argv, argv + argc);
    run::WriteRunFolder(out, argv[2]);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "parity_front: %s\n", e.what());
    cube::shutdownGdal();
    return 1;
  }
  cube::shutdownGdal();
  return 0;
}
