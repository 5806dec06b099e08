/*
 * Feeds inputs to the image loader as files on disk and aborts when the outcome disagrees with
 * what the bytes call for. LLVMFuzzerInitialize prepares the image table, sends stdout to a file
 * in memory and forks the child server, in that order. The load checks then write the input, work
 * out what should happen, clear the capture, load the file and compare the printed text, the
 * pixels, the open descriptors and the slots in use. A TIFF input that should end the program is
 * loaded in a forked child instead, whose output lands in the same capture.
 */
#include "tests/fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "imagelib/mirelda.h"
#include "tests/fuzz/oracles.h"

namespace corvane_fuzz {

// Writes to stderr because stdout may already point at the capture. abort() runs no destructors,
// so the InputFile folder with the failing input stays on disk.
void fail(const char *file, int line, const std::string &what) {
  std::fprintf(stderr, "\n%s:%d: check failed: %s\n", file, line, what.c_str());
  std::abort();
}

InputFile::InputFile(const char *fileName) {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name from here on.
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
  // Absolute, since a harness may change its working folder.
  dir_ = std::filesystem::absolute(pattern).string();
  path_ = dir_ + "/" + fileName;
}

InputFile::~InputFile() {
  // The error_code form reports a failed removal without throwing; an exception leaving a
  // destructor would end the program.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void InputFile::write(const std::uint8_t *data, std::size_t size) const {
  // "wb" empties the file first, so a short input leaves no bytes of a longer one before it.
  std::FILE *f = std::fopen(path_.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "cannot create " + path_);
  // An empty input skips fwrite, so `data` may be null when `size` is 0.
  FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size, "cannot write " + path_);
  // fclose writes out what is still buffered, so a late write error only shows here.
  FUZZ_CHECK(std::fclose(f) == 0, "cannot close " + path_);
}

namespace {
int captureFd = -1;
}

void captureStdout() {
  if (captureFd >= 0) return;
  // In memory: a hostile TIFF file makes the loader print millions of lines.
  captureFd = ::memfd_create("corvane-fuzz-stdout", 0);
  FUZZ_CHECK(captureFd >= 0, "memfd_create failed");
  // Text buffered so far must go to the old stdout; flushed after dup2 it would land in the
  // capture.
  std::fflush(stdout);
  FUZZ_CHECK(::dup2(captureFd, STDOUT_FILENO) >= 0, "dup2 failed");
}

void clearStdout() {
  // Flushed before the cut, or text still in the buffer would turn up later in the emptied file.
  std::fflush(stdout);
  FUZZ_CHECK(::ftruncate(STDOUT_FILENO, 0) == 0, "ftruncate failed");
  // ftruncate does not move the file position. Without the seek, a print after 100 captured bytes
  // would start at byte 100, behind 100 zero bytes.
  FUZZ_CHECK(::lseek(STDOUT_FILENO, 0, SEEK_SET) == 0, "lseek failed");
}

std::string capturedStdout() {
  std::fflush(stdout);
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread takes its own position and leaves the shared one alone, so later output still goes to
    // the end.
    const ssize_t n = ::pread(STDOUT_FILENO, buf, sizeof buf, at);
    FUZZ_CHECK(n >= 0, "pread failed");
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

// Compares the total length first, then the repeated lines in blocks of up to 4096, then the tail.
// For 10000 lines of 29 bytes the blocks hold 4096, 4096 and 1808 lines, and the tail is read at
// byte 290000.
bool capturedIs(long times, const std::string &line, const std::string &tail) {
  std::fflush(stdout);
  const off_t length = ::lseek(STDOUT_FILENO, 0, SEEK_END);
  FUZZ_CHECK(length >= 0, "lseek failed");
  // The product is taken in floating point, so a huge `times` cannot wrap round to a length that
  // happens to match.
  if (static_cast<long double>(length) !=
      static_cast<long double>(times) * line.size() + tail.size())
    return false;
  constexpr long kBlockLines = 4096;
  std::string block;
  for (long i = 0; i < kBlockLines && i < times; ++i) block += line;
  std::string buf(block.size(), '\0');
  off_t at = 0;
  for (long left = times; left > 0;) {
    const long lines = left < kBlockLines ? left : kBlockLines;
    const std::size_t bytes = lines * line.size();
    // The length has already matched, so a short read here is an I/O failure and not a difference
    // in the text.
    FUZZ_CHECK(::pread(STDOUT_FILENO, buf.data(), bytes, at) == static_cast<ssize_t>(bytes),
               "pread failed");
    if (std::memcmp(buf.data(), block.data(), bytes) != 0) return false;
    at += bytes;
    left -= lines;
  }
  std::string end(tail.size(), '\0');
  FUZZ_CHECK(::pread(STDOUT_FILENO, end.data(), end.size(), at) == static_cast<ssize_t>(end.size()),
             "pread failed");
  return end == tail;
}

std::string capturedStart() {
  std::fflush(stdout);
  std::string start(2000, '\0');
  const ssize_t n = ::pread(STDOUT_FILENO, start.data(), start.size(), 0);
  FUZZ_CHECK(n >= 0, "pread failed");
  // Cuts the string to the bytes read, which may be fewer than 2000 or none.
  start.resize(static_cast<std::size_t>(n));
  return start;
}

void checkMessage(const std::string &message, std::size_t limit) {
  FUZZ_CHECK(!message.empty(), "a refusal without a message");
  FUZZ_CHECK(message.size() <= limit, "a message of " + std::to_string(message.size()) +
                                          " bytes: " + message.substr(0, 200));
  for (const char c : message) {
    // As a signed char, a byte from 0x80 up would be negative and count as a control byte;
    // unsigned, it passes.
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u != 0x7f, "a control byte in the message: " + message.substr(0, 200));
  }
}

int openDescriptors() {
  DIR *d = ::opendir("/proc/self/fd");
  FUZZ_CHECK(d != nullptr, "cannot list /proc/self/fd");
  // The count takes in "." and ".." and the descriptor opendir itself holds. They are there on
  // every call, so only the difference between two counts means anything.
  int n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

}  // namespace corvane_fuzz

namespace corvane_fuzz {

namespace {

// width x height x bytesPerPixel for positive sizes, INT64_MAX when it does not fit.
std::int64_t imageBytes(int width, int height, int bytesPerPixel) {
  // Widened before multiplying: the product of two ints fits in 64 bits but not always in an int.
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  // Dividing the limit tests for overflow without causing it.
  if (pixels > INT64_MAX / bytesPerPixel) return INT64_MAX;
  return pixels * bytesPerPixel;
}

// The loaded image has the expected size and type and holds `pixels`, row
// after row; it is then released.
void checkImage(int im, int width, int height, int type, int isColour, int isReal,
                int bytesPerPixel, const std::uint8_t *pixels) {
  // Only the upper bound is tested, since callers come here after ruling out a negative index.
  FUZZ_CHECK(im < MAX_IMAGES, "image index outside the table");
  const iImRecord &r = iImTable[im];
  FUZZ_CHECK(r.isFree == 0 && r.parent == -1 && r.subImages == 0, "bad slot state");
  FUZZ_CHECK(r.width == width && r.height == height, "image size differs from the header");
  FUZZ_CHECK(r.type == type && r.isColour == isColour && r.isReal == isReal &&
                 r.bytesPerPixel == bytesPerPixel,
             "wrong image type");
  const std::size_t rowBytes = static_cast<std::size_t>(width) * bytesPerPixel;
  for (int y = 0; y < height; ++y)
    FUZZ_CHECK(std::memcmp(r.rows[y], pixels + y * rowBytes, rowBytes) == 0,
               "row " + std::to_string(y) + " differs from the file");
  // Releasing the slot here is what lets the caller's closing iCountIm() check find 0.
  FUZZ_CHECK(iFreeIm(im) == 1, "the loaded image cannot be released");
}

}  // namespace

void checkTailLoad(const std::uint8_t *data, std::size_t size, const InputFile &input,
                   const TailKind &k) {
  input.write(data, size);
  const char *path = input.path();
  FUZZ_CHECK(iCountIm() == 0, "a slot is in use before the load");
  const int descriptors = openDescriptors();

  // Starting at -1 means that a reader which returns 1 without setting both sizes still counts as
  // having refused the header.
  int width = -1, height = -1;
  const int info = k.readInfo(path, &width, &height);
  FUZZ_CHECK(openDescriptors() == descriptors, "the header reader left a file open");
  const bool sized = info == 1 && width >= 1 && height >= 1;
  const std::int64_t pixelBytes = sized ? imageBytes(width, height, k.bytesPerPixel) : -1;

  // Cleared after the header reader has run, so `out` holds only what iReadIm printed.
  clearStdout();
  const int im = iReadIm(path);
  const std::string out = capturedStdout();
  FUZZ_CHECK(openDescriptors() == descriptors, "the loader left a file open");

  if (im < 0) {
    // The file does not change during the load, so a readable header that
    // the loader still refuses must announce more pixels than the file holds.
    const char *reader = sized ? k.pixelName : k.infoName;
    const std::string expected =
        std::string("Can't open image ") + path + "   (call '" + reader + "')\n";
    FUZZ_CHECK(out == expected, "loader printed \"" + out + "\", expected \"" + expected + "\"");
    FUZZ_CHECK(!sized || pixelBytes > static_cast<std::int64_t>(size),
               "a file that holds its pixels was refused");
  } else {
    FUZZ_CHECK(sized, "an image was loaded from a header its reader refuses");
    FUZZ_CHECK(out.empty(), "a successful load printed \"" + out + "\"");
    // Also keeps the pixel start below from falling before the data: 4 x 2 pixels of 3 bytes take
    // 24 bytes, so in a 35-byte file they start at byte 11.
    FUZZ_CHECK(pixelBytes <= static_cast<std::int64_t>(size), "image larger than its file");
    // Pixels are the last bytes of the file.
    checkImage(im, width, height, k.type, k.isColour, k.isReal, k.bytesPerPixel,
               data + (size - pixelBytes));
  }
  FUZZ_CHECK(iCountIm() == 0, "the load left a slot in use");
}

}  // namespace corvane_fuzz

namespace corvane_fuzz {

namespace {

// Exit statuses of runInChild's children.
constexpr int kChildReturned = 70;
constexpr int kChildCalledExit = 71;

// The result is dropped: what counts is whether iReadIm comes back at all, and a loaded image goes
// with the child.
void loadInChild(const char *path) { iReadIm(path); }

// What the fuzzer asks of the child server. The server is a fork of the
// fuzzer, so a function's address means the same in both.
struct ChildRequest {
  void (*body)(const char *);
  // Held by value, because a pointer to a string made after the server was forked would mean
  // nothing there.
  char path[4096];
};

int requestsToServer = -1, resultsFromServer = -1;

// A pipe may hand over a request in pieces, so this reads until all of it is there. False means
// end of file or an error.
bool readFully(int fd, void *buf, std::size_t bytes) {
  auto *at = static_cast<char *>(buf);
  while (bytes > 0) {
    const ssize_t n = ::read(fd, at, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

// Each request runs one child; its wait status goes back on `results`. The
// server ends when the fuzzer closes `requests`.
[[noreturn]] void serveChildren(int requests, int results) {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  ChildRequest r;
  while (readFully(requests, &r, sizeof r)) {
    const pid_t pid = ::fork();
    if (pid < 0) ::_exit(1);
    if (pid == 0) {
      // A walk that never ends must not outlive the fuzzer.
      ::alarm(30);
      // Runs before any handler registered earlier (libFuzzer's among them).
      std::atexit([] {
        // Handlers run last registered first, and _exit skips the rest along with stdio's own
        // flush, so the output is flushed by hand. The status given to exit() is replaced, so
        // exit(0) and exit(1) both arrive as 71.
        std::fflush(stdout);
        ::_exit(kChildCalledExit);
      });
      r.body(r.path);
      std::fflush(stdout);
      ::_exit(kChildReturned);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The raw wait status is sent, so that runInChild can tell a signal from an exit.
    if (::write(results, &status, sizeof status) != sizeof status) ::_exit(1);
  }
  ::_exit(0);
}

}  // namespace

void startChildServer() {
  if (requestsToServer >= 0) return;
  int toServer[2], fromServer[2];
  FUZZ_CHECK(::pipe(toServer) == 0 && ::pipe(fromServer) == 0, "pipe failed");
  // Text left in the buffers would be copied by the fork and could be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  FUZZ_CHECK(pid >= 0, "fork failed");
  // The server drops the fuzzer's pipe ends. If it kept the write end of `toServer`, its read
  // would never see end of file and it would not stop.
  if (pid == 0) {
    ::close(toServer[1]);
    ::close(fromServer[0]);
    serveChildren(toServer[0], fromServer[1]);
  }
  ::close(toServer[0]);
  ::close(fromServer[1]);
  requestsToServer = toServer[1];
  resultsFromServer = fromServer[0];
}

bool runInChild(void (*body)(const char *), const char *path) {
  FUZZ_CHECK(requestsToServer >= 0, "the child server was not started");
  ChildRequest r{body, {}};
  // Strictly less, to leave room for the terminating zero.
  FUZZ_CHECK(std::strlen(path) < sizeof r.path, "path too long");
  std::strcpy(r.path, path);
  // Child and fuzzer share one open file and its position, so clearing here makes the child write
  // from byte 0.
  clearStdout();
  std::fflush(stderr);
  FUZZ_CHECK(::write(requestsToServer, &r, sizeof r) == sizeof r, "the child server is gone");
  int status = 0;
  FUZZ_CHECK(readFully(resultsFromServer, &status, sizeof status), "the child server is gone");
  // A child that overruns its alarm dies of SIGALRM and is reported here.
  FUZZ_CHECK(WIFEXITED(status), "the child was killed by signal " +
                                    std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0));
  const int code = WEXITSTATUS(status);
  FUZZ_CHECK(code == kChildReturned || code == kChildCalledExit,
             "the child failed with status " + std::to_string(code));
  return code == kChildCalledExit;
}

void checkOffsetLoad(const std::uint8_t *data, std::size_t size, const InputFile &input,
                     const OffsetKind &k) {
  input.write(data, size);
  const char *path = input.path();
  FUZZ_CHECK(iCountIm() == 0, "a slot is in use before the load");
  const int descriptors = openDescriptors();
  const NppmHeader h = nppmHeader(data, size);
  const bool sized = h.result == 1 && h.width >= 1 && h.height >= 1;
  // How far the pixels reach, or INT64_MAX when that is beyond any file.
  const std::int64_t pixels = sized ? imageBytes(h.width, h.height, k.bytesPerPixel) : -1;
  // Caps the sum instead of overflowing: offset 15 and 200 pixel bytes give 215, while an
  // INT64_MAX from imageBytes stays INT64_MAX. Only used when `sized` holds.
  const std::int64_t end = pixels > INT64_MAX - h.offset ? INT64_MAX : h.offset + pixels;

  clearStdout();
  const int im = iReadIm(path);
  const std::string out = capturedStdout();
  FUZZ_CHECK(openDescriptors() == descriptors, "the loader left a file open");
  if (im < 0) {
    // The message names the step that refused: the header reader for a bad header, the pixel
    // reader when the header is good but the file is too short.
    const char *reader = sized ? "iReadNppmIm" : "iReadNppmInfo";
    const std::string expected =
        std::string("Can't open image ") + path + "   (call '" + reader + "')\n";
    FUZZ_CHECK(out == expected, "loader printed \"" + out + "\", expected \"" + expected + "\"");
    FUZZ_CHECK(!sized || end > static_cast<std::int64_t>(size),
               "a file that holds its pixels was refused");
  } else {
    FUZZ_CHECK(sized, "an image was loaded from a header that must be refused");
    FUZZ_CHECK(end <= static_cast<std::int64_t>(size), "an image larger than its file was loaded");
    const std::string expected =
        std::string(k.imageLine) + " IMAGE: (image) x:" + std::to_string(h.width) +
        " y:" + std::to_string(h.height) + "\tOFFS:" + std::to_string(h.offset) + "\n";
    FUZZ_CHECK(out == expected, "loader printed \"" + out + "\", expected \"" + expected + "\"");
    checkImage(im, h.width, h.height, k.type, k.isColour, 0, k.bytesPerPixel, data + h.offset);
  }
  FUZZ_CHECK(iCountIm() == 0, "the load left a slot in use");
}

void checkTiffLoad(const std::uint8_t *data, std::size_t size, const InputFile &input) {
  input.write(data, size);
  const char *path = input.path();
  FUZZ_CHECK(iCountIm() == 0, "a slot is in use before the load");
  const int descriptors = openDescriptors();
  const TiffFields t = tiffFields(data, size);
  const std::string shortRead = "Error de lectura - ReadHEX()\n";

  // Decided from the bytes before any load, because calling iReadIm here would end the fuzzer too.
  if (!t.complete()) {
    FUZZ_CHECK(runInChild(loadInChild, path),
               "a TIFF file without a required field did not end the program");
    FUZZ_CHECK(capturedIs(t.shortReads, shortRead,
                          std::string("\nTIFF Image problem in ExtractTIFFImagedata.\n"
                                      "Can't Extract ") +
                              path + "\n\n"),
               "the child printed \"" + capturedStart() + "\"");
    return;
  }
  // The size tests come first because imageBytes expects positive sizes. For 2 x 3 pixels at
  // offset 140 the 36 bytes need a file of at least 176; an offset past the end makes the right
  // side negative, so nothing fits.
  const bool fits =
      t.width >= 1 && t.height >= 1 && t.stripOffset >= 0 &&
      imageBytes(t.width, t.height, 6) <= static_cast<std::int64_t>(size) - t.stripOffset;
  clearStdout();
  const int im = iReadIm(path);
  FUZZ_CHECK(openDescriptors() == descriptors, "the loader left a file open");
  if (im < 0) {
    FUZZ_CHECK(!fits, "a TIFF file that holds its pixels was refused");
    FUZZ_CHECK(capturedIs(t.shortReads, shortRead,
                          std::string("Can't open image ") + path + " (call 'iReadNppmIm')\n"),
               "loader printed \"" + capturedStart() + "\"");
  } else {
    FUZZ_CHECK(fits, "an image larger than its TIFF file was loaded");
    FUZZ_CHECK(capturedIs(t.shortReads, shortRead, ""),
               "loader printed \"" + capturedStart() + "\"");
    checkImage(im, t.width, t.height, IM_EPPM, 1, 0, 6, data + t.stripOffset);
  }
  FUZZ_CHECK(iCountIm() == 0, "the load left a slot in use");
}

}  // namespace corvane_fuzz

// Every harness starts with an empty table, its standard output captured and
// its child server running.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Done before the fork, so each child starts from this empty table however many loads the fuzzer
  // has made since.
  iInitImTable();
  corvane_fuzz::captureStdout();
  // Forked now, while the process is small: forking costs in proportion to it.
  corvane_fuzz::startChildServer();
  return 0;
}
