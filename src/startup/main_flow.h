// The whole life of one run.
#pragma once

namespace voln {

int run_program(int argc, char** argv);

}  // namespace voln
