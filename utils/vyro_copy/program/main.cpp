/*
 * Process entry point: Main does the work and supplies the exit code.
 */
#include "vyro_copy/copy.h"

int main(int argc, char** argv) { return vyro::vyro_copy::Main(argc, argv); }
