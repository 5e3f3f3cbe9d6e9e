// vyro_metadata in read mode on a 200 MB TIFF and a 1 GB MP4-like file, made
// here, against the work it does at once: `exiftool -l -j -g -fast -` and
// `sha256sum`, each run alone on the same file, alternately with ours, on
// the same cores. The figure is our wall time over the slower of the two
// (target at most 1.25). Debian's sha256sum hashes without the processor's
// SHA instructions, several times slower than OpenSSL, whose digest we
// use; so the figure is also given against the slower of exiftool and
// `openssl dgst -sha256`, which does not flatter us. Then our peak resident
// memory beyond the tool's
// output that it holds (target at most 64 MB, flat in the file size). Also
// the cost of the start-up check of exiftool in every run: our start with
// the check against the same start checking /bin/true.
//
//   taskset -c 13,14 build/bench/metadata_helper/metadata_helper_bench [rounds]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "helper_run.h"

namespace fs = std::filesystem;
using vyro::bench::HelperRun;
using vyro::bench::Percentile;
using vyro::bench::RunHelper;

namespace metadata_helper_bench {

void box(std::ofstream& out, const char* type, const std::string& body) {
  const uint32_t n = uint32_t(body.size() + 8);
  const char size[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  out.write(size, 4);
  out.write(type, 4);
  out << body;
}

// An MP4 as a camera writes one with its index first: ftyp, moov with a
// movie header, then one large mdat of incompressible bytes.
void makeMp4(const fs::path& p, uint64_t bytes) {
  std::ofstream out(p, std::ios::binary);
  box(out, "ftyp", std::string("isom\0\0\2\0isomiso2mp41", 20));
  std::string mvhd(100, '\0');
  mvhd[15] = char(0xe8), mvhd[14] = 0x03;        // timescale 1000
  mvhd[19] = char(0x60), mvhd[18] = char(0xea);  // duration 60000: one minute
  mvhd[21] = 1, mvhd[24] = 1;                    // rate, volume
  std::string moov;
  {
    const uint32_t n = uint32_t(mvhd.size() + 8);
    moov += std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + "mvhd" + mvhd;
  }
  box(out, "moov", moov);
  const uint64_t n = bytes;
  const char head[16] = {0,
                         0,
                         0,
                         1,
                         'm',
                         'd',
                         'a',
                         't',
                         char(n >> 56),
                         char(n >> 48),
                         char(n >> 40),
                         char(n >> 32),
                         char(n >> 24),
                         char(n >> 16),
                         char(n >> 8),
                         char(n)};
  out.write(head, 16);
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  for (auto& c : block) c = char(rng());
  for (uint64_t done = 16; done < bytes; done += block.size()) {
    block[0] = char(done >> 20);  // no two blocks alike
    out.write(block.data(), std::streamsize(std::min<uint64_t>(block.size(), bytes - done)));
  }
}

struct Figures {
  std::vector<double> ours, exif, sha, ossl, ratio, fairRatio;
  long peakKb = 0;
  uint64_t toolOutput = 0;
};

std::string bin() { return VYRO_METADATA_BINARY; }

Figures measure(const std::string& file, int rounds, const std::string& out) {
  Figures f;
  const std::string bin = metadata_helper_bench::bin();
  for (int i = 0; i < rounds; ++i) {
    HelperRun o, e, s, d;
    auto runOurs = [&] { o = RunHelper({.argv = {bin, file, "-"}, .stdoutPath = out}); };
    auto runExif = [&] {
      e = RunHelper({.argv = {"exiftool", "-l", "-j", "-g", "-fast", "-"},
                     .stdinPath = file,
                     .stdoutPath = out + ".exif"});
    };
    auto runSha = [&] { s = RunHelper({.argv = {"sha256sum", file}}); };
    auto runOpenssl = [&] { d = RunHelper({.argv = {"openssl", "dgst", "-sha256", file}}); };
    if (i % 2 == 0) {
      runOurs(), runExif(), runSha(), runOpenssl();
    } else {
      runOpenssl(), runSha(), runExif(), runOurs();
    }
    if (o.exit != 0 || e.exit != 0 || s.exit != 0 || d.exit != 0) {
      std::fprintf(stderr, "a run failed: ours %d exiftool %d sha256sum %d openssl %d\n", o.exit,
                   e.exit, s.exit, d.exit);
      std::exit(1);
    }
    f.ours.push_back(o.seconds), f.exif.push_back(e.seconds), f.sha.push_back(s.seconds);
    f.ossl.push_back(d.seconds);
    f.ratio.push_back(o.seconds / std::max(e.seconds, s.seconds));
    f.fairRatio.push_back(o.seconds / std::max(e.seconds, d.seconds));
    f.peakKb = std::max(f.peakKb, o.peakKb);
  }
  f.toolOutput = fs::file_size(out + ".exif");
  return f;
}

}  // namespace metadata_helper_bench

int main(int argc, char** argv) {
  using namespace metadata_helper_bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path dir =
      fs::temp_directory_path() / ("metadata-helper-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string tiff = (dir / "scan.tif").string(), mp4 = (dir / "clip.mp4").string();
  // 8165 x 8165 RGB, 8 bits, uncompressed: 200 MB.
  if (std::system(("convert -size 8165x8165 gradient:red-blue -depth 8 -compress none " + tiff +
                   " >/dev/null 2>&1")
                      .c_str()) != 0) {
    std::fprintf(stderr, "convert failed\n");
    return 1;
  }
  makeMp4(mp4, uint64_t(1) << 30);

  // The start-up check: our program's start with its check of exiftool
  // (the version query, which follows the check), against the same start
  // with a check of /bin/true; and, for reference, exiftool loading itself.
  std::vector<double> withTool, withTrue, toolAlone;
  for (int i = 0; i < 20; ++i) {
    withTool.push_back(RunHelper({.argv = {bin(), "-version"}}).seconds);
    withTrue.push_back(
        RunHelper({.argv = {bin(), "-version"}, .env = {"VYRO_CMD_EXIFTOOL=/bin/true"}}).seconds);
    toolAlone.push_back(RunHelper({.argv = {"exiftool"}}).seconds);
  }
  std::printf(
      "start-up check of exiftool: %.2f ms per run (start with the check p50 %.2f ms, with "
      "/bin/true checked %.2f ms); exiftool run without arguments p50 %.1f ms\n",
      (Percentile(withTool, 0.5) - Percentile(withTrue, 0.5)) * 1e3,
      Percentile(withTool, 0.5) * 1e3, Percentile(withTrue, 0.5) * 1e3,
      Percentile(toolAlone, 0.5) * 1e3);

  std::printf("%-12s %7s %9s %9s %9s %13s %13s %11s %12s\n", "file", "ours s", "exiftool",
              "sha256sum", "openssl", "ours/slower", "vs openssl", "peak RSS MB", "beyond out");
  for (const auto& [name, file] : {std::pair{"TIFF 200 MB", tiff}, std::pair{"MP4 1 GB", mp4}}) {
    const Figures f = measure(file, rounds, (dir / "out.json").string());
    const double peakMb = double(f.peakKb) / 1024;
    const double beyond = peakMb - double(f.toolOutput) / (1024 * 1024);
    const double ratio = Percentile(f.ratio, 0.5), fair = Percentile(f.fairRatio, 0.5);
    std::printf("%-12s %7.2f %9.2f %9.2f %9.2f %7.2fx %-5s %7.2fx %-5s %11.1f %6.1f MB %s\n", name,
                Percentile(f.ours, 0.5), Percentile(f.exif, 0.5), Percentile(f.sha, 0.5),
                Percentile(f.ossl, 0.5), ratio, ratio <= 1.25 ? "met" : "MISS", fair,
                fair <= 1.25 ? "met" : "MISS", peakMb, beyond, beyond <= 64 ? "met" : "MISS");
  }
  std::printf(
      "(medians of %d alternating rounds; target: ours/slower <= 1.25, memory beyond the "
      "tool's output <= 64 MB)\n",
      rounds);
  fs::remove_all(dir);
  return 0;
}
