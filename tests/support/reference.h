// The straightforward computation of the measures and both band distance
// matrices: the rules written out plainly, one pixel and one pair at a time,
// with no tables and nothing kept between pairs. Tests compare the optimised
// kernels with it bit for bit; the benchmark times it.
#ifndef CORVANE_TESTS_SUPPORT_REFERENCE_H_
#define CORVANE_TESTS_SUPPORT_REFERENCE_H_

#include <vector>

namespace reference {

float lnFloat(float x);

// 256-bin histogram of an 8-bit grey image, by the upward bin search.
std::vector<int> histogram(int im);
// Entropy over every entry of a histogram.
float entropy(const std::vector<int> &hist);
float divergence(const std::vector<int> &P, const std::vector<int> &Q);
// 256 x 256 joint histogram of raw values, the first image choosing the row.
std::vector<int> joint(int a, int b);
// entropy(joint(a, b)).
float jointEntropy(int a, int b);

struct Fenmar {
  std::vector<float> W, entropy;
};
Fenmar fenmar(const std::vector<int> &bands);
std::vector<float> fendor(const std::vector<int> &bands);

}  // namespace reference

#endif  // CORVANE_TESTS_SUPPORT_REFERENCE_H_
