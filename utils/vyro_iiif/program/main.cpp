/*
 * Process entry point: Main does the work and supplies the exit code.
 */
#include "vyro_iiif/tile.h"

int main(int argc, char** argv) { return vyro::vyro_iiif::Main(argc, argv); }
