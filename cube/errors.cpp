#include "cube/errors.h"

#include <csignal>

namespace cube {
namespace {

volatile std::sig_atomic_t signalSeen = 0;

void onSignal(int) { signalSeen = 1; }

}  // namespace

void watchSignals() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait for Corvane returns at once so that it can be stopped.
  action.sa_flags = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

bool interrupted() { return signalSeen != 0; }

void throwIfInterrupted() {
  if (interrupted()) throw Interrupted();
}

}  // namespace cube
