// vyro_copy of a 1 GB file from a local HTTP source (python's http.server
// serving a folder) into s3rver through a pre-signed PUT URL, against curl
// downloading the same URL into a file and uploading that file with
// `curl -T` to the same kind of URL, alternately, on the same cores. The
// figure is our MB/s over curl's (target at least 0.8).
//
// s3rver is started here from the repository's tests/s3 (scripts/setup
// installs it), or VYRO_TEST_S3_ENDPOINT names a running one.
//
//   taskset -c 13,14 build/bench/copy_helper/copy_helper_bench [rounds]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "helper_run.h"
#include "s3/client.h"

namespace fs = std::filesystem;
using vyro::bench::Percentile;
using vyro::bench::RunHelper;

namespace copy_helper_bench {

// Generates a file of pseudo-random bytes, serves it from a background web server and times two
// ways of moving it into an S3 store. main starts the servers with startBackground on ports from
// freePort and goes on only once waitFor has had an answer from both. Each round signs a fresh PUT
// URL per side, runs both sides through RunHelper, deletes the two objects and keeps the times
// only if both sides succeeded. The background processes write to log files in the run's own
// temporary directory, which is removed at the end.
pid_t startBackground(const std::vector<std::string>& argv, const std::string& log,
                      const std::vector<std::string>& env = {}) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  // The pointers are taken only once envStore is complete, because a later insertion could move
  // the strings and leave them dangling.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Descriptor 1 must already point to the log here. Duplicated earlier, descriptor 2 would go to
  // the benchmark's own standard output.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Binding to port 0 makes the kernel choose an unused port, which the script prints. The socket
// closes when the script exits, so the server started next can bind the port.
int freePort() {
  const std::string cmd =
      "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
      "print(s.getsockname()[1])'";
  FILE* p = popen(cmd.c_str(), "r");
  int port = 0;
  if (p != nullptr && std::fscanf(p, "%d", &port) != 1) port = 0;
  if (p != nullptr) pclose(p);
  return port;
}

// Without -f, curl exits with 0 on any HTTP answer, even an error status, so this waits for a
// listening server and not for a successful request. 200 tries with 100 ms pauses give about 20
// seconds when connections are refused at once.
bool waitFor(const std::string& url) {
  for (int i = 0; i < 200; ++i) {
    if (std::system(("curl -s -o /dev/null " + url).c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace copy_helper_bench

int main(int argc, char** argv) {
  using namespace copy_helper_bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path dir =
      fs::temp_directory_path() / ("copy-helper-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "www");
  fs::create_directories(dir / "s3");
  const uint64_t bytes = uint64_t(1) << 30;
  {
    // The enclosing block closes the stream, so the file is fully written before the web server
    // starts.
    std::ofstream out(dir / "www" / "big.bin", std::ios::binary);
    std::mt19937_64 rng(1);
    std::string block(1 << 20, '\0');
    for (auto& c : block) c = char(rng());
    for (uint64_t done = 0; done < bytes; done += block.size()) {
      // Stamps each 1 MiB block with the low byte of its index, so neighbouring blocks differ: at
      // done = 3 MiB the first byte is 3.
      block[0] = char(done >> 20);
      out.write(block.data(), std::streamsize(block.size()));
    }
  }
  std::vector<pid_t> peers;
  const int webPort = freePort();
  peers.push_back(startBackground({"python3", "-m", "http.server", std::to_string(webPort),
                                   "--bind", "127.0.0.1", "--directory", (dir / "www").string()},
                                  (dir / "www.log").string()));
  std::string endpoint =
      std::getenv("VYRO_TEST_S3_ENDPOINT") ? std::getenv("VYRO_TEST_S3_ENDPOINT") : "";
  if (endpoint.empty()) {
    const int s3Port = freePort();
    const std::string bin = std::string(VYRO_SOURCE_DIR) + "/tests/s3/node_modules/.bin/s3rver";
    // The bucket created here has the same name as the default bucket below.
    peers.push_back(startBackground(
        {bin, "-d", (dir / "s3").string(), "-a", "127.0.0.1", "-p", std::to_string(s3Port), "-s",
         "--service-endpoint", "localhost", "--configure-bucket", "vyro-test"},
        (dir / "s3.log").string(), {"NODE_OPTIONS=--openssl-legacy-provider"}));
    endpoint = "127.0.0.1:" + std::to_string(s3Port);
  }
  const std::string source = "http://127.0.0.1:" + std::to_string(webPort) + "/big.bin";
  if (!waitFor(source) || !waitFor("http://" + endpoint + "/")) {
    std::fprintf(stderr, "the HTTP source or s3rver did not start\n");
    for (pid_t p : peers) kill(p, SIGTERM);
    return 1;
  }
  s3::ClientOptions o;
  o.endpoint = endpoint;
  o.region = "us-east-1";
  o.credentials = {"S3RVER", "S3RVER"};
  o.ssl = false;
  const s3::Client s3(o);
  const std::string bucket =
      std::getenv("VYRO_TEST_S3_BUCKET") ? std::getenv("VYRO_TEST_S3_BUCKET") : "vyro-test";

  std::vector<double> ours, curl, ratio;
  const std::string tmp = (dir / "curl.tmp").string();
  for (int i = 0; i < rounds; ++i) {
    const std::string keyA = "bench/ours" + std::to_string(i),
                      keyB = "bench/curl" + std::to_string(i);
    auto runOurs = [&] {
      const auto url = s3.PresignURL("PUT", bucket, keyA, std::chrono::seconds(3600));
      return RunHelper({.argv = {VYRO_COPY_BINARY, "-source-url", source, "-target-url", url}});
    };
    auto runCurl = [&] {
      const auto url = s3.PresignURL("PUT", bucket, keyB, std::chrono::seconds(3600));
      // The clock starts after signing and spans both processes, since the upload can only begin
      // when the download has finished.
      const auto start = std::chrono::steady_clock::now();
      const auto get = RunHelper({.argv = {"curl", "-sf", "--noproxy", "*", "-o", tmp, source}});
      const auto put = RunHelper({.argv = {"curl", "-sf", "--noproxy", "*", "-T", tmp, url}});
      vyro::bench::HelperRun r;
      // The first failure wins: a download exit of 22 is reported even if the upload returns 0.
      r.exit = get.exit != 0 ? get.exit : put.exit;
      r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      fs::remove(tmp);
      return r;
    };
    vyro::bench::HelperRun a, b;
    // Swapping the order each round keeps a steady drift of the machine from favouring one side.
    if (i % 2 == 0) {
      a = runOurs(), b = runCurl();
    } else {
      b = runCurl(), a = runOurs();
    }
    // Runs before the exit check, so a failed round is cleaned up too.
    s3.DeleteObject(bucket, keyA);
    s3.DeleteObject(bucket, keyB);
    if (a.exit != 0 || b.exit != 0) {
      std::fprintf(stderr, "a run failed: ours %d curl %d\n", a.exit, b.exit);
      break;
    }
    // Curl's time goes on top because rate is the inverse of time: 2 s for ours and 1.5 s for curl
    // give 0.75.
    ours.push_back(a.seconds), curl.push_back(b.seconds), ratio.push_back(b.seconds / a.seconds);
  }
  for (pid_t p : peers) kill(p, SIGTERM);
  if (!ours.empty()) {
    // 2^30 bytes are 1073.7 MB, so a median of 2 s prints as 536.9 MB/s.
    const double mb = double(bytes) / 1e6;
    const double o50 = mb / Percentile(ours, 0.5), c50 = mb / Percentile(curl, 0.5);
    std::printf("1 GB HTTP source to s3rver   vyro_copy %.1f MB/s   curl get + curl -T %.1f MB/s\n",
                o50, c50);
    std::printf("ours/curl %.3f (median of pair ratios %.3f; target >= 0.8: %s); %zu rounds\n",
                o50 / c50, Percentile(ratio, 0.5), o50 / c50 >= 0.8 ? "met" : "MISSED",
                ours.size());
  }
  fs::remove_all(dir);
  return 0;
}
