#include "cmd/restore_cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <regex>
#include <thread>

#include <CLI/CLI.hpp>

#include "api/acl/right_check.h"
#include "api/acl/rights.h"
#include "api/datamodel/datamodel.h"
#include "api/utils/runlock.h"
#include "backup/jsonimport/jsonimport.h"
#include "backup/jsonimport/payload_import.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/text_color.h"
#include "base/times.h"
#include "client/client.h"
#include "client/datamodel.h"
#include "cmd/backup_cmd.h"
#include "cmd/remote_config.h"
#include "cmd/run_setup.h"
#include "cmd/whomap.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/exit_hooks.h"
#include "core/tasks/tasks.h"
#include "json/codec.h"
#include "json/files.h"
#include "json/util.h"

namespace vyro::cmd {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

[[noreturn]] void runFatal(const std::string& message) {
  global::Log({}).Fatal().Msg(message);
  std::abort();  // not reached: a fatal line ends the process
}

// The step; its failure ends the run with the text, "%s" the error.
template <class Fn>
decltype(auto) runStep(std::string_view format, Fn&& fn) {
  try {
    return fn();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    runFatal(format.empty() ? std::string(e.what()) : base::Sprintf(format, e.what()));
  }
}

std::string took(std::chrono::steady_clock::time_point since) {
  return base::Color().Green(
      base::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - since)));
}

// The stop signals arrive through a pipe that the stop task reads.
int stopPipe[2] = {-1, -1};

void onStopSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &b, 1);
}

void subscribeStopSignals() {
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    runFatal(base::Sprintf("pipe: %s", std::strerror(errno)));
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// The one stop handler of the run: at the first signal the import is
// cancelled, the chunk in flight and its progress element are awaited, and
// the process ends through the exit hooks (run lock, log file) with 128 +
// the signal's number.
void startStopHandler(global::CancelFunc cancel, jsonimport::WaitGroup& wg) {
  tasks::Go({}, "restore stop", [cancel = std::move(cancel), &wg](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{.fd = stopPipe[0], .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      unsigned char sig = 0;
      if (::read(stopPipe[0], &sig, 1) != 1) continue;
      global::Log({}).Warn().Msg("Received SIGTERM, call cancel(), wait for WaitGroup to be done");
      cancel();
      wg.Wait();
      global::Log({}).Warn().Msg("Program was stopped by user");
      logging::ExitWithHooks(128 + sig);
    }
  });
}

// After a cancel the run goes no further: the stop handler ends the
// process once the running import has stopped.
void stopIfCancelled(const global::Context& ctx) {
  if (!ctx.Done()) return;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Whether the failure says that a target below v6.0.0 is still purging.
bool stillPurging(const std::string& why) {
  return why.starts_with("Error unmarshal: 502 Bad Gateway: ") ||
         why.starts_with("Error received: 500 Internal Server Error: \"\" ");
}

// The object types of the CURRENT data model with their masks, for the
// right checks.
acl::CheckLookups lookupsOf(const datamodel::Datamodel& dm) {
  acl::CheckLookups l;
  for (const auto& t : dm.Tables) {
    if (t == nullptr) continue;
    std::vector<int64_t>& masks = l.ObjecttypeMasks[t->ApiId];
    for (const auto& m : t->Masks) masks.push_back(m->ApiId);
  }
  return l;
}

}  // namespace

std::string majorVersion(std::string_view version) {
  static const std::regex re(R"(^v(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)([-+].*)?$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(version.begin(), version.end(), m, re)) return {};
  return "v" + m[1].str();
}

void AddRestoreParams(CLI::App& app, Restore& r) {
  AddConnectParams(app, r.Connect);
  AddBackupRestoreParams(app, r.Params);
  app.add_option("--manifest", r.Manifest, "Path to manifest.json.")->check(CLI::ExistingFile);
  app.add_option("--base-config", r.BaseConfig,
                 "Base config to upload to the target. Only supported with --purge. By default "
                 "the base config from the backup is uploaded if the major server versions match.")
      ->check(CLI::ExistingFile);
  app.add_flag("--continue", r.Continue,
               "Set to true, to continue restoring payloads from progress.json");
  app.add_flag("--link-versions", r.LinkVersions,
               "Set to true, to link file versions by URL from the source and not produce them on "
               "the target");
  app.add_flag("--upload-ignore-files-with-errors", r.UploadIgnoreFilesWithErrors,
               "Set to true, to ignore file upload errors and strip objects from them");
  app.add_option("--max-parallel-upload-files", r.MaxParallelUploadFiles,
                 "Max number of parallel original file + its versions uploads. Defaults to 4 (0 "
                 "for bulk), max is 10 (unlimited for bulk)")
      ->capture_default_str();
  app.add_option("--timeout-min", r.TimeoutMin, "Timeout for connections to target (minutes)")
      ->capture_default_str();
  app.add_flag("--include-password", r.IncludePassword, "Include password in user restore");
  app.add_flag("--skip-constraints", r.SkipConstraints, "Skip constraints during restore");
  app.add_option("--file-api-append-to-url-query", r.FileApiAppendToUrlQuery,
                 "Append to uxo urls (use this to pass an access token to vyro backends). ? or & "
                 "is prefixed to this as needed");
}

std::map<std::string, PayloadStatus> resumeTable(
    const global::Context& ctx, const std::vector<jsonimport::ProgressElement>& elements) {
  std::map<std::string, PayloadStatus> table;
  // The last begun element of each payload.
  std::map<std::string, std::pair<int64_t, int64_t>> begun;
  for (const jsonimport::ProgressElement& e : elements) {
    if (e.Begun) {
      begun[e.Payload] = {e.Offset, e.Count};
      continue;
    }
    const int64_t end = e.Offset + e.Count;
    auto it = table.find(e.Payload);
    if (it == table.end()) {
      table[e.Payload] = PayloadStatus{.Offset = end, .Complete = e.Complete};
      global::Log(ctx).Debug().Msgf("set first offset for file %s to %d (Complete: %v)", e.Payload,
                                    end, e.Complete);
    } else if (!it->second.Complete && it->second.Offset < end) {
      it->second = PayloadStatus{.Offset = end, .Complete = e.Complete};
      global::Log(ctx).Debug().Msgf("update offset for file %s to %d (Complete: %v)", e.Payload,
                                    end, e.Complete);
    }
  }
  for (const auto& [payload, chunk] : begun) {
    auto it = table.find(payload);
    const int64_t resumeAt = it == table.end() ? 0 : it->second.Offset;
    if (chunk.first != resumeAt || (it != table.end() && it->second.Complete)) continue;
    PayloadStatus& s = table[payload];
    s.Offset = resumeAt;
    s.BegunCount = chunk.second;
  }
  return table;
}

bj::array loadObjecttypes(const global::Context& ctx, const client::Connection& c) {
  bj::value list;
  try {
    c.Get(&list, "objecttype", nullptr);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Reading objecttypes from source: %s", e.what()));
  }
  if (!list.is_array()) {
    throw base::Error("Reading objecttypes from source: the answer is no list");
  }
  global::Log(ctx).Debug().Msgf("%d objecttypes on the target", list.as_array().size());
  return std::move(list.as_array());
}

void purgeAmbrel5(const client::Connection& c) {
  std::string why;
  try {
    bj::value answer;
    c.Post(&answer, "settings/purgeall", nullptr, {});
    return;
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    why = e.what();
  }
  while (stillPurging(why)) {
    global::Log({}).Debug().Msg("Waiting for the purge to finish...");
    why.clear();
    try {
      c.Get(std::monostate{}, "session", nullptr);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      why = e.what();
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
}

void uploadBaseConfig(const client::Connection& c, const std::string& path) {
  bj::value config;
  try {
    json::JsonReadFile(path, config);
    if (!config.is_object()) throw base::Error("json: the base config is no object");
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log({}).Error().Msgf("Problem reading base config: %s", e.what());
    throw base::Error(base::Sprintf("Problem reading base config: %s", e.what()));
  }
  bj::object body;
  for (const char* key : {"system", "plugin"}) {
    if (const bj::value* v = config.as_object().if_contains(key)) body[key] = *v;
  }
  try {
    c.Post(std::monostate{}, "config", nullptr, client::JsonBody{std::move(body)});
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log({}).Error().Msgf("Problem posting base config: %s", e.what());
    throw base::Error(base::Sprintf("Problem posting base config: %s", e.what()));
  }
  global::Log({}).Info().Msgf("Base config \"%s\" uploaded.", path);
}

void Restore::Run() {
  if (Params.Chunk < 1) runFatal(base::Sprintf("--chunk %d: must be at least 1", Params.Chunk));
  if (TimeoutMin < 0) runFatal(base::Sprintf("--timeout-min %d: must not be negative", TimeoutMin));
  if (Manifest.empty()) runFatal("No manifest given. Use --manifest");
  // 1, 2.
  const auto start = std::chrono::steady_clock::now();
  jsonimport::WaitGroup wg;
  subscribeStopSignals();
  auto [ctx, cancel] = global::WithSkipApiErrors({}, true).WithCancel();
  // 3.
  const std::string dir = fs::path(Manifest).parent_path().string();
  runStep("", [&] {
    utils::CreateRunLock("restore", dir.empty() ? "." : dir, Params.LogFile, {}, false);
  });
  struct LockRemover {
    ~LockRemover() { utils::RemoveRunLock(); }
  } const removeLock;
  // 4.
  ctx = runStep("", [&] { return setLogger(ctx, Params); });
  // 5.
  startStopHandler(cancel, wg);
  // 6.
  const std::string& fileApi = Params.FileApi;
  if (!fileApi.empty() && fileApi != "put" && fileApi != "rput" && fileApi != "rput_leave" &&
      fileApi != "uxo") {
    runFatal("file-api needs to be \"put\", \"rput\", \"rput_leave\" or \"uxo\".");
  }
  if (!fileApi.empty() && Params.FileVersion.empty()) {
    runFatal(base::Sprintf("--file-api %s needs --file-version to be set", fileApi));
  }
  // The appended text may carry a token of the source: never in the clear.
  client::AddMaskedText(FileApiAppendToUrlQuery);
  // 7.
  const jsonimport::Manifest manifest =
      runStep("Problem reading manifest: %s", [&] { return jsonimport::FromFile(Manifest); });
  // 8.
  if (Connect.ServerUrl.empty()) {
    global::Log({}).Info().Msg(manifest.Dump());
    return;
  }
  // 9.
  jsonimport::Progress progress;
  progress.Target = Connect.ServerUrl;
  std::map<std::string, PayloadStatus> resume;
  if (Continue) {
    const std::string path = (fs::path(manifest.Dir) / "progress.json").string();
    auto [target, elements] = runStep("Problem reading progress.json: %s",
                                      [&] { return jsonimport::FromProgressFile(path); });
    global::Log({}).Debug().Msgf("%d elements in progress list so far", elements.size());
    resume = resumeTable(ctx, elements);
    progress.Target = std::move(target);
    progress.ProgressList = std::move(elements);
  }
  // 10.
  const ClientInstanceConnect ci = Connect.getConnectInstance();
  client::Connection c =
      runStep("Problem connecting to target: %s", [&] { return connectClient(ctx, ci); });
  if (Params.Common.Verbose) {
    std::cout << c.Dump() << "\n" << json::JsonString(manifest.ToJson()) << "\n" << std::flush;
  }
  // 11.
  const bool old = client::VersionLess(c.Version(), "v6.0.0");
  if (Params.Purge) {
    if (Continue) runFatal("Cannot use --purge with --continue");
    if (old) {
      purgeAmbrel5(c);
    } else {
      runStep("Problem purging target instance: %s", [&] { c.Purge(ci.Password); });
    }
    global::Log({}).Info().Msg("Target instance purged.");
    c = runStep("Problem connecting to target: %s", [&] { return connectClient(ctx, ci); });
    std::string baseConfig = BaseConfig;
    if (baseConfig.empty() && !manifest.BaseConfig.empty()) {
      const bj::value* v = manifest.SourceSettings.if_contains("version");
      const std::string source = v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
      if (majorVersion(source) == majorVersion(c.Version())) {
        baseConfig = (fs::path(manifest.Dir) / manifest.BaseConfig).string();
      }
    }
    if (!baseConfig.empty()) {
      runStep("Problem uploading base config to target: %s",
              [&] { uploadBaseConfig(c, baseConfig); });
    } else {
      global::Log({}).Info().Msg("No baseConfig in manifest.json, skipping");
    }
    if (manifest.LoadedDatamodel) {
      runStep("Problem saving datamodel to target: %s", [&] { manifest.LoadedDatamodel->Save(c); });
      global::Log({}).Info().Msgf("Target datamodel saved: %s.",
                                  manifest.LoadedDatamodel->String());
      if (old) {
        client::Values q{{"reindex_generate_events", {"1"}}};
        runStep("Problem commit target: %s",
                [&] { c.Post(std::monostate{}, "schema/commit", &q, {}); });
        std::this_thread::sleep_for(std::chrono::seconds(5));
      } else {
        runStep("Problem commit target: %s", [&] { c.Commit(); });
      }
    } else {
      global::Log({}).Info().Msg("No datamodel in manifest.json, skipping");
    }
  }
  // 12.
  if (Params.Common.Verbose) c = c.Debug();
  // 13.
  const std::chrono::minutes timeout(TimeoutMin);
  c.SetTimeout(timeout);
  global::Log({}).Info().Msgf("Connect timeout on target %s", base::DurationString(timeout));
  // 14.
  client::Datamodel dm;
  runStep("Restore: Problem loading target datamodel: %s", [&] { dm.Load(c, "CURRENT"); });
  // 15.
  ctx = ctx.WithValue(acl::kRightsKey, runStep("Unable to load rights from target: %q", [&] {
                        acl::Rights decoded;
                        json::Decode(loadRights(ctx, c), decoded);
                        return decoded;
                      }));
  // 16.
  if (!old) runStep("", [&] { loadBaseConfig(ctx, c); });
  // 17.
  ctx = ctx.With(datamodel::kCurrentKey, dm.Model);
  const bj::array objecttypes = runStep("", [&] { return loadObjecttypes(ctx, c); });
  const bj::value baseConfig = runStep("Error reading baseconfig from target: %q",
                                       [&] { return json::Encode(loadBaseConfig(ctx, c)); });
  const std::vector<std::string> languages =
      runStep("", [&] { return baseConfigDatabaseLanguages(c.Version(), baseConfig); });
  global::Log(ctx).Debug().Msgf("Target database languages: %d", languages.size());
  ctx = ctx.WithValue(acl::kCheckLookupsKey, lookupsOf(*dm.Model));
  // 18.
  const jsonimport::ProgressWriter writer{.Progress = &progress, .TargetDir = manifest.Dir};
  const base::ColorFormatter& color = base::Color();
  int64_t counted = 0;
  jsonimport::PrincipalIds principals;
  runStep("Unable to load users and groups from target: %s", [&] { principals.Load(c); });
  for (size_t i = 0; i < manifest.Payloads.size(); ++i) {
    stopIfCancelled(ctx);
    const std::string& name = manifest.Payloads[i];
    const auto payloadStart = std::chrono::steady_clock::now();
    jsonimport::PayloadImportOpts opts;
    if (Continue) {
      if (auto it = resume.find(name); it != resume.end()) {
        if (it->second.Complete) {
          global::Log({}).Info().Msgf("Payload %s was already restored completely", name);
          // Later rows name the presets by their backup ids: the target's
          // ids of the presets the earlier run posted.
          if (name.starts_with("basetype_preset")) {
            runStep("Unable to load presets from target: %s", [&] {
              bj::value v;
              json::JsonReadFile((fs::path(manifest.Dir) / name).string(), v);
              const jsonimport::Payload presets = jsonimport::Payload::FromJson(v);
              principals.FindPresets(c, presets, std::numeric_limits<int64_t>::max());
            });
          }
          continue;
        }
        opts.StartOffset = it->second.Offset;
        if (it->second.BegunCount > 0) {
          opts.BegunOffset = it->second.Offset;
          opts.BegunCount = it->second.BegunCount;
        }
      }
    }
    const std::string path = (fs::path(manifest.Dir) / name).string();
    jsonimport::Payload payload;
    try {
      bj::value v;
      json::JsonReadFile(path, v);
      payload = jsonimport::Payload::FromJson(v);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      runFatal(base::Sprintf("Problem reading manifest. Payload[%d]: %s: %s", i, path, e.what()));
    }
    global::Log({}).Info().Msgf("Importing %s [%s]", color.Blue(payload.String()),
                                color.Green(name));
    int64_t objects = 0;
    if (payload.ImportType == "db") {
      auto it = payload.Lists.find("objects");
      objects = it == payload.Lists.end() ? 0 : static_cast<int64_t>(it->second.size());
    }
    const bool limited = payload.ImportType == "db" && Params.Limit > 0;
    if (limited) {
      const int64_t rest = Params.Limit - counted;
      if (rest < 1) continue;
      opts.Limit = objects - opts.StartOffset > rest ? rest : 0;
    }
    opts.FileApi = Params.FileApi;
    opts.FileVersion = Params.FileVersion;
    opts.UploadVersions = LinkVersions;
    opts.ChunkSize = Params.Chunk;
    opts.PayloadPath = name;
    opts.MaxParallelFiles = MaxParallelUploadFiles;
    opts.UploadIgnoreFilesWithErrors = UploadIgnoreFilesWithErrors;
    opts.IncludePassword = IncludePassword;
    opts.SkipConstraints = SkipConstraints;
    opts.FileApiAppendToUrlQuery = FileApiAppendToUrlQuery;
    opts.Principals = &principals;
    try {
      jsonimport::Import(payload, ctx, wg, c, opts, writer);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      runFatal(base::Sprintf("Problem uploading payload %q: %s.", name,
                             client::MaskCredentials(e.what())));
    }
    if (limited) counted += std::max<int64_t>(objects - opts.StartOffset, 0);
    global::Log({}).Info().Msgf("Took: %s", took(payloadStart));
  }
  stopIfCancelled(ctx);
  // 19.
  runStep("Reindex failed: %q", [&] { c.Post(std::monostate{}, "system/reindex", nullptr, {}); });
  global::Log({}).Info().Msg("Started reindex in background.");
  // 20.
  global::Log({}).Info().Msgf("Restore done. Took: %s", took(start));
}

}  // namespace vyro::cmd
