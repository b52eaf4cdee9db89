/*
 * Passes the arguments on; tail_main's result becomes the exit code.
 */
#include "tail.h"

int main(int argc, char** argv) { return tail_main(argc, argv); }
