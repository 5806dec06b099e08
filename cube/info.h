// info: what GDAL and the header say of a cube, and per band what its
// samples hold; as text or as one JSON object.
#ifndef CORVANE_CUBE_INFO_H_
#define CORVANE_CUBE_INFO_H_

#include <string>

namespace cube {

// Prints the cube's description on standard output. Throws Error.
void runInfo(const std::string &cubePath, bool json);

}  // namespace cube

#endif  // CORVANE_CUBE_INFO_H_
