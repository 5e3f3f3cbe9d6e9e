/*
 * Program entry point that hands its arguments to Main and returns the status.
 */
#include "vyro_metadata/helper.h"

int main(int argc, char** argv) { return vyro::vyro_metadata::Main(argc, argv); }
