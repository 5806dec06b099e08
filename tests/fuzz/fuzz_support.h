// Shared pieces of the libFuzzer harnesses: the input as a named file, the
// loader's standard output captured, open descriptors counted, and a check
// that stops the run with a message when an invariant breaks.
#ifndef CORVANE_TESTS_FUZZ_FUZZ_SUPPORT_H_
#define CORVANE_TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane_fuzz {

// Prints what broke and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(const char *file, int line, const std::string &what);

#define FUZZ_CHECK(condition, what)                                     \
  do {                                                                  \
    if (!(condition)) ::corvane_fuzz::fail(__FILE__, __LINE__, (what)); \
  } while (false)

// The current input as a file of the given name (whose extension tells the
// loader its kind), in a private folder that goes when the process ends
// normally.
class InputFile {
 public:
  explicit InputFile(const char *fileName);
  ~InputFile();
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;
  void write(const std::uint8_t *data, std::size_t size) const;
  const char *path() const { return path_.c_str(); }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_, path_;
};

// Standard output goes to a file in memory for the whole run, so that each call
// can be checked for exactly what it printed.
void captureStdout();
void clearStdout();
std::string capturedStdout();
// Whether the captured output is `line` `times` over, then `tail`; read in
// pieces, since a hostile TIFF file makes for millions of lines.
bool capturedIs(long times, const std::string &line, const std::string &tail);
// The start of the captured output, for failure messages.
std::string capturedStart();

// A refusal's message: at most `limit` bytes and no control byte, whatever
// the input held.
void checkMessage(const std::string &message, std::size_t limit = 600);

// Entries of /proc/self/fd.
int openDescriptors();

// A kind whose header reader gives width and height and whose pixels are the
// last width x height x bytesPerPixel bytes of the file (PGM, PPM, RPM).
struct TailKind {
  int (*readInfo)(const char *, int *, int *);
  int type, isColour, isReal, bytesPerPixel;
  const char *infoName, *pixelName;
};

// Loads `data` through iReadIm as a file of kind `k` and checks the outcome
// against the file itself: the loader's message on failure, the header's size
// and the file's last bytes on success, then release, no slot left in use and
// no file left open.
void checkTailLoad(const std::uint8_t *data, std::size_t size, const InputFile &input,
                   const TailKind &k);

// EPGM and EPPM: the header reader gives a data offset, from which the pixels
// are read.
struct OffsetKind {
  int type, isColour, bytesPerPixel;
  const char *imageLine;  // "GREY" or "COLOUR"
};

// Loads `data` as an EPGM or EPPM file and checks the outcome against the
// header as the file format reads it.
void checkOffsetLoad(const std::uint8_t *data, std::size_t size, const InputFile &input,
                     const OffsetKind &k);

// Loads `data` as a TIFF file and checks the outcome against the directory
// chain as the file format reads it; a file that lacks a field must end the
// program, which is checked in a child process.
void checkTiffLoad(const std::uint8_t *data, std::size_t size, const InputFile &input);

// Runs `body(path)` in a child process, its output captured, and tells
// whether it ended through exit() rather than by returning. The children are
// forked by a server that LLVMFuzzerInitialize forks while the process is
// still small, since forking a grown fuzzer for every input would dominate
// the run. The child sees the files as they are now, but the memory of the
// process as it was when the server started.
void startChildServer();
bool runInChild(void (*body)(const char *), const char *path);

}  // namespace corvane_fuzz

#endif  // CORVANE_TESTS_FUZZ_FUZZ_SUPPORT_H_
