#include "cmd/cmd.h"

#include <iostream>

#include <CLI/CLI.hpp>

namespace vyro::cmd {

int Main(int argc, char** argv) {
  CLI::App app{"vyro: object and asset repository server"};
  app.set_version_flag("--version", "vyro 0.1.0");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  std::cout << app.help();
  return 0;
}

}  // namespace vyro::cmd
