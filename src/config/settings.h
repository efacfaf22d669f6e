// The record the command table writes while startup files and the command
// line are read; only startup and the configuration layer touch it.
#pragma once

#include <optional>

#include "config/options.h"
#include "log/log.h"

namespace voln {

extern options settings;

// Gives every field its default and reads "no_proxy" from the environment.
void reset_settings();

// The run's verbosity from what the verbose and quiet commands left in `o`,
// whatever their order: quiet wins over a verbose that was never asked for or
// turned off; nullopt when both verbose and quiet were asked for.
std::optional<verbosity> settled_verbosity(const options& o);

// Releases everything the record owns.
void release_settings();

}  // namespace voln
