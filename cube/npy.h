// Arrays in NumPy's .npy format (version 1.0): a short header that names the
// type, the C order and the shape, then the raw little-endian values, so that
// numpy.load() reads them as they are.
#ifndef CORVANE_CUBE_NPY_H_
#define CORVANE_CUBE_NPY_H_

#include <cstddef>
#include <filesystem>
#include <vector>

namespace cube {

// Writes rows x columns values, row-major. Throws Error.
void writeNpy(const std::filesystem::path &path, const float *values, std::size_t rows,
              std::size_t columns);
void writeNpy(const std::filesystem::path &path, const double *values, std::size_t rows,
              std::size_t columns);

}  // namespace cube

#endif  // CORVANE_CUBE_NPY_H_
