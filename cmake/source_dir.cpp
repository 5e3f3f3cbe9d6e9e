/*
 * Turns the VYRO_SOURCE_DIR_PATH macro into a function that test programs link against.
 */
#include "source_dir.h"

const char* vyro_build::SourceDir() { return VYRO_SOURCE_DIR_PATH; }
