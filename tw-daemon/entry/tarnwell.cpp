/*
 * Hands the command line to tarnwell::entry, whose return value becomes the exit status.
 */
#include "tw-daemon/src/main.hpp"

int main(int argc, char** argv) { return tarnwell::entry(argc, argv); }
