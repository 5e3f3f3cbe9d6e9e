#include "cmd/backup_cmd.h"

#include <chrono>
#include <filesystem>

#include <CLI/CLI.hpp>

#include "api/utils/runlock.h"
#include "backup/backupformat/backupformat.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/text_color.h"
#include "base/times.h"
#include "base/with_context.h"
#include "client/datamodel.h"
#include "cmd/remote_config.h"
#include "cmd/run_setup.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "json/codec.h"

namespace vyro::cmd {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

base::TimeNs now() { return base::TimeNs(std::chrono::system_clock::now()); }

std::string queryEscape(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The query in URL form, sorted by name.
std::string encodeQuery(const client::Values& q) {
  std::string out;
  for (const auto& [name, values] : q) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += queryEscape(name) + "=" + queryEscape(v);
    }
  }
  return out;
}

// Ends the run: the fatal line runs the exit hooks (run lock, log file).
[[noreturn]] void fatal(const std::string& message) {
  global::Log({}).Fatal().Msg(message);
  std::abort();  // not reached: a fatal line ends the process
}

// The step; its failure ends the run with the text, "%s" the error.
template <class Fn>
decltype(auto) step(std::string_view format, Fn&& fn) {
  try {
    return fn();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    fatal(format.empty() ? std::string(e.what()) : base::Sprintf(format, e.what()));
  }
}

// Removes the run lock when the run returns.
struct LockRemover {
  ~LockRemover() { utils::RemoveRunLock(); }
};

}  // namespace

void AddBackupParams(CLI::App& app, Backup& b) {
  AddConnectParams(app, b.Connect);
  AddBackupRestoreParams(app, b.Params);
  app.add_option("-d,--dir", b.TargetDir, "Target directory.");
  app.add_option("--size", b.Size, "Size of .json files.")->capture_default_str();
  app.add_option("--compression", b.Compression,
                 "0: no compression, 1: speed, 9: best. Only valid for default backupformat.")
      ->capture_default_str();
  app.add_flag("--continue", b.Continue,
               "Set to true, to continue. Only valid for default backupformat.");
  app.add_flag("--all-versions", b.AllVersions,
               "Set to true, to request all versions of an object.");
  app.add_option("-f,--format", b.Format,
                 "output format ['probata6']. If not set, backup format for restore command is "
                 "used");
  app.add_flag("--base", b.Base, "Set to true, to copy base types.")->capture_default_str();
  app.add_flag("--user", b.User, "Set to true, to copy user types.")->capture_default_str();
  app.add_option("--include", b.Include, "Filter regexp to include objecttypes.");
}

void getAll(const global::Context& ctx, const client::Connection& c, std::string_view path,
            const client::Values& query, int64_t pageSize,
            const std::function<void(const bj::array&)>& page) {
  const base::ColorFormatter& color = base::Color();
  global::Log({}).Info().Msgf("getAll %s (chunk: %s)", color.Green(path),
                              color.Blue(std::to_string(pageSize)));
  for (int64_t offset = 0;; offset += pageSize) {
    client::Values q = query;
    q["limit"] = {std::to_string(pageSize)};
    q["offset"] = {std::to_string(offset)};
    const std::string encoded = encodeQuery(q);
    size_t got = 0;
    base::WithContext(
        client::MaskCredentials(base::Sprintf("getAll: %s/%s?%s", c.Url(), path, encoded)), [&] {
          bj::value body;
          client::Values sent = q;
          c.Get(&body, path, &sent);
          if (!body.is_array()) {
            throw base::Error("json: cannot unmarshal the answer into a list of records");
          }
          got = body.as_array().size();
          global::Log({}).Info().Msgf("getAll %s, got %d", path, got);
          page(body.as_array());
        });
    global::Log(ctx).Debug().Msgf("%s: offset: %d, results: %d", path, offset, got);
    if (static_cast<int64_t>(got) < pageSize) return;
  }
}

std::string Backup::writeOut(std::string_view name, const bj::value& value) {
  return jsonimport::WriteFile(name, TargetDir, value, manifest.Compression);
}

void Backup::writePayload(const jsonimport::Payload& p, std::string_view prefix) {
  std::string name = std::string(prefix) + "_" + p.ImportType;
  if (!p.PresetContext.empty()) name += "_" + p.PresetContext;
  if (!testToolLayout) {
    addPayloadOnce(writeOut(name, p.ToJson()));
    return;
  }
  // One test case posting the payload's list to the import type's
  // endpoint.
  const std::string endpoint =
      p.ImportType == "preset" ? "right/" + p.PresetContext + "/presets" : p.ImportType;
  backupformat::ProbataCase c;
  c.Name = "POST " + endpoint;
  c.Request.Method = "POST";
  c.Request.Endpoint = endpoint;
  c.Request.Body = p.Lists.empty() ? bj::value(bj::array()) : bj::value(p.Lists.begin()->second);
  addPayloadOnce(writeOut(name, c.ToJson()));
}

void Backup::addPayload(const std::string& path) {
  const std::string base = fs::path(path).filename().string();
  manifest.Payloads.push_back(base);
  global::Log({}).Info().Msgf("Payload done: %s", base::Color().Blue(base));
  writeManifest();
}

void Backup::writeManifest() {
  manifest.FinishedAt = now();
  if (testToolLayout) {
    writeProbataManifest();
    return;
  }
  try {
    // Written aside and renamed over the old one: a run killed while it
    // writes still leaves the last manifest to continue from.
    const std::string written =
        jsonimport::WriteFile("manifest.json.partial", TargetDir, manifest.ToJson(), 0);
    fs::rename(written, fs::path(TargetDir) / "manifest.json");
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    fatal(base::Sprintf("Backup: Problem writing file: \"%s\"", e.what()));
  }
}

void Backup::writeProbataManifest() {
  if (!probataInitialized) {
    try {
      backupformat::InitializeProbata(TargetDir);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      fatal(base::Sprintf("Backup: Could not initialize probata: \"%s\"", e.what()));
    }
    probataInitialized = true;
  }
  backupformat::ProbataManifest m =
      backupformat::InitProbataManifest(manifest.Source, std::chrono::system_clock::now());
  for (const std::string& p : manifest.Payloads) m.Tests.push_back("@" + p);
  try {
    const std::string written =
        jsonimport::WriteFile("manifest.json.partial", TargetDir, m.ToJson(), 0);
    fs::rename(written, fs::path(TargetDir) / "manifest.json");
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    fatal(base::Sprintf("Backup: Problem writing file: \"%s\"", e.what()));
  }
}

void Backup::storeDatamodel(const global::Context&, const client::Datamodel& dm) {
  if (dm.Model->Tables.empty()) {
    global::Log({}).Info().Msg("Datamodel has no tables, not written to manifest.json");
    return;
  }
  const std::string path = writeOut("datamodel", json::Encode(dm.ObjectToApi()));
  global::Log({}).Info().Msgf("Datamodel written: %d tables.", dm.Model->Tables.size());
  manifest.Datamodel = fs::path(path).filename().string();
}

void Backup::storeBaseConfig(const bj::value& baseConfig) {
  const std::string path = writeOut("base_config", baseConfig);
  global::Log({}).Info().Msg("Baseconfig written");
  manifest.BaseConfig = fs::path(path).filename().string();
}

void Backup::Run() {
  if (Size < 1) fatal(base::Sprintf("--size %d: must be at least 1", Size));
  if (Params.Chunk < 1) fatal(base::Sprintf("--chunk %d: must be at least 1", Params.Chunk));
  if (TargetDir.empty()) fatal("No target directory defined. Use --dir");
  // 1.
  const auto start = std::chrono::steady_clock::now();
  global::Context ctx = global::WithSkipApiErrors({}, true);
  // 2.
  if (!Continue) step("", [&] { requireTargetDir(TargetDir, Params.Purge); });
  // 3.
  step("", [&] { utils::CreateRunLock("backup", TargetDir, Params.LogFile); });
  const LockRemover removeLock;
  // 4.
  ctx = step("", [&] { return setLogger(ctx, Params); });
  // 5.
  if (!Format.empty()) {
    if (Format != "probata6") fatal(base::Sprintf("Unknown output format: %s", Format));
    if (Compression != 0) {
      fatal(base::Sprintf("Compression (--compression %d) not allowed for output format probata",
                          Compression));
    }
    if (Continue) fatal("Continuing (--continue) not allowed for output format probata");
    global::Log({}).Info().Msg("Use output format probata (for ambrel6/vyro)");
    testToolLayout = true;
  } else {
    global::Log({}).Info().Msg("Use default output format");
  }
  // 6.
  manifest = jsonimport::Manifest{};
  manifest.Compression = Compression;
  // 7.
  const ClientInstanceConnect ci = Connect.getConnectInstance();
  client::Connection c =
      step("Problem connecting to source: %s", [&] { return connectClient(ctx, ci); });
  // 8.
  const bj::value baseConfig = step("", [&]() -> bj::value {
    try {
      return json::Encode(loadBaseConfig(ctx, c));
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Error(base::Sprintf("Error reading baseconfig from source: %q", e.what()));
    }
  });
  // 9.
  if (Params.Common.Verbose) global::Log({}).Info().Msg(c.Dump());
  // 10.
  client::Datamodel dm;
  step("Problem loading source datamodel: %s", [&] { dm.Load(c, "CURRENT"); });
  global::Log({}).Info().Msgf("Source datamodel loaded: %s.", dm.String());
  global::Log({}).Info().Msgf("Writing to %q.", TargetDir);
  // 11.
  if (Continue) {
    const std::string path = (fs::path(TargetDir) / "manifest.json").string();
    try {
      manifest = jsonimport::FromFile(path);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      fatal(base::Sprintf("Unable to continue: Manifest: %s: %s", path, e.what()));
    }
    if (!manifest.Continue) fatal(base::Sprintf("No continue information in Manifest: %s.", path));
    global::Log({}).Info().Msgf("Continuing with data from manifest %q.", path);
  } else {
    const auto* solution = c.Settings().if_contains("solution");
    manifest.Source = "vyro-cli backup:" + (solution != nullptr && solution->is_string()
                                                ? std::string(solution->as_string())
                                                : std::string());
    manifest.ServerURL = c.Url();
    manifest.SourceSettings = c.Settings();
    manifest.AllVersions = AllVersions;
    manifest.BatchSize = Size;
    manifest.StartedAt = now();
  }
  // 12.
  const bj::value rights = step("", [&] { return loadRights(ctx, c); });
  ctx = ctx.WithValue(kSourceRightsKey, rights);
  const bj::array tagGroups = step("", [&] { return loadTags(ctx, c); });
  // 13.
  const whoMap who = step("", [&] { return storeGroupAndUser(ctx, c); });
  // 14.
  if (Base && !Continue) step("", [&] { storeTags(ctx, c, who); });
  // 15, 16.
  step("", [&] { storeObjecttype(ctx, c, who); });
  const poolMap pools = step("", [&] { return storePool(ctx, c, who); });
  // 17.
  step("", [&] { storeDatamodel(ctx, dm); });
  step("", [&] { storeBaseConfig(baseConfig); });
  // 18.
  if (Base && !Continue) {
    step("", [&] { storeMessage(ctx, c, who); });
    step("", [&] { storeTransition(ctx, c, who); });
    step("", [&] { storePreset(ctx, c, "collection"); });
    step("", [&] { storePreset(ctx, c, "object"); });
  }
  // 19.
  if (User) step("", [&] { storeAllObjects(ctx, c, dm, who, pools, tagGroups, baseConfig); });
  // 20.
  if (Base && User) {
    step("", [&] { storePublish(ctx, c); });
    step("", [&] { storeCollection(ctx, c, who, pools); });
  }
  // 21.
  manifest.Continue.reset();
  writeManifest();
  // 22.
  const auto took = std::chrono::steady_clock::now() - start;
  global::Log({}).Info().Msgf(
      "Backup done. Took: %s",
      base::Color().Green(base::DurationString(std::chrono::nanoseconds(took))));
}

}  // namespace vyro::cmd
