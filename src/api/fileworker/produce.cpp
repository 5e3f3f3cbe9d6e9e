/*
 * Runs one produce job for a file and decides what happens to the file next. The file's object
 * placeholders and its version configuration are gathered first, then produceFile does the work
 * outside any write transaction opened here. A job that fails is not thrown onward: its text
 * becomes the file's "error" status, while panics and requeueable errors leave the function
 * without a status being written. Result, new filename and follow-up queue entries are saved in
 * one write transaction.
 */
#include <memory>
#include <optional>
#include <string>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/callback/callback.h"
#include "api/baseconfig/cookbook.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/produce_config.h"
#include "api/baseconfig/version_replacer.h"
#include "api/filesync/metadata_job.h"
#include "api/fileworker/fileworker.h"
#include "api/fileworker/internal.h"
#include "api/object/codec/files.h"
#include "api/object/store/object_load.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/logging/log.h"
#include "db/filequeue/filequeue.h"

namespace vyro::fileworker {

using baseconfig::File;

namespace {

// The placeholders of the first object that holds the file; an empty set
// without one.
baseconfig::VersionReplacer ObjectReplacer(const global::Context& ctx, const File& file) {
  if (file.ObjectIds.empty()) return {};
  object::ObjectList objects;
  auto o = std::make_shared<object::Object>();
  o->Id = file.ObjectIds[0];
  objects.push_back(o);
  base::WithContext("Unable to load object", [&] {
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      // Load fills the object behind the shared pointer in the list, so o carries the loaded
      // values once the read transaction is over.
      object::Load(tx, objects,
                   {.Parent = true,
                    .Values = true,
                    .HasChildren = true,
                    .Reverse = true,
                    .Children = true,
                    .MaxDepth = 1});
    });
  });
  return object::FileVersionReplacer(o.get());
}

// The version configuration of the file: the produce entry for produce
// options (whose placeholders join repl), else the version of the file's
// (or its parent's) class by name, "original" for an original.
baseconfig::ProduceVersionConfig VersionConfigOf(const global::Context& ctx, const File& file,
                                                 baseconfig::VersionReplacer& repl) {
  const baseconfig::ProduceConfig& pc = ProduceConfigOf(ctx);
  if (file.IsOriginal && file.ProduceOpts) {
    if (!pc.Produce) throw base::Error("No produce config found");
    // This changes the caller's replacer, so the version configuration has to be resolved before
    // repl is handed to produceFile.
    file.ProduceOpts->FillReplacer(repl);
    return *pc.Produce;
  }
  std::string cls;
  std::string ext;
  std::string name;
  if (file.IsOriginal) {
    const baseconfig::FileClass fc = pc.ClassExtension(file.Filename);
    if (fc.Class == "unknown") {
      throw base::Error("Unable to produce original from unknown file class");
    }
    cls = fc.Class;
    ext = fc.Extension;
    name = "original";
  } else {
    // A version is classed by its parent's class and extension. Without a parent both stay empty
    // and the lookup below runs with empty strings.
    if (file.Parent) {
      cls = file.Parent->Class;
      ext = file.Parent->Extension;
    }
    name = file.VersionName;
  }
  const std::optional<baseconfig::ClassProduceConfig> classConfig = pc.ProduceClass(ctx, cls, ext);
  const baseconfig::ProduceVersionConfigs versions =
      baseconfig::ClassProduceConfig::ProduceVersions(ctx, classConfig ? &*classConfig : nullptr,
                                                      ext);
  const baseconfig::ProduceVersionConfig* v = versions.ByName(name);
  if (v == nullptr) {
    throw base::Error(base::Sprintf("Version not found class: %q ext: %q", cls, ext));
  }
  // Returned by value because v points into versions, which ends with this function.
  return *v;
}

// The failure of a production: the job's error, the receipt's, or an
// answer other than 200 without one.
std::optional<std::string> ProductionFailure(const std::optional<std::string>& jobError,
                                             const Produced& p) {
  // The thrown error comes first: when produceFile threw, p is still a default Produced and its
  // receipt and status say nothing about the job.
  if (jobError) return jobError;
  if (!p.Receipt.Error.empty()) return p.Receipt.Error;
  if (p.HTTPStatus != 200) return base::Sprintf("Produce job failed with status %d", p.HTTPStatus);
  return std::nullopt;
}

// The job succeeded: metadata read back and merged, size, hash and MIME
// type from it, class and status.
void RecordSuccess(const global::Context& ctx, File& g, const Produced& p) {
  g.StatusPercentDone = 100;
  const bool withMetadata = p.Recipe != nullptr && p.Recipe->ProvidesMetadata();
  if (withMetadata) {
    base::WithContext("Unable to read back metadata", [&] {
      // One job may have run several commands; the metadata files of each are merged into the same
      // groups.
      for (const execserver::ExecResult& result : p.Receipt.Exec) {
        g.Metadata.MergeGroups(filesync::ReadBackMetadata(ctx, p.Recipe->Metadata, result.Files));
      }
    });
    g.CompileTechnicalMetadata();
    g.Metadata.Group(metadata::kGroupTechnical).Set("_version_produced_metadata", true);
    g.CompileTechnicalMetadata();
    // Parsed is read only after the second compile, which runs with the flag above already set in
    // the technical group.
    const metadata::TechnicalMetadataParsed& t = g.TechnicalMetadata.Parsed;
    g.Filesize = t.Filesize;
    g.Hash = t.SHA256Hash;
    g.Mimetype = t.MimeType;
    // A job can answer 200 and still leave an empty file, so a size of 0 counts as an error.
    if (g.Filesize != 0) {
      g.SetStatus("done", "");
    } else {
      g.SetStatus("error", "Version produced with filesize 0");
    }
  }
  g.Class = baseconfig::CompileClass(ctx, g.Filename);
  // Custom metadata still to be collected puts the file in a waiting status, which actionProduce
  // turns into a "metadata" queue entry. A file with neither recipe metadata nor custom metadata
  // has nothing to describe it and ends as an error.
  if (!baseconfig::CompileCustomMetadata(ctx, g).empty()) {
    g.SetStatus("pending_metadata_internal", "");
  } else if (!withMetadata) {
    g.SetStatus("error", "Version produced without metadata");
  }
  const int64_t logId = g.IdParent.value_or(g.Id);
  if (g.IsOriginal) {
    global::Log(ctx).Debug().Msgf("File %d Original produced", g.Id);
  } else {
    global::Log(ctx).Debug().Msgf("File %d Version %q (id: %d) produced. Status: %s", logId,
                                  g.VersionName, g.Id, g.Status);
  }
}

}  // namespace

void actionProduce(const global::Context& ctx, const std::shared_ptr<File>& file,
                   filequeue::Priority priority) {
  baseconfig::VersionReplacer repl = ObjectReplacer(ctx, *file);
  const baseconfig::ProduceVersionConfig version = VersionConfigOf(ctx, *file, repl);
  // An original without produce options is produced from itself; the
  // reference ends with the job, so that the record holds no cycle.
  const bool ownSource = file->IsOriginal && !file->ProduceOpts;
  if (ownSource) file->Source = file;
  // Covers the exits by exception between here and the reset below, such as a missing
  // configuration of the job or a requeueable error. It refers to the caller's pointer and does
  // not own a copy.
  struct DropOwnSource {
    const std::shared_ptr<File>& f;
    bool own;
    ~DropOwnSource() {
      if (own) f->Source.reset();
    }
  } dropOwnSource{file, ownSource};
  // Versions, and originals with produce options, must arrive with Source already set.
  if (!file->Source) {
    throw base::Error(
        base::Sprintf("source version %q not found for file %d", version.SourceVersion, file->Id));
  }
  // Taken before the job because produceFile gets the file itself and may change it. The original
  // keeps its base name and takes the extension it has afterwards: "scan.tif" with extension "pdf"
  // is stored as "scan.pdf".
  const std::string withoutExt = file->IsOriginal ? file->FilenameWithoutExt() : "";

  Produced produced;
  std::optional<std::string> jobError;
  try {
    // Panics and requeueable errors pass through, so neither the status nor the queue is touched
    // for them. Other exceptions are kept as text and recorded in the transaction below.
    produced = produceFile(ctx, *file, repl, version);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    if (baseconfig::callback::IsRequeueable(e)) throw;
    jobError = e.what();
  }
  // The source is dropped after success and failure alike, before the file is saved; the guard
  // then has nothing left to do.
  file->Source.reset();
  dropOwnSource.own = false;

  base::WithContext("action produce", [&] {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      File& g = *file;
      g.Filename = g.IsOriginal ? withoutExt + "." + g.Extension : g.VersionFilename();
      const int64_t logId = g.IdParent.value_or(g.Id);
      const std::optional<std::string> failure = ProductionFailure(jobError, produced);
      if (failure) {
        global::Log(ctx).Debug().Msgf(jobError ? "File %d Version %q (id: %d) produce error: %q"
                                               : "File %d Version %q (id: %d) produce error: %v",
                                      logId, g.GetVersionName(), g.Id, *failure);
        g.SetStatus("error", *failure);
      } else {
        RecordSuccess(ctx, g, produced);
      }
      filequeue::FileQueues queue;
      // Waiting for metadata comes before the original/version split, so both kinds take this
      // path.
      if (g.Status == "pending_metadata_internal") {
        queue.Add(g, "metadata", priority);
      } else if (g.IsOriginal) {
        // An original whose production failed stays "error": moving it on
        // to "done" would show a file without bytes as finished.
        if (!failure) {
          g.SetStatus("sync", "");
          queue.Add(g, "sync", priority);
        }
      } else if (g.IdParent) {
        // For a version the parent is queued, not the version, and this happens after a failed
        // production too. Version 12 of file 7 queues "sync" for 7.
        queue.AddIDs({*g.IdParent}, "sync", priority);
      }
      // Status and queue entries share the transaction, so a worker cannot see the follow-up job
      // without the status it belongs to.
      baseconfig::Save(tx, file);
      queue.Save(tx);
    });
  });
}

}  // namespace vyro::fileworker
