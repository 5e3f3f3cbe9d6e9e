// One page of a 500-page page archive on the test s3rver: the archive as
// the page helper lays it out (info.json and a folder per page with the
// heights 200, 400 and 800 as JPEG-sized members of incompressible bytes,
// about 85 MB), opened with LoadZipFS and one member copied out, as each
// delivery of a page does, against one ranged GET of as many bytes through
// the same location (the member's own bytes). Prints the range requests of opening and of the
// member after it (target: at most 3), and the p50 ratio (target: at most
// 4 times the ranged GET, "of bare" at least 0.25) of a member of an
// archive opened before (the server keeps the end of an archive it
// opened: a viewer asks for page after page of one document) and, beside
// it, of the first opening of the archive with its member. Needs the test
// servers (scripts/test-servers start DIR, then the variables of DIR/env).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "api/baseconfig/file.h"
#include "api/file/contents/contents.h"
#include "archive/zip.h"
#include "core/global/context.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "paired.h"
#include "storage/location.h"

namespace zipmember_bench {

namespace fs = std::filesystem;
using vyro::baseconfig::File;

constexpr int kPages = 500;
constexpr int kHeights[] = {200, 400, 800};
constexpr int kSizes[] = {12 * 1024, 40 * 1024, 120 * 1024};
constexpr const char* kMember = "/250/800.jpg";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string MakeArchive() {
  const fs::path dir = fs::temp_directory_path() / ("vyro-zipmember-" + crypto::RandStr(8));
  std::mt19937 rng(7);
  std::string info = R"({"Source":"doc.pdf","Pages":[)";
  for (int p = 0; p < kPages; ++p) {
    fs::create_directories(dir / std::to_string(p));
    info += std::string(p ? "," : "") + R"({"Page":)" + std::to_string(p) + R"(,"Versions":[)";
    for (int h = 0; h < 3; ++h) {
      std::string bytes(static_cast<size_t>(kSizes[h]), '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      const std::string name = std::to_string(kHeights[h]) + ".jpg";
      std::ofstream(dir / std::to_string(p) / name, std::ios::binary) << bytes;
      info += std::string(h ? "," : "") + R"({"Version":")" + std::to_string(kHeights[h]) +
              R"(","Path":")" + std::to_string(p) + "/" + name + R"("})";
    }
    info += "]}";
  }
  info += "]}";
  std::ofstream(dir / "info.json") << info;
  std::ostringstream zip;
  archive::PackZipFile(dir.string(), "", zip);
  fs::remove_all(dir);
  return zip.str();
}

// Where the stored bytes of the member name begin: after its local header
// (the first record that carries the name), its name and its extra field.
int64_t MemberOffset(const std::string& zip, const std::string& name) {
  const size_t at = zip.find(name);
  if (at == std::string::npos || at < 30) return 0;
  const auto u16 = [&zip](size_t i) {
    return static_cast<int64_t>(static_cast<uint8_t>(zip[i]) |
                                (static_cast<uint8_t>(zip[i + 1]) << 8));
  };
  const size_t header = at - 30;
  return static_cast<int64_t>(header) + 30 + u16(header + 26) + u16(header + 28);
}

}  // namespace zipmember_bench

int main(int argc, char** argv) {
  using namespace zipmember_bench;
  benchmark::Initialize(&argc, argv);
  if (Env("VYRO_TEST_S3_ENDPOINT").empty()) {
    std::fprintf(stderr,
                 "zipmember: VYRO_TEST_S3_ENDPOINT is not set (scripts/test-servers start)\n");
    return 1;
  }
  vyro::global::Context ctx;
  auto loc = std::make_shared<vyro::storage::Location>();
  loc->ID = 1;
  loc->Kind = "s3";
  loc->Name = "bench";
  loc->AllowPurge = true;
  loc->Prefix = "zipmember-bench/" + crypto::RandStr(8) + "/";
  loc->Config.S3 = vyro::storage::S3Config{.Bucket = Env("VYRO_TEST_S3_BUCKET"),
                                           .Endpoint = Env("VYRO_TEST_S3_ENDPOINT"),
                                           .AccessKey = Env("VYRO_TEST_S3_ACCESS_KEY"),
                                           .SecretKey = Env("VYRO_TEST_S3_SECRET_KEY"),
                                           .SecretKeyEncrypted = "",
                                           .Region = Env("VYRO_TEST_S3_REGION"),
                                           .SSL = false};
  vyro::storage::ConnectLocation(ctx, *loc);
  vyro::storage::StorageLocations().Replace({loc});
  std::string archiveHash;
  int64_t memberAt = 0;
  {
    const std::string zip = MakeArchive();
    archiveHash = crypto::Sha256Hex(zip);
    memberAt = MemberOffset(zip, std::string(kMember).substr(1));
    std::istringstream in(zip);
    loc->Put(ctx, "doc.pages.zip", in, nullptr);
    std::printf("zipmember: archive of %d pages, %zu bytes\n", kPages, zip.size());
  }
  static File file;
  file.Id = 1;
  file.LocationID = 1;
  file.LocationKey = "doc.pages.zip";
  file.Filename = "doc.pages.zip";
  file.Extension = "pages.zip";
  file.Hash = archiveHash;

  int ranges = 0;
  auto fsys = vyro::file::contents::LoadZipFS(ctx, file, [&](int64_t, int64_t) { ++ranges; });
  const int opening = ranges;
  ranges = 0;
  size_t member = 0;
  vyro::file::contents::CopyFromZipFS(ctx, *fsys, kMember, 0, -1,
                                      [&](std::string_view d) { member += d.size(); });
  std::printf("zipmember: opening %d range requests, member %s (%zu bytes) %d more (target <= 3)\n",
              opening, kMember, member, ranges);
  ranges = 0;
  vyro::file::contents::LoadZipFS(ctx, file, [&](int64_t, int64_t) { ++ranges; });
  std::printf("zipmember: opening it again %d range requests\n", ranges);

  vyro::bench::Paired paired;
  const auto ours = [&ctx] {
    size_t n = 0;
    vyro::file::contents::CopyFromZip(ctx, file, kMember, 0, -1,
                                      [&](std::string_view d) { n += d.size(); });
    benchmark::DoNotOptimize(n);
  };
  const auto bare = [&ctx, loc, member, memberAt] {
    auto r = loc->NewRangeReader(ctx, "doc.pages.zip", memberAt, static_cast<int64_t>(member));
    std::string buf(64 * 1024, '\0');
    size_t n = 0;
    while (r->read(buf.data(), static_cast<std::streamsize>(buf.size())) || r->gcount() > 0) {
      n += static_cast<size_t>(r->gcount());
    }
    benchmark::DoNotOptimize(n);
  };
  paired.Add("zipmember/copy one page member", 1, "member", 0.25, ours, bare);
  paired.Add("zipmember/first opening with one page member", 1, "member", 0, ours, bare,
             [] { vyro::file::contents::ForgetArchiveEnds(); });
  paired.Run();
  vyro::storage::StorageLocations().Replace({});
  vyro::storage::PurgeLocation(ctx, *loc, "");
  benchmark::Shutdown();
  return 0;
}
