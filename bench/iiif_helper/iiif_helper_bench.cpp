// vyro_iiif rendering one 512 by 512 tile of a 6000 by 4000 JPEG (regions
// spread across the image) against ImageMagick's `convert` run directly with
// the same argument list, alternately, on the same cores. Both read the
// whole image for every tile; the difference is our start-up check of the
// "magick" wrapper, the wrapper itself and the parsing. Figures: p50 and p95
// of the wall time, and p50 ours over p50 convert (target at most 1.3).
//
//   taskset -c 13,14 build/bench/iiif_helper/iiif_helper_bench [tiles]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "helper_run.h"

namespace fs = std::filesystem;
using vyro::bench::Percentile;
using vyro::bench::RunHelper;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int tiles = argc > 1 ? std::atoi(argv[1]) : 40;
  const fs::path dir =
      fs::temp_directory_path() / ("iiif-helper-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string image = (dir / "photo.jpg").string();
  // A photograph's detail: noise over a gradient, at quality 90.
  if (std::system(("convert -size 6000x4000 gradient:navy-orange -attenuate 0.3 +noise Gaussian "
                   "-quality 90 " +
                   image + " >/dev/null 2>&1")
                      .c_str()) != 0) {
    std::fprintf(stderr, "convert failed\n");
    return 1;
  }
  const std::string magick = std::string(VYRO_BUILD_DIR) + "/magick";
  const std::string policy = "XDG_CONFIG_HOME=" + std::string(VYRO_BUILD_DIR) + "/imagemagick/iiif";
  std::mt19937 rng(7);
  std::vector<double> ours, direct, ratio;
  const std::string out = (dir / "tile.jpg").string();
  for (int i = 0; i < tiles; ++i) {
    const int x = int(rng() % (6000 - 512)), y = int(rng() % (4000 - 512));
    const std::string region = std::to_string(x) + "," + std::to_string(y) + ",512,512";
    auto runOurs = [&] {
      return RunHelper(
          {.argv = {VYRO_IIIF_BINARY, image, "4000", "6000", region, "512,", "0", "default", "jpg"},
           .env = {"VYRO_CMD_MAGICK=" + magick},
           .stdoutPath = out});
    };
    // The argument list vyro_iiif hands to ImageMagick, under the same policy.
    auto runDirect = [&] {
      return RunHelper({.argv = {"convert", "-auto-orient", image, "-crop",
                                 "512x512+" + std::to_string(x) + "+" + std::to_string(y),
                                 "-resize", "512x", "jpg:-"},
                        .env = {policy},
                        .stdoutPath = out});
    };
    vyro::bench::HelperRun o, d;
    if (i % 2 == 0) {
      o = runOurs(), d = runDirect();
    } else {
      d = runDirect(), o = runOurs();
    }
    if (o.exit != 0 || d.exit != 0) {
      std::fprintf(stderr, "a run failed: ours %d convert %d\n", o.exit, d.exit);
      return 1;
    }
    ours.push_back(o.seconds), direct.push_back(d.seconds), ratio.push_back(o.seconds / d.seconds);
  }
  const double p50 = Percentile(ours, 0.5), b50 = Percentile(direct, 0.5);
  std::printf("%-26s %10s %10s\n", "512x512 tile of 6000x4000", "p50 ms", "p95 ms");
  std::printf("%-26s %10.1f %10.1f\n", "vyro_iiif", p50 * 1e3, Percentile(ours, 0.95) * 1e3);
  std::printf("%-26s %10.1f %10.1f\n", "convert", b50 * 1e3, Percentile(direct, 0.95) * 1e3);
  std::printf("p50 ours/convert %.3fx (target <= 1.3: %s); median of pair ratios %.3fx; %d tiles\n",
              p50 / b50, p50 / b50 <= 1.3 ? "met" : "MISSED", Percentile(ratio, 0.5), tiles);
  fs::remove_all(dir);
  return 0;
}
