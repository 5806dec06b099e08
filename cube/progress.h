// A progress line on standard error, shown only when it is a terminal.
#ifndef CORVANE_CUBE_PROGRESS_H_
#define CORVANE_CUBE_PROGRESS_H_

#include <string>

namespace cube {

class Progress {
 public:
  Progress(std::string what, long total);
  ~Progress();  // ends the line
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void update(long done);

 private:
  std::string what_;
  long total_;
  bool shown_;
};

}  // namespace cube

#endif  // CORVANE_CUBE_PROGRESS_H_
