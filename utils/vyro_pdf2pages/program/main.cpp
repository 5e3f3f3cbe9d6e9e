/*
 * Hands the command line to Main and returns its exit code.
 */
#include "vyro_pdf2pages/pages.h"

int main(int argc, char** argv) { return vyro::vyro_pdf2pages::Main(argc, argv); }
