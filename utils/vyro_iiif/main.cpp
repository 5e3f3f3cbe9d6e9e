/*
 * Checks the command line, has TileConfig turn it into convert arguments, then runs ImageMagick as
 * a child and waits for it. Parameters are parsed in full before the child starts, so a bad
 * request produces no image data. The child writes the image straight to this process's standard
 * output, while errors and the logged command stay out of it.
 */
#include <filesystem>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "utils/log.h"
#include "utils/process.h"
#include "utils/prog.h"
#include "vyro_iiif/tile.h"

namespace vyro::vyro_iiif {

int Main(int argc, char** argv) {
  utils::RequireProgs({"magick"});
  if (argc == 2 && std::string_view(argv[1]) == "-version") {
    utils::Stdout("Version v6.0\n");
    return 0;
  }
  // The program name and eight parameters make nine.
  if (argc != 9) {
    utils::Fatal(
        "Usage: iiif [filepath] [baseHeight] [baseWidth] [region] [size] [rotation] [quality] "
        "[format]");
  }
  int64_t height = 0, width = 0;
  try {
    height = Atoi(argv[2]);
  } catch (const base::Error& e) {
    utils::Fatal("Could not parse height to int: " + e.Message());
  }
  try {
    width = Atoi(argv[3]);
  } catch (const base::Error& e) {
    utils::Fatal("Could not parse width to int: " + e.Message());
  }
  TileConfig tile;
  try {
    tile = TileConfig::FromParameters(height, width, argv[4], argv[5], argv[6], argv[7], argv[8]);
  } catch (const base::Error& e) {
    utils::Fatal("Could not parse parameters: " + e.Message());
  }
  // An absolute path: no name such as "msl:x" or "@x" can then choose a
  // coder or a list of files.
  std::error_code ec;
  // Only the name is completed from the working directory; the file need not exist.
  std::string path = std::filesystem::absolute(argv[1], ec).string();
  if (ec) utils::Fatal("Could not parse parameters: " + ec.message());
  std::vector<std::string> args = {"convert"};
  for (auto& a : tile.IMConvertArgs(path)) args.push_back(std::move(a));
  const std::string prog = utils::ProgName("magick");
  utils::LogLine("Run command:  [" + utils::CommandLine(prog, args) + "]");
  utils::ChildSpec spec{.Prog = prog, .Args = args};
  // ImageMagick looks for its user configuration under XDG_CONFIG_HOME, so this selects the
  // settings kept beside the executable.
  spec.Env = {"XDG_CONFIG_HOME=" + utils::ExecutableDir() + "/imagemagick/iiif"};
  spec.Out.Mode = utils::StreamMode::kInherit;
  spec.Err.Mode = utils::StreamMode::kInherit;
  utils::Child im;
  try {
    im.Start(spec);
  } catch (const base::Error& e) {
    utils::Fatal("Could not run command: " + e.Message());
  }
  const utils::ExitState st = im.Wait();
  // A child that started but failed is reported here; one that could not start is caught above.
  if (!st.Success()) utils::Fatal("Could not run command: " + st.Error);
  return 0;
}

}  // namespace vyro::vyro_iiif
