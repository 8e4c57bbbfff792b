#pragma once
// A bounded pool for one batch of independent jobs: at most one worker per processor it may use,
// handed indices by one atomic counter. The calling thread works too, so every job runs even
// when the system refuses to start a thread.

#include <cstddef>
#include <functional>

namespace orvane::history {

// Runs work(i) once for every i below count and returns when all have ended. `work` must not
// throw. `workers` 0 means one per processor the process may run on.
void for_each_index(std::size_t count, const std::function<void(std::size_t)>& work, std::size_t workers = 0);

}  // namespace orvane::history
