// Put and get of a 100 MiB file through storage locations: a
// local-directory put against MD5 alone over the same bytes (in memory,
// 1 MiB blocks: the digest the put must compute), once replacing the same
// key and once under a new key each run, a local get against a plain file
// copy, and an S3 location against the bare HTTP transfer (one pre-signed
// PUT or GET of the whole file, streamed through the same HTTP client) to
// the same s3rver; the file lies below the multipart threshold, so both
// puts stream it in one PUT. The S3 figures need the test servers
// (scripts/test-servers start DIR, then the variables of DIR/env). Ours and
// the baseline run alternately (medians of at least 7 of each); the
// figures print as time per MiB and as our share of the baseline's
// throughput against the target.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <boost/url/parse.hpp>

#include "core/config/sections.h"
#include "core/global/global.h"
#include "crypto/random.h"
#include "http/client/httpclient.h"
#include "s3/client.h"
#include "storage/location.h"

#include "core/global/context.h"
#include "paired.h"

namespace storage_bench {

namespace fs = std::filesystem;
using vyro::storage::Location;

constexpr int64_t kSize = 100 << 20;
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The files live under VYRO_BENCH_DIR (default: the temporary directory);
// on a disk that other processes keep busy, writing back dirty pages can
// cost more than the digest, so /dev/shm shows the put's own cost.
class Workdir {
 public:
  Workdir() : dir_(Base() / ("vyro-storage-bench-" + crypto::RandStr(8))) {
    fs::create_directories(dir_);
    std::ofstream out(Source(), std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int64_t i = 0; i < kSize / static_cast<int64_t>(block.size()); ++i) {
      for (size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>((i * 7 + j) % 251);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ~Workdir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static fs::path Base() {
    std::string dir = Env("VYRO_BENCH_DIR");
    return dir.empty() ? fs::temp_directory_path() : fs::path(dir);
  }
  fs::path Source() const { return dir_ / "source.bin"; }
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_;
};

void CopyStream(std::istream& in, const fs::path& to) {
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(256 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    out.write(buf.data(), in.gcount());
  }
}

Location Connected(Location loc) {
  auto& cfg = vyro::global::G().Config;
  cfg.Vyro.URLSigningKey = "bench";
  cfg.Section(vyro::config::kExecserverClientSection).CallbackBackendInternalURLParsed =
      vyro::config::URL::Parse("http://127.0.0.1:9/");
  vyro::global::Context ctx;
  vyro::storage::ConnectLocation(ctx, loc);
  return loc;
}

// MD5 alone over the bytes in memory, in 1 MiB blocks: the digest a local
// put must compute.
void DigestAlone(const std::string& bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
  for (size_t at = 0; at < bytes.size(); at += 1 << 20) {
    EVP_DigestUpdate(md.get(), bytes.data() + at, std::min<size_t>(1 << 20, bytes.size() - at));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  benchmark::DoNotOptimize(digest);
}

Location FileLocation(const Workdir& w) {
  Location loc;
  loc.Name = "bench";
  loc.Kind = "file";
  loc.Config.File = vyro::storage::FileConfig{(w.Dir() / "store").string()};
  return Connected(std::move(loc));
}

struct S3Setup {
  Location loc;
  std::unique_ptr<s3::Client> raw;
  std::string bucket, key;
  // The objects the runs wrote go again, so that repeated runs do not fill
  // the store's disk.
  ~S3Setup() {
    if (!raw) return;
    for (const char* suffix : {"", "/ours", "/raw"}) {
      try {
        raw->DeleteObject(bucket, key + suffix);
      } catch (const std::exception&) {
      }
    }
  }
};

std::unique_ptr<S3Setup> SetupS3() {
  if (Env("VYRO_TEST_S3_ENDPOINT").empty()) return nullptr;
  auto s = std::make_unique<S3Setup>();
  s->bucket = Env("VYRO_TEST_S3_BUCKET");
  s->key = "bench-" + crypto::RandStr(8);
  s->loc.Name = "bench";
  s->loc.Kind = "s3";
  s->loc.Config.S3 = vyro::storage::S3Config{.Bucket = s->bucket,
                                             .Endpoint = Env("VYRO_TEST_S3_ENDPOINT"),
                                             .AccessKey = Env("VYRO_TEST_S3_ACCESS_KEY"),
                                             .SecretKey = Env("VYRO_TEST_S3_SECRET_KEY"),
                                             .SecretKeyEncrypted = "",
                                             .Region = Env("VYRO_TEST_S3_REGION"),
                                             .SSL = false};
  s->loc = Connected(std::move(s->loc));
  s3::ClientOptions o;
  o.endpoint = Env("VYRO_TEST_S3_ENDPOINT");
  o.region = Env("VYRO_TEST_S3_REGION");
  o.credentials = {Env("VYRO_TEST_S3_ACCESS_KEY"), Env("VYRO_TEST_S3_SECRET_KEY")};
  o.ssl = false;
  s->raw = std::make_unique<s3::Client>(o);
  return s;
}

}  // namespace storage_bench

int main(int argc, char** argv) {
  using namespace storage_bench;
  benchmark::Initialize(&argc, argv);
  const double mib = static_cast<double>(kSize) / (1 << 20);
  Workdir w;
  std::string bytes;
  {
    std::ifstream in(w.Source(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  vyro::global::Context ctx;
  Location local = FileLocation(w);
  vyro::bench::Paired paired;

  // A local put of the source file against MD5 alone. Replacing the key,
  // every run stores the same key, so each put also frees the file it
  // replaces (inside the rename, on most file systems as costly as the
  // write); under a new key each run stores a key of its own, and the last
  // run's object is deleted outside the clock.
  paired.Add(
      "local put, key replaced", mib, "MiB", 0.8,
      [&] {
        std::ifstream in(w.Source(), std::ios::binary);
        local.Put(ctx, "bench/file", in, nullptr);
      },
      [&] { DigestAlone(bytes); });
  int run = 0;
  paired.Add(
      "local put, new key", mib, "MiB", 0.8,
      [&] {
        std::ifstream in(w.Source(), std::ios::binary);
        local.Put(ctx, "bench/file-" + std::to_string(run), in, nullptr);
      },
      [&] { DigestAlone(bytes); },
      [&] {
        if (run > 0) local.Delete(ctx, "bench/file-" + std::to_string(run));
        ++run;
      });
  paired.Add(
      "local get", mib, "MiB", 0,
      [&] {
        auto r = local.NewRangeReader(ctx, "bench/file", 0, -1);
        CopyStream(*r, w.Dir() / "got.bin");
      },
      [&] {
        fs::copy_file(w.Source(), w.Dir() / "copy.bin", fs::copy_options::overwrite_existing);
      });

  std::unique_ptr<S3Setup> s3 = SetupS3();
  http::client::Client http;
  if (s3 == nullptr) {
    std::printf(
        "S3 figures skipped: VYRO_TEST_S3_ENDPOINT is not set (scripts/test-servers start DIR; "
        ". DIR/env)\n");
  } else {
    {
      std::ifstream in(w.Source(), std::ios::binary);
      s3->loc.Put(ctx, s3->key, in, nullptr);
    }
    // Both sides stream the file in one PUT: the object is below the
    // multipart threshold.
    paired.Add(
        "S3 put (one streamed PUT)", mib, "MiB", 0.7,
        [&] {
          std::ifstream in(w.Source(), std::ios::binary);
          s3->loc.Put(ctx, s3->key + "/ours", in, nullptr);
        },
        [&] {
          std::ifstream in(w.Source(), std::ios::binary);
          http::client::Request r;
          r.Method = "PUT";
          r.Url =
              s3->raw->PresignURL("PUT", s3->bucket, s3->key + "/raw", std::chrono::minutes(10));
          r.BodySize = kSize;
          r.BodyReader = [&in](char* buf, size_t n) {
            in.read(buf, static_cast<std::streamsize>(n));
            return static_cast<size_t>(in.gcount());
          };
          if (http.Do(r).Status != 200) throw std::runtime_error("raw PUT failed");
        });
    paired.Add(
        "S3 get (ranges ahead / one GET)", mib, "MiB", 0.7,
        [&] {
          auto r = s3->loc.NewRangeReader(ctx, s3->key, 0, -1);
          CopyStream(*r, w.Dir() / "got.bin");
        },
        [&] {
          std::ofstream out(w.Dir() / "raw.bin", std::ios::binary | std::ios::trunc);
          http::client::Request r;
          r.Url = s3->raw->PresignURL("GET", s3->bucket, s3->loc.Prefix + s3->key,
                                      std::chrono::minutes(10));
          auto resp = http.Stream(r, nullptr, [&out](std::string_view p) {
            out.write(p.data(), static_cast<std::streamsize>(p.size()));
          });
          if (resp.Status != 200) throw std::runtime_error("raw GET failed");
        });
  }
  paired.Run();
  benchmark::Shutdown();
  return 0;
}
