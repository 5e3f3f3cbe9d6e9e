// vyro: the server and command-line tool.
#include "cmd/cmd.h"

int main(int argc, char** argv) { return vyro::cmd::Main(argc, argv); }
