// Worker threads for the matrix builders.
#ifndef CORVANE_CLUSTERING_WORKERS_H_
#define CORVANE_CLUSTERING_WORKERS_H_

#include <cstdint>
#include <functional>

// The number of cores this process may run on, at least 1.
int AvailableCores();

// The workers to use for `tasks` tasks when `requested` were asked for (0 or
// less: one per available core): never more than there are tasks, at least 1.
int WorkersFor(int requested, std::int64_t tasks);

// Runs task(t, worker) once for every t in 0 .. tasks - 1 on up to `workers`
// threads, the calling one included; worker (0 .. workers - 1) names the thread,
// so that each can keep its own scratch space. Tasks are handed out in
// increasing order as threads become free. Returns when all have run.
void ParallelFor(int workers, std::int64_t tasks,
                 const std::function<void(std::int64_t task, int worker)> &task);

#endif  // CORVANE_CLUSTERING_WORKERS_H_
