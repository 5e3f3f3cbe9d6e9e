#include "api/fileworker/fileworker.h"
#include "api/fileworker/internal.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <utility>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/cookbook.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/produce_config.h"
#include "api/baseconfig/version_replacer.h"
#include "api/filesync/filesync.h"
#include "api/filesync/metadata_job.h"
#include "base/error.h"
#include "base/recover.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/logging/log.h"
#include "db/event/catalogue.h"
#include "db/event/event.h"
#include "json/json.h"
#include "storage/location.h"

namespace vyro::fileworker {

namespace bj = boost::json;
using baseconfig::File;

namespace {

constexpr std::string_view kClaimSelect =
    "SELECT \"id\", \"file_id\", \"action\", \"created_at\", \"priority\", \"status\" "
    "FROM \"file_queue\" "
    "WHERE \"status\" = ? AND \"start_after\" < ? "
    "ORDER BY \"priority\" DESC, \"id\" ASC LIMIT 1";

// The last time this process looked for stale claims (seconds of the
// steady clock; 0 before the first look).
std::atomic<int64_t> gLastReclaim{0};

// Looked for every kReclaimEvery, or every lease when that is shorter: a
// claim abandoned by a stopped process comes back about one lease after
// its start, not up to kReclaimEvery after the lease ran out.
bool ReclaimDue(std::chrono::seconds lease) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  const int64_t every = std::min<int64_t>(std::chrono::seconds(kReclaimEvery).count(),
                                          std::max<int64_t>(lease.count(), 1));
  int64_t last = gLastReclaim.load();
  if (last != 0 && now - last < every) return false;
  return gLastReclaim.compare_exchange_strong(last, now);
}

// A claim refused by another worker's row lock is tried again after a
// short pause instead of at the next period: the other worker holds that
// lock only for its claim transaction, after which the row is no longer
// waiting, so the next claim finds the next row. Ending the run would leave
// the queue to whichever worker got the first row. The pause is random so
// that workers that met on one row do not meet again on the next; a lock
// held longer than kLockRetries pauses (another transaction keeping the
// row) ends the run as before.
constexpr int kLockRetries = 50;
constexpr int64_t kLockPauseMaxUs = 10000;

void PauseAfterRefusal() {
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<int64_t> pause(kLockPauseMaxUs / 10, kLockPauseMaxUs);
  std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
}

// The final transaction of a row: deletes, then puts back.
void Finish(const global::Context& ctx, const std::vector<int64_t>& remove,
            const std::vector<int64_t>& putBack) {
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    if (!remove.empty()) tx.Exec("DELETE FROM \"file_queue\" WHERE \"id\" IN ?", {remove});
    if (!putBack.empty()) {
      const rowsmith::Time later = rowsmith::Clock::now() + kRequeueDelay;
      tx.Exec("UPDATE \"file_queue\" SET status = ?, start_after = ? WHERE \"id\" IN ?",
              {int64_t{filequeue::kStatusNew}, later, putBack});
    }
  });
}

// Works one claimed row; false when the final transaction failed.
bool WorkRow(const global::Context& cached, const ClaimedRow& row) {
  std::vector<int64_t> remove, putBack;
  std::shared_ptr<File> file;
  try {
    file = database::ExecReadTX(cached, [&](database::Tx& tx) {
      return baseconfig::LoadByIdContext(
          tx, row.FileID,
          {.Children = true, .Source = true, .Parent = true, .IgnoreMissing = true});
    });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(cached).Error().Err(e).Msg("file worker load file");
    remove.push_back(row.ID);
  }
  if (file && !file->Loaded) {
    global::Log(cached).Info().Msgf("file worker file not found %d, action %q", row.FileID,
                                    row.Action);
    remove.push_back(row.ID);
  } else if (file) {
    try {
      RunFileAction(cached, file, row);
      remove.push_back(row.ID);
    } catch (const std::exception& e) {
      global::Log(cached).Error().Err(e).Msgf(
          "file action %q for file %d failed, status will be written to db", row.Action,
          row.FileID);
      const bool requeue = baseconfig::callback::IsRequeueable(e);
      const std::string message = e.what();
      try {
        database::ExecWriteTX(cached, [&](database::Tx& tx) {
          std::shared_ptr<File> f = baseconfig::LoadByIdContext(tx, row.FileID);
          f->SetStatus("error", message);
          baseconfig::Save(tx, f);
        });
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& saveErr) {
        global::Log(cached).Error().Err(saveErr).Msg("file save failed");
      }
      // A retryable row goes back also when its error could not be
      // written: deleting it would drop the file's work for good.
      (requeue ? putBack : remove).push_back(row.ID);
    }
  }
  try {
    Finish(cached, remove, putBack);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(cached).Warn().Err(e).Msg("file worker problem");
    return false;
  }
  return true;
}

}  // namespace

const baseconfig::ProduceConfig& ProduceConfigOf(const global::Context& ctx) {
  static const baseconfig::ProduceConfig kNone;
  const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
  return bc.ProduceConfigCompiled ? *bc.ProduceConfigCompiled : kNone;
}

rowsmith::Time NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now());
}

bj::value ReceiptValue(const execserver::JobReceipt& r) {
  return json::ParseStrict(execserver::ReceiptJSON(r.TrimForLog()));
}

std::string ClaimSuffix(database::Dialect dialect) {
  return dialect == database::Dialect::kPostgres ? " FOR UPDATE NOWAIT" : "";
}

std::optional<ClaimedRow> Claim(const global::Context& ctx, std::string_view suffix) {
  const std::string stmt = std::string(kClaimSelect) + std::string(suffix);
  return database::ExecWriteTX(ctx, [&](database::Tx& tx) -> std::optional<ClaimedRow> {
    std::optional<ClaimedRow> row = tx.Get<ClaimedRow>(
        stmt, {int64_t{filequeue::kStatusNew}, rowsmith::Time(rowsmith::Clock::now())});
    if (!row) return std::nullopt;
    tx.Exec("UPDATE \"file_queue\" SET \"status\" = ?, \"last_status_at\" = ? WHERE \"id\" IN ?",
            {int64_t{filequeue::kStatusProcessing}, NowSeconds(), std::vector<int64_t>{row->ID}});
    row->Status = filequeue::kStatusProcessing;
    return row;
  });
}

int64_t ReclaimStale(const global::Context& ctx, std::chrono::seconds lease) {
  const rowsmith::Time before = NowSeconds() - lease;
  return database::ExecWriteTX(ctx, [&](database::Tx& tx) -> int64_t {
    std::vector<int64_t> ids;
    tx.Query(ids,
             "SELECT \"id\" FROM \"file_queue\" WHERE \"status\" = ? AND \"last_status_at\" < ?",
             {int64_t{filequeue::kStatusProcessing}, before});
    if (ids.empty()) return 0;
    tx.Exec("UPDATE \"file_queue\" SET \"status\" = ? WHERE \"id\" IN ? AND \"status\" = ?",
            {int64_t{filequeue::kStatusNew}, ids, int64_t{filequeue::kStatusProcessing}});
    global::Log(ctx).Warn().Msgf("file worker reclaimed %d rows left processing since before %s",
                                 static_cast<int64_t>(ids.size()),
                                 base::FormatRfc3339(base::TimeNs(before)));
    return static_cast<int64_t>(ids.size());
  });
}

void WorkFileQueue(const global::Context& ctx, const WorkerEnv& env) {
  const std::string suffix =
      global::G().DB ? ClaimSuffix(database::DialectOf(*global::G().DB)) : "";
  int refusals = 0;  // claims refused by a row lock since the last claim
  for (;;) {
    if (ctx.Done()) return;
    global::Context cached;
    try {
      cached = env.CacheContext ? env.CacheContext(ctx) : ctx;
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msg("Unable to start context");
      return;
    }
    if (env.Reclaims && ReclaimDue(env.Lease)) {
      try {
        ReclaimStale(cached, env.Lease);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        global::Log(cached).Warn().Err(e).Msg("file worker problem");
      }
    }
    std::optional<ClaimedRow> row;
    try {
      row = Claim(cached, suffix);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      if (std::string_view(e.what()).find("could not obtain lock") == std::string_view::npos) {
        global::Log(cached).Warn().Err(e).Msg("file worker problem");
        return;
      }
      global::Log(cached).Trace().Msg("file worker could not obtain lock");
      if (++refusals > kLockRetries) return;
      PauseAfterRefusal();
      continue;
    }
    refusals = 0;
    if (!row) return;
    if (!WorkRow(cached, *row)) return;
  }
}

void RunFileAction(const global::Context& ctx, const std::shared_ptr<File>& file,
                   const ClaimedRow& row) {
  global::Log(ctx)
      .Info()
      .Str("Action", row.Action)
      .Int("Priority", static_cast<int64_t>(row.Priority))
      .Msgf("%s: %s", row.Action, file->String());
  try {
    if (row.Action == "copy") {
      actionCopy(ctx, file, row.Priority);
    } else if (row.Action == "metadata") {
      actionMetadata(ctx, file, row.Priority);
    } else if (row.Action == "sync") {
      actionSync(ctx, file, row.Priority);
    } else if (row.Action == "produce") {
      actionProduce(ctx, file, row.Priority);
    } else {
      throw base::Error(base::Sprintf("file_queue unknown action %q, skipping", row.Action));
    }
  } catch (const base::Panic& p) {
    base::WriteRecoverLog(base::RecoverLevel::kError, std::string("Panic: ") + p.what(),
                          base::StackTrace());
    throw base::Error(base::Sprintf("Panic: %v", p.what()));
  } catch (const base::Error&) {
    throw;
  } catch (const std::exception& e) {
    base::WriteRecoverLog(base::RecoverLevel::kError, std::string("Panic: ") + e.what(),
                          base::StackTrace());
    throw base::Error(base::Sprintf("Panic: %v", e.what()));
  }
}

Produced produceFile(const global::Context& ctx, File& file, baseconfig::VersionReplacer& repl,
                     const baseconfig::ProduceVersionConfig& version) {
  if (file.Source) repl.SetSource(ctx, file.Source.get());
  const auto start = std::chrono::steady_clock::now();
  if (!file.LocationID || file.LocationKey.empty()) {
    const std::string where = file.StorageLocation();
    base::WithContext(base::Sprintf("Unable to produce file at location %q", where), [&] {
      const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
      auto [loc, key] = bc.NewLocationKey(ctx, where, file.Id);
      file.LocationID = loc->ID;
      file.LocationKey = key;
    });
  }
  repl.SetTarget(ctx, file);
  const baseconfig::Recipe* recipe = nullptr;
  filesync::ProduceExec pe =
      base::WithContext(base::Sprintf("file %d couldn't be produced", file.Id),
                        [&] { return filesync::CreateProduceExec(ctx, repl, version, &recipe); });
  execserver::Job job = pe.Exec.ConvertToExecserverJob();
  job.PluginURL = version.Base.CompilePluginURL(ctx);
  std::vector<baseconfig::callback::ConnInfo> conns;
  std::unique_ptr<baseconfig::callback::Answer> answer =
      base::WithContext("Error producing file", [&] {
        return baseconfig::callback::RunExecJob(ctx, pe.Exec.Service, nullptr, std::move(job),
                                                &conns);
      });
  struct Closing {
    std::unique_ptr<baseconfig::callback::Answer>& a;
    ~Closing() { a->Close(); }
  } closing{answer};
  const std::string body =
      base::WithContext("Unable to read job receipt body from execserver",
                        [&] { return answer->ReadAll(filesync::kMaxReceiptBytes); });
  Produced out;
  out.Recipe = pe.Recipe;
  out.HTTPStatus = answer->Status();
  try {
    out.Receipt = execserver::ParseReceipt(body);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    throw base::Error(base::Sprintf("Unable to decode job receipt from execserver: %s", body));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  if (out.HTTPStatus == 200) {
    global::Log(ctx)
        .Debug()
        .Dur("Took", took)
        .Str("Job", out.Receipt.JobID)
        .Str("Service", pe.Exec.Service)
        .Int("File", file.Id)
        .Msg("Worker done");
    file.Extension = pe.Exec.Extension;
    file.ProducedAt = std::chrono::system_clock::now();
  } else {
    global::Log(ctx)
        .Warn()
        .Str("error", out.Receipt.Error)
        .Dur("Took", took)
        .Str("Job", out.Receipt.JobID)
        .Str("Service", pe.Exec.Service)
        .Int("File", file.Id)
        .Msg("Worker error");
  }
  event::Event ev;
  ev.Type = out.HTTPStatus == 200 ? event::FILE_PRODUCE : event::FILE_PRODUCE_ERROR;
  ev.Basetype = "file";
  ev.ObjectId = file.Id;
  bj::array connInfos;
  // The peers' addresses stay out of the stored event, which clients read.
  for (const auto& c : conns) {
    connInfos.push_back(
        bj::object{{"Pointer", c.Pointer}, {"Reused", c.Reused}, {"WasIdle", c.WasIdle}});
  }
  ev.Info = event::Info{{"receipt", ReceiptValue(out.Receipt)},
                        {"recipe", bj::string(version.Base.RecipeName.Text())},
                        {"connInfos", std::move(connInfos)}};
  try {
    ev.SaveWithTX(ctx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    // logged by the save
  }
  return out;
}

void actionCopy(const global::Context& ctx, const std::shared_ptr<File>& file,
                filequeue::Priority priority) {
  const filesync::ClassExtensionMaxSize cem = base::WithContext(
      "Copy error", [&] { return filesync::CompileClassExtensionMaxSize(ctx, file->Filename); });
  const baseconfig::ProduceConfig& pc = ProduceConfigOf(ctx);
  if (!pc.Copy) throw base::Error("No copy config found");
  if (!file->RemoteUrl) throw base::Error("copy needs remote url");
  baseconfig::VersionReplacer repl;
  repl.Set("%_source.url%", file->RemoteUrl->String());
  repl.Set("%_source.extension%", cem.Extension);
  repl.Set("%upload_size_limit%", std::to_string(cem.MaxSize));
  const Produced p = base::WithContext("produce file failed",
                                       [&] { return produceFile(ctx, *file, repl, *pc.Copy); });
  base::WithContext("copy file failed", [&] {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      const bj::value receipt = ReceiptValue(p.Receipt);
      metadata::MetadataGroup job;
      for (const char* key : {"Start", "End", "Error", "Exec"}) {
        const bj::value* v = receipt.as_object().if_contains(key);
        job.Set(key, v != nullptr ? *v : bj::value(nullptr));
      }
      file->Metadata.Set("Job", std::move(job));
      std::string failure = p.Receipt.Error;
      // An answer other than 200 is a failed copy also when its receipt
      // names no error.
      if (failure.empty() && p.HTTPStatus != 200) {
        failure = base::Sprintf("Copy job failed with status %d", p.HTTPStatus);
      }
      filequeue::FileQueues queue;
      if (!failure.empty()) {
        file->SetStatus("error", failure);
      } else {
        file->SetStatus("pending_metadata_internal", "");
        queue.Add(*file, "metadata", priority);
      }
      baseconfig::Save(tx, file);
      queue.Save(tx);
    });
  });
}

void actionMetadata(const global::Context& ctx, const std::shared_ptr<File>& file,
                    filequeue::Priority priority) {
  const std::vector<baseconfig::ProduceVersionConfigMetadata> steps =
      baseconfig::CompileCustomMetadata(ctx, *file);
  metadata::Metadata gathered;
  for (const auto& step : steps) {
    global::Log(ctx)
        .Debug()
        .Str("File", file->String())
        .Str("Recipe", step.Base.RecipeName.Text())
        .Msgf("action metadata on file %d %s", file->Id, file->GetVersionName());
    metadata::Metadata md = base::WithContext("metadata get error",
                                              [&] { return filesync::Metadata(ctx, *file, step); });
    gathered.Merge(std::move(md));
  }
  if (steps.empty()) {
    global::Log(ctx)
        .Debug()
        .Str("file", file->String())
        .Msgf("no action metadata on file %d[%s]", file->Id, file->GetVersionName());
  }
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    std::shared_ptr<File> f = baseconfig::LoadByIdContext(tx, file->Id, {.Parent = true});
    f->Metadata.Merge(gathered);
    f->CompileTechnicalMetadata();
    const metadata::TechnicalMetadataParsed& t = f->TechnicalMetadata.Parsed;
    // What the technical metadata does not know keeps its stored value.
    if (t.Filesize != 0) f->Filesize = t.Filesize;
    if (!t.SHA256Hash.empty()) f->Hash = t.SHA256Hash;
    if (!t.MimeType.empty()) f->Mimetype = t.MimeType;
    filequeue::FileQueues queue;
    if (f->IsOriginal) {
      queue.Add(*f, "sync", priority);
      f->SetStatus("sync", "");
    } else {
      if (f->IdParent) queue.AddIDs({*f->IdParent}, "sync", priority);
      f->SetStatus("done", "");
    }
    baseconfig::Save(tx, f);
    queue.Save(tx);
  });
}

}  // namespace vyro::fileworker
