// Arrays in NumPy's .npy format (version 1.0): a short header that names the
// type, the C order and the shape, then the raw little-endian values, so that
// numpy.load() reads them as they are.
#ifndef CORVANE_RUN_NPY_H_
#define CORVANE_RUN_NPY_H_

#include <cstddef>
#include <filesystem>
#include <vector>

namespace corvane::run {

// Writes rows x columns values, row-major. Throws FileError.
void writeNpy(const std::filesystem::path &path, const float *values, std::size_t rows,
              std::size_t columns);
void writeNpy(const std::filesystem::path &path, const double *values, std::size_t rows,
              std::size_t columns);

// Reads a two-dimensional float32 array as writeNpy writes it (little-endian,
// C order; versions 1 to 3 of the format), giving its shape. Throws
// FileError naming the file and what is wrong with it.
std::vector<float> readNpyFloats(const std::filesystem::path &path, std::size_t &rows,
                                 std::size_t &columns);

}  // namespace corvane::run

#endif  // CORVANE_RUN_NPY_H_
