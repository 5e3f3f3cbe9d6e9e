// Put and get of a 100 MiB file through storage locations, in MiB/s: a
// local-directory put against MD5 alone over the same bytes (in memory,
// 1 MiB blocks: the digest the put must compute), once replacing the same
// key and once under a new key each run, a local get against a
// plain file copy, and an S3 location against the bare HTTP transfer (one
// pre-signed PUT or GET of the whole file, streamed through the same HTTP
// client) to the same s3rver. The S3 figures need the test servers
// (scripts/test-servers start DIR, then the variables of DIR/env). Each side
// runs interleaved with the other, nine times locally and three times on
// S3 (VYRO_BENCH_RUNS overrides both); the median counts. "ratio" is ours over the
// baseline in MiB/s (1 is the limit) and "target" the ratio to reach.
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

#include "paired.h"

namespace {

using vyro::bench::Median;

namespace fs = std::filesystem;
using vyro::storage::Location;

constexpr int64_t kSize = 100 << 20;
// Runs of each side: the local ones are short, so more of them steady the
// medians on a shared machine.
int Runs(int otherwise) {
  const char* v = std::getenv("VYRO_BENCH_RUNS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : otherwise;
}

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

double Seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double MiBps(double seconds) { return static_cast<double>(kSize) / (1 << 20) / seconds; }

void CopyStream(std::istream& in, const fs::path& to) {
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(256 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    out.write(buf.data(), in.gcount());
  }
}

// Runs ours and the baseline `runs` times each, interleaved, and reports
// the median of each as MiB/s, their ratio and the target. `untimed`, when
// given, runs before each of ours outside the clock.
void Compare(benchmark::State& state, int runs, double target, const std::function<void()>& ours,
             const std::function<void()>& base, const std::function<void()>& untimed = nullptr) {
  std::vector<double> o, b;
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      b.push_back(Seconds(base));
      if (untimed) untimed();
      o.push_back(Seconds(ours));
    }
  }
  state.counters["ours_MiBps"] = MiBps(Median(o));
  state.counters["baseline_MiBps"] = MiBps(Median(b));
  state.counters["ratio"] = Median(b) / Median(o);
  state.counters["target"] = target;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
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

// A local put of the source file against MD5 alone. With `replace` every
// run stores the same key, so each put also frees the file it replaces
// (inside the rename, on most file systems as costly as the write);
// without, each run stores a new key and the last run's object is deleted
// outside the clock.
void LocalPut(benchmark::State& state, bool replace) {
  Workdir w;
  Location loc;
  loc.Name = "bench";
  loc.Kind = "file";
  loc.Config.File = vyro::storage::FileConfig{(w.Dir() / "store").string()};
  loc = Connected(std::move(loc));
  vyro::global::Context ctx;
  std::string bytes;
  {
    std::ifstream in(w.Source(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  int run = 0;
  auto key = [&run, replace] {
    return replace ? std::string("bench/file") : "bench/file-" + std::to_string(run);
  };
  Compare(
      state, Runs(9), 0.8,
      [&] {
        std::ifstream in(w.Source(), std::ios::binary);
        loc.Put(ctx, key(), in, nullptr);
      },
      [&] { DigestAlone(bytes); },
      [&] {
        if (replace) return;
        if (run > 0) loc.Delete(ctx, key());
        ++run;
      });
}

void BM_LocalPut(benchmark::State& state) { LocalPut(state, true); }
void BM_LocalPutNewKey(benchmark::State& state) { LocalPut(state, false); }

void BM_LocalGet(benchmark::State& state) {
  Workdir w;
  Location loc;
  loc.Name = "bench";
  loc.Kind = "file";
  loc.Config.File = vyro::storage::FileConfig{(w.Dir() / "store").string()};
  loc = Connected(std::move(loc));
  vyro::global::Context ctx;
  {
    std::ifstream in(w.Source(), std::ios::binary);
    loc.Put(ctx, "bench/file", in, nullptr);
  }
  Compare(
      state, Runs(9), 0,
      [&] {
        auto r = loc.NewRangeReader(ctx, "bench/file", 0, -1);
        CopyStream(*r, w.Dir() / "got.bin");
      },
      [&] {
        fs::copy_file(w.Source(), w.Dir() / "copy.bin", fs::copy_options::overwrite_existing);
      });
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

bool SetupS3(benchmark::State& state, S3Setup& s) {
  if (Env("VYRO_TEST_S3_ENDPOINT").empty()) {
    state.SkipWithError(
        "VYRO_TEST_S3_ENDPOINT is not set (scripts/test-servers start DIR; . DIR/env)");
    return false;
  }
  s.bucket = Env("VYRO_TEST_S3_BUCKET");
  s.key = "bench-" + crypto::RandStr(8);
  s.loc.Name = "bench";
  s.loc.Kind = "s3";
  s.loc.Config.S3 = vyro::storage::S3Config{.Bucket = s.bucket,
                                            .Endpoint = Env("VYRO_TEST_S3_ENDPOINT"),
                                            .AccessKey = Env("VYRO_TEST_S3_ACCESS_KEY"),
                                            .SecretKey = Env("VYRO_TEST_S3_SECRET_KEY"),
                                            .SecretKeyEncrypted = "",
                                            .Region = Env("VYRO_TEST_S3_REGION"),
                                            .SSL = false};
  s.loc = Connected(std::move(s.loc));
  s3::ClientOptions o;
  o.endpoint = Env("VYRO_TEST_S3_ENDPOINT");
  o.region = Env("VYRO_TEST_S3_REGION");
  o.credentials = {Env("VYRO_TEST_S3_ACCESS_KEY"), Env("VYRO_TEST_S3_SECRET_KEY")};
  o.ssl = false;
  s.raw = std::make_unique<s3::Client>(o);
  return true;
}

void BM_S3Put(benchmark::State& state) {
  Workdir w;
  S3Setup s;
  if (!SetupS3(state, s)) return;
  vyro::global::Context ctx;
  http::client::Client http;
  Compare(
      state, Runs(3), 0.7,
      [&] {
        std::ifstream in(w.Source(), std::ios::binary);
        s.loc.Put(ctx, s.key + "/ours", in, nullptr);
      },
      [&] {
        std::ifstream in(w.Source(), std::ios::binary);
        http::client::Request r;
        r.Method = "PUT";
        r.Url = s.raw->PresignURL("PUT", s.bucket, s.key + "/raw", std::chrono::minutes(10));
        r.BodySize = kSize;
        r.BodyReader = [&in](char* buf, size_t n) {
          in.read(buf, static_cast<std::streamsize>(n));
          return static_cast<size_t>(in.gcount());
        };
        if (http.Do(r).Status != 200) throw std::runtime_error("raw PUT failed");
      });
}

void BM_S3Get(benchmark::State& state) {
  Workdir w;
  S3Setup s;
  if (!SetupS3(state, s)) return;
  vyro::global::Context ctx;
  {
    std::ifstream in(w.Source(), std::ios::binary);
    s.loc.Put(ctx, s.key, in, nullptr);
  }
  http::client::Client http;
  Compare(
      state, Runs(3), 0.7,
      [&] {
        auto r = s.loc.NewRangeReader(ctx, s.key, 0, -1);
        CopyStream(*r, w.Dir() / "got.bin");
      },
      [&] {
        std::ofstream out(w.Dir() / "raw.bin", std::ios::binary | std::ios::trunc);
        http::client::Request r;
        r.Url = s.raw->PresignURL("GET", s.bucket, s.loc.Prefix + s.key, std::chrono::minutes(10));
        auto resp = http.Stream(r, nullptr, [&out](std::string_view p) {
          out.write(p.data(), static_cast<std::streamsize>(p.size()));
        });
        if (resp.Status != 200) throw std::runtime_error("raw GET failed");
      });
}

BENCHMARK(BM_LocalPut)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LocalPutNewKey)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LocalGet)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_S3Put)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_S3Get)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
