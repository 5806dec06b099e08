// GDAL set up once for the whole program: drivers registered, and its
// messages kept off standard output. Failures are kept for our own error
// messages; warnings go to standard error.
#ifndef CORVANE_CUBE_GDAL_ENV_H_
#define CORVANE_CUBE_GDAL_ENV_H_

#include <string>

namespace cube {

void initGdal();

// Releases what GDAL holds, once every dataset is closed; from main, not from
// an exit handler, which runs after GDAL's thread-local state is gone.
void shutdownGdal();

// The last failure GDAL reported since clearGdalError, or "".
std::string lastGdalError();
void clearGdalError();

// While one lives, GDAL's warnings are dropped too (for attempts that may
// fail, such as trying which file beside an ENVI header is its data file).
class QuietGdal {
 public:
  QuietGdal();
  ~QuietGdal();
  QuietGdal(const QuietGdal &) = delete;
  QuietGdal &operator=(const QuietGdal &) = delete;
};

}  // namespace cube

#endif  // CORVANE_CUBE_GDAL_ENV_H_
