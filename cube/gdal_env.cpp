/*
 * Sets GDAL up and routes its messages: a failure is stored for the thread that met it until
 * clearGdalError, and a warning is printed unless a QuietGdal lives.
 */
#include "cube/gdal_env.h"

#include <cpl_error.h>
#include <gdal.h>

#include <cstdio>

#include "run/text.h"

namespace cube {
namespace {

// Per thread: GDAL reports a failure on the thread that met it.
thread_local std::string lastFailure;
// A count, not a flag, so nested QuietGdal objects work; all threads share it.
int quietDepth = 0;
bool started = false;

void CPL_STDCALL onGdalMessage(CPLErr level, CPLErrorNum, const char *message) {
  if (level == CE_Failure || level == CE_Fatal) {
    lastFailure = message != nullptr ? std::string(corvane::run::trim(message)) : std::string();
  } else if (level == CE_Warning && quietDepth == 0 && message != nullptr) {
    std::fprintf(stderr, "corvane-cube: GDAL warning: %s\n", message);
  }
}

}  // namespace

void initGdal() {
  if (started) return;
  started = true;
  CPLSetErrorHandler(onGdalMessage);
  GDALAllRegister();
}

void shutdownGdal() {
  if (started) GDALDestroyDriverManager();
  // Lets a later initGdal register the drivers again.
  started = false;
}

std::string lastGdalError() { return lastFailure; }

void clearGdalError() {
  lastFailure.clear();
  CPLErrorReset();
}

QuietGdal::QuietGdal() { ++quietDepth; }
QuietGdal::~QuietGdal() { --quietDepth; }

}  // namespace cube
