// The record the command table writes while startup files and the command
// line are read; only startup and the configuration layer touch it.
#pragma once

#include "config/options.h"

namespace voln {

extern options settings;

// Gives every field its default and reads "no_proxy" from the environment.
void reset_settings();

// Releases everything the record owns.
void release_settings();

}  // namespace voln
