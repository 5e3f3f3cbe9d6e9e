// D2 diagrams as SVG, drawn by the diagram compiler under resources/d2 (run
// by node), with a process cache of the drawn diagrams.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <map>
#include <mutex>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "core/config/config.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "crypto/digest.h"
#include "server/docs/page.h"

extern char** environ;

namespace vyro::docs {

namespace {

constexpr size_t kMaxOutput = size_t{64} << 20;
constexpr auto kTimeout = std::chrono::seconds(120);
// Drawn diagrams kept; the cache starts afresh when it is full.
constexpr size_t kMaxCached = 512;

struct Run {
  int status = -1;
  std::string out, err;
};

void ClosePipe(int p[2]) {
  for (int i = 0; i < 2; ++i) {
    if (p[i] >= 0) close(p[i]);
    p[i] = -1;
  }
}

// Runs the program with input on its standard input; its output and error
// output are collected (each up to kMaxOutput).
Run RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ClosePipe(in);
    ClosePipe(out);
    ClosePipe(err);
    throw base::Error("docs: d2: cannot make pipes");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw base::Error(base::Sprintf("docs: d2: cannot start %s", argv[0]));
  }
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  Run r;
  size_t written = 0;
  int fds[3] = {in[1], out[0], err[0]};
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  bool timedOut = false;
  signal(SIGPIPE, SIG_IGN);
  while (fds[1] >= 0 || fds[2] >= 0) {
    pollfd p[3];
    int n = 0;
    int which[3];
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0) continue;
      p[n] = {fds[i], static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
      which[n++] = i;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    if (poll(p, n, static_cast<int>(left.count())) < 0) continue;
    for (int k = 0; k < n; ++k) {
      const int i = which[k];
      if (p[k].revents == 0) continue;
      if (i == 0) {
        ssize_t w = write(fds[0], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) {
          close(fds[0]);
          fds[0] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i], buf, sizeof buf);
      if (got <= 0) {
        close(fds[i]);
        fds[i] = -1;
        continue;
      }
      std::string& dst = i == 1 ? r.out : r.err;
      if (dst.size() + static_cast<size_t>(got) > kMaxOutput) {
        timedOut = true;
        break;
      }
      dst.append(buf, static_cast<size_t>(got));
    }
    if (timedOut) break;
    if (fds[0] >= 0 && written == input.size()) {
      close(fds[0]);
      fds[0] = -1;
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) throw base::Error("docs: d2: the diagram compiler took too long or wrote too much");
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Script() { return global::G().Config.Vyro.Resources + "/d2/render.mjs"; }

struct Theme {
  int64_t id;
  std::string name;
};

std::mutex mu;
std::vector<Theme> themes;  // read once from the compiler's catalogue
std::map<std::string, std::string> cache;

const std::vector<Theme>& Catalogue() {
  {
    std::lock_guard lock(mu);
    if (!themes.empty()) return themes;
  }
  Run r = RunProgram({"node", Script(), "--themes"}, "");
  if (r.status != 0) {
    throw base::Error("docs: d2: theme catalogue: " + std::string(base::TrimSpace(r.err)));
  }
  std::vector<Theme> list;
  const boost::json::value parsed = boost::json::parse(r.out);
  for (const auto& e : parsed.as_array()) {
    list.push_back({e.at("id").to_number<int64_t>(), std::string(e.at("name").as_string())});
  }
  if (list.empty()) throw base::Error("docs: d2: the theme catalogue is empty");
  std::lock_guard lock(mu);
  themes = std::move(list);
  return themes;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string CompileD2(const global::Context& ctx, const std::string& source,
                      const std::string& theme) {
  const std::vector<Theme>& catalogue = Catalogue();
  int64_t id = catalogue.front().id;
  if (!theme.empty()) {
    bool found = false;
    for (const Theme& t : catalogue) {
      if (Upper(t.name) == Upper(theme)) {
        id = t.id;
        found = true;
        break;
      }
    }
    if (!found) global::Log(ctx).Warn().Msg(base::Sprintf("docs: d2theme %q not found", theme));
  }
  const std::string key = crypto::Sha256Hex(std::to_string(id) + "\n" + source);
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  const std::string input =
      boost::json::serialize(boost::json::object{{"source", source}, {"themeID", id}});
  Run r = RunProgram({"node", Script()}, input);
  if (r.status != 0) {
    throw base::Error("docs: d2: " + std::string(base::TrimSpace(r.err)));
  }
  std::lock_guard lock(mu);
  if (cache.size() >= kMaxCached) cache.clear();
  cache[key] = r.out;
  return r.out;
}

}  // namespace vyro::docs
