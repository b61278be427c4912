/*
 * Passes the command line to host::run; returning from it exits with status 0.
 */
#include "app.h"

int main(int argc, char** argv) { host::run(argc, argv); }
