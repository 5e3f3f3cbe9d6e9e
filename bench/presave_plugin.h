// Benchmark support: a folder plugin with one "db_pre_save" step for the
// benchmarks of the object save through a plugin callback on the real
// server. The step is filtered to the object type "item"; its callback runs
// a python3 script as a job of the server's exec server (a service
// "plugin" with its own waitgroup of 4 processes). The script reads
// {"info", "objects"} from its standard input and the information from its
// argument, appends " (checked)" to the value "t0" of every object and
// answers {"objects": [...]}; the first input of each number of objects it
// meets is kept in files, so that a baseline can run the same script
// directly on the same input. The objects are those of ItemColumns: ten
// text values "t0" to "t9".
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vyro_process.h"

extern char** environ;

namespace vyro::bench::presave {

namespace fs = std::filesystem;

constexpr int kValues = 10;

inline const char* kManifest = R"(plugin:
  name: bench
  version: "1"
callbacks:
  db_pre_save:
    steps:
      - name: items
        callback: check
        filter:
          type: objecttype
          objecttypes: [item]
    callbacks:
      check:
        exec:
          service: plugin
          timeoutSec: 60
          commands:
            - prog: python3
              stdin:
                type: body
              stdout:
                type: body
              args:
                - type: value
                  value: "%_exec.pluginDir%/check.py"
                - type: value
                  value: "%info.json%"
)";

// @KEEP@: the path prefix of the kept inputs.
inline const char* kScript = R"py(import json
import os
import sys

raw = sys.stdin.buffer.read()
data = json.loads(raw)
info = json.loads(sys.argv[1])
objects = data["objects"]
keep = "@KEEP@" + str(len(objects))
if not os.path.exists(keep + ".stdin"):
    with open(keep + ".info", "w") as f:
        f.write(sys.argv[1])
    with open(keep + ".stdin", "wb") as f:
        f.write(raw)
for o in objects:
    o.pop("_current", None)
    o["item"]["t0"] += " (checked)"
json.dump({"objects": objects}, sys.stdout)
)py";

// The plugin's files below a benchmark's folder.
struct Plugin {
  fs::path dir;   // the plugin folder, for the configuration's plugin paths
  fs::path keep;  // the prefix of the kept inputs

  fs::path Script() const { return dir / "check.py"; }
  // The kept input of the save of n objects: the information and the
  // standard input are the files with the endings ".info" and ".stdin".
  fs::path Kept(int n) const { return keep.string() + std::to_string(n); }
};

// Writes the plugin into folder/plugins/bench, its kept inputs going to
// folder/kept<n>.
inline Plugin WritePlugin(const fs::path& folder) {
  Plugin p{folder / "plugins" / "bench", folder / "kept"};
  fs::create_directories(p.dir);
  std::ofstream(p.dir / "manifest.yml") << kManifest;
  std::string script = kScript;
  ReplaceAll(script, "@KEEP@", p.keep.string());
  std::ofstream(p.Script()) << script;
  return p;
}

// Edits the example configuration (VyroProcess's edit): the plugin folder
// in the plugin paths, and the exec server's service "plugin" that runs
// python3 in a waitgroup of its own.
inline void Configure(std::string& text, const Plugin& p) {
  ReplaceAll(text, "vyro:\n", "vyro:\n  plugin:\n    paths: ['" + p.dir.string() + "']\n");
  ReplaceAll(text, "      waitgroups:\n", "      waitgroups:\n        plugin: {processes: 4}\n");
  ReplaceAll(text, "      services:\n        imagemagick:",
             "      services:\n        plugin:\n          waitgroup: plugin\n"
             "          commands:\n            python3: {prog: python3}\n"
             "        imagemagick:");
}

// The columns of "item" and of "plain" (the same type without the step),
// for ServerModel::Add.
inline std::vector<std::pair<std::string, std::string>> ItemColumns() {
  std::vector<std::pair<std::string, std::string>> out;
  for (int c = 0; c < kValues; ++c) out.emplace_back("t" + std::to_string(c), "text");
  return out;
}

// The body of a save of n new objects of type (mask "<type>_all"), ten
// values of a few words each; serial keeps the values of saves apart.
inline std::string Objects(const std::string& type, int n, int64_t serial) {
  static const char* words[] = {"river",  "stone",   "garden", "winter",  "silver",
                                "harbor", "lantern", "meadow", "thunder", "orchard"};
  std::string body = "[";
  for (int i = 0; i < n; ++i) {
    std::string values;
    for (int c = 0; c < kValues; ++c) {
      values += std::string(c ? "," : "") + "\"t" + std::to_string(c) + "\": \"" +
                words[(i + c) % 10] + " " + words[(i * 7 + c) % 10] + " " + std::to_string(serial) +
                "-" + std::to_string(i) + "\"";
    }
    body += std::string(i ? "," : "") + R"({"_objecttype": ")" + type + R"(", "_mask": ")" + type +
            R"(_all", ")" + type + R"(": {"_version": 1, )" + values + "}}";
  }
  return body + "]";
}

// The plugin's script run directly by python3 on the cores, on the kept
// input of n objects, its answer to /dev/null; throws when it fails.
inline void RunDirectly(const Plugin& p, int n, const std::string& cores) {
  const std::string info = ReadFile(p.Kept(n).string() + ".info");
  const std::string input = p.Kept(n).string() + ".stdin";
  const std::string script = p.Script().string();
  std::vector<const char*> argv = {"taskset",      "-c",         cores.c_str(), "python3",
                                   script.c_str(), info.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc =
      posix_spawnp(&pid, "taskset", &fa, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the script failed when run directly");
  }
}

}  // namespace vyro::bench::presave
