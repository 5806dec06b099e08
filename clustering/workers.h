// Worker threads for the matrix builders.
#ifndef CORVANE_CLUSTERING_WORKERS_H_
#define CORVANE_CLUSTERING_WORKERS_H_

#include <cstdint>
#include <functional>
#include <vector>

// The number of cores this process may run on, at least 1.
int AvailableCores();

// The workers to use for `tasks` tasks when `requested` were asked for (0 or
// less: one per available core): never more than there are tasks, at least 1.
int WorkersFor(int requested, std::int64_t tasks);

// Tasks that must all have run before the next phase's start.
struct ParallelPhase {
  std::int64_t tasks;
  std::function<void(std::int64_t task, int worker)> task;
};

// Runs the phases one after another on up to `workers` threads, the calling
// one included: task(t, worker) once for every t in 0 .. tasks - 1 of a phase,
// handed out in increasing order as threads become free, and all of a phase's
// tasks before any of the next. worker (0 .. workers - 1) names the thread, so
// that each can keep its own scratch space. The threads are started once for
// all phases. Returns when every task has run.
void ParallelPhases(int workers, const std::vector<ParallelPhase> &phases);

#endif  // CORVANE_CLUSTERING_WORKERS_H_
