// What the two halves of the compiled module share: the measures of every
// pair of a set of bands, as corvane.distributed gathers them.
#ifndef CORVANE_PYTHON_SRC_MEASURED_H_
#define CORVANE_PYTHON_SRC_MEASURED_H_

#include <pybind11/numpy.h>

#include <cstdint>

#include "core/corvane.h"

using Bytes =
    pybind11::array_t<std::uint8_t, pybind11::array::c_style | pybind11::array::forcecast>;
using Floats = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

// The measures of `pairs` (bands x bands, the upper triangle read), with
// method 1's entropies, the alike flags of the pairs and the constant flags
// of the bands; ValueError when they do not fit together.
corvane::MeasuredBands MeasuredOf(int method, const Floats &pairs, const Floats &entropies,
                                  const Bytes &alike, const Bytes &constant);

#endif  // CORVANE_PYTHON_SRC_MEASURED_H_
