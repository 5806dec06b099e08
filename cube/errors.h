// The error type of corvane-cube: a message for the user, thrown where the
// problem is found and printed once by main.
#ifndef CORVANE_CUBE_ERRORS_H_
#define CORVANE_CUBE_ERRORS_H_

#include <stdexcept>
#include <string>

namespace cube {

// Bad input or a failed operation: "corvane-cube: error: ..." and exit status 1.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string &message) : std::runtime_error(message) {}
};

// A command line that cannot be run: the message, a hint at --help, status 2.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string &message) : std::runtime_error(message) {}
};

// SIGINT, SIGTERM or SIGHUP arrived; whatever was staged is removed.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

// Installs the handlers that turn those signals into a flag, and throws
// Interrupted when the flag is set. Long loops call throwIfInterrupted.
void watchSignals();
bool interrupted();
void throwIfInterrupted();

}  // namespace cube

#endif  // CORVANE_CUBE_ERRORS_H_
