// Threads that take the work of one run together, while the thread that
// started them draws the status line and carries out log moves.
#pragma once

#include <cstddef>
#include <functional>

#include "config/options.h"
#include "retr/context.h"

namespace voln {

// How many transfers one server gets at once out of `workers`.
std::size_t per_server_cap(const options& opt, std::size_t workers);

// Runs `work` on `workers` threads and returns once each has returned; the
// status line is drawn meanwhile, and the local-name registry is active.
// One worker runs `work` on the calling thread, with none of that
// (run.board stays null: its items need no log block either).
void run_workers(run_state& run, std::size_t workers, std::size_t per_server, const std::function<void()>& work);

}  // namespace voln
