/*
 * Passes the arguments to run_program and returns its exit status.
 */
#include "startup/main_flow.h"

int main(int argc, char** argv) { return voln::run_program(argc, argv); }
