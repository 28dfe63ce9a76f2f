/*
 * Passes the command line to worker_main and returns its result as the exit status.
 */
#include "startup/cli.h"

int main(int argc, char** argv) { return zorv::worker_main(argc, argv); }
