// The file list of an export: data file names, the output options of one
// export file, the object stream that feeds a data file, the asset entries
// of a file value and the data files of one batch.
#include <any>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/file_api.h"
#include "api/baseconfig/version_replacer.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/types/types.h"
#include "api/exports/errors.h"
#include "api/exports/export.h"
#include "api/mapping/mapping.h"
#include "api/object/codec/files.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/value.h"
#include "api/object/rights/file_rights.h"
#include "api/object/store/object_load.h"
#include "api/objectexport/mapped_xml.h"
#include "api/objectexport/object_stream.h"
#include "api/objectexport/objectexport.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/recover.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/tasks/tasks.h"
#include "mime/extensions.h"

namespace vyro::exports {

using datamodel::types::ValueType;
using object::ExportFileForObject;
using EntryList = std::vector<std::shared_ptr<ExportFileForObject>>;

namespace {

constexpr size_t kStreamQueue = 2000;
// Number of objects read by one object::Load call: 2500 pairs are loaded as 1000, 1000 and 500.
constexpr size_t kStreamChunk = 1000;
// The name made of the file's base name, a version suffix and the extension. A custom version in
// format "jpg" ends in "-custom.jpg" with it, see compileFilename.
constexpr std::string_view kOriginalTemplate =
    "%_asset.original_filename_base%%_asset.append_version%%_asset.append_extension%";

Time fileClockSeconds() { return std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now()); }

// Callers dereference the result at once, so a context without a session is treated as a
// programming fault and panics.
const user::Session& sessionOf(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  if (s == nullptr) throw base::Panic("exports: no session in context");
  return *s;
}

// The mask of the API id among all masks of all tables, first by table
// order, then by mask order.
const datamodel::Mask* maskByApiId(const datamodel::Datamodel& dm, int64_t apiId) {
  for (const auto& t : dm.Tables) {
    if (t == nullptr) continue;
    if (const datamodel::Mask* m = t->MaskByApiId(apiId)) return m;
  }
  return nullptr;
}

// The reader's side of an object stream: when the last reference goes,
// the queue is closed and the loading task waited for.
struct StreamReader {
  std::shared_ptr<objectexport::ObjectStream> stream;
  std::mutex mu;
  std::condition_variable cv;
  bool taskDone = false;
  // Closing comes first: it makes a pending or later Push return false, so the task can end.
  // Waiting without it could hang on a task that still has objects to deliver. The wait is needed
  // because the task signals through a raw pointer to this reader, which must stay alive until
  // taskDone is set.
  ~StreamReader() {
    stream->Close();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return taskDone; });
  }
};

// The metadata-tool arguments of a version entry for the value.
void setExiftoolArgs(database::Tx& tx, ExportFileForObject& entry, const object::Value& v,
                     const ExportVersion& version) {
  // A mapping set on the version wins, and MetadataFormat is looked at just when there is none.
  // Leaving early keeps ExiftoolArgs empty, which is also the result when the root object is
  // missing.
  std::shared_ptr<const mapping::Mapping> profile = version.metadataMapping;
  if (profile == nullptr) {
    const std::string& format = version.MetadataFormat;
    if (format == "remove") {
      // An empty assignment deletes the tags of a group in ExifTool, so these three arguments
      // strip IPTC, XMP and Photoshop data.
      entry.ExiftoolArgs = {"-IPTC:all=", "-XMP:all=", "-Photoshop:all="};
      return;
    }
    if (format != "standard") return;  // none, "keep" or unknown: nothing
    const object::Object* root = v.RootObject();
    if (root != nullptr) profile = root->CompileMappingImageExport();
    if (profile == nullptr) return;
  }
  object::Object* root = v.RootObject();
  if (root == nullptr) return;
  const global::Context& ctx = tx.Ctx();
  vcontext::Output out = vcontext::OutputExport(ctx);
  out.PrefLang = sessionOf(ctx).PrefLang(ctx);
  out.MaxLinkedObjectDepth = 1;
  out.LinkedObjectEmbedMode = "none";
  if (const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
    out.StandardLangs = bc->DatabaseLanguages;
  }
  base::WithContext("Producing ExiftoolCmds for object failed.", [&] {
    entry.ExiftoolArgs = objectexport::ExiftoolArgs(ctx, *root, *profile, out);
  });
}

// Refuses a file that is still being processed or has failed. The error names the file id and its
// status and is not turned into a warning by CompileExportFiles, so it ends the compilation.
void requireDone(const baseconfig::File& f) {
  if (f.Status != "done") throw ErrFileNotDone().File(f.Id).Status(f.Status);
}

}  // namespace

// Indexes count from 0 and names from 1. FirstIdx 0 and LastIdx 0 give "1.csv", while 0 and 999
// give "1-1000.csv".
std::string Export::buildPath(std::string_view extension, const ExportFile& f) const {
  if (f.FirstIdx == f.LastIdx) return base::Sprintf("%d.%s", f.FirstIdx + 1, extension);
  return base::Sprintf("%d-%d.%s", f.FirstIdx + 1, f.LastIdx + 1, extension);
}

std::string ExportFile::Basename() const {
  const size_t slash = Path.rfind('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Reads the row again by its key, ExportId and Path, which must be set beforehand. A missing row
// throws before anything is assigned, so the object stays as it was.
void ExportFile::Load(database::Tx& tx) {
  base::WithContext("ExportFile: Cannot load export file.", [&] {
    auto row = tx.Get<ExportFile>("SELECT * FROM export_file WHERE export_id = ? AND path = ?",
                                  {ExportId, Path});
    if (!row) throw rowsmith::ErrEmptyResult();
    // The assignment below replaces the whole object, including the pointers to the owning export.
    // Both are saved first: Export is a raw pointer that may point into standalone, and losing the
    // latter would leave it dangling.
    exports::Export* owner = Export;
    auto own = standalone;
    *this = std::move(*row);
    Export = owner;
    standalone = std::move(own);
  });
}

// Rebuilds the name segment by segment as a relative path. "/a//../b\c" becomes "a/bc": empty, "."
// and ".." segments are dropped, and so are backslashes and control characters. If nothing
// remains, the file id serves as the name.
std::string SafeAssetName(std::string_view name, int64_t fileId) {
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string seg;
    for (char c : name.substr(start, end - start)) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f || c == '\\') continue;
      seg.push_back(c);
    }
    // The test runs on the cleaned segment. A segment of two dots with a backslash between them
    // becomes ".." by the removal above and is dropped here, which a test on the raw text would
    // miss.
    if (!seg.empty() && seg != "." && seg != "..") {
      if (!out.empty()) out.push_back('/');
      out += seg;
    }
    start = end + 1;
  }
  return out.empty() ? std::to_string(fileId) : out;
}

// Translates the options of the owning export into those of the object output. Needs Export to be
// set and a session and base configuration in the context, and panics otherwise. The result of a
// data producer can hold a raw pointer to the export, so it must not outlive it.
vcontext::Output ExportFile::OutputContext(database::Tx& tx) const {
  const global::Context& ctx = tx.Ctx();
  if (Export == nullptr) throw base::Panic("ExportFile.OutputContext: export not set");
  exports::Export& e = *Export;
  vcontext::Output out = vcontext::OutputExport(ctx);
  if (!e.NoInheritance) {
    out.Inheritance = true;
    for (auto* linked : {&out.LinkedObjectOutput, &out.LinkedObjectOutputDeep}) {
      if (*linked == nullptr) continue;
      // The linked outputs are shared pointers, so each is copied before the flag is set. Setting
      // it in place would change it for other holders of the same output.
      auto copy = std::make_shared<vcontext::Output>(**linked);
      copy->Inheritance = true;
      *linked = std::move(copy);
    }
  }
  out.CSVExportOpts =
      std::make_shared<const vcontext::CSVExportOpts>(e.CSV ? *e.CSV : vcontext::CSVExportOpts{});
  out.CSVColumnNames = Info ? Info->CSVColumns : std::vector<std::string>{};

  const user::Session& session = sessionOf(ctx);
  out.User = session.User;
  out.PrefLang = session.PrefLang(ctx);
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (bc == nullptr) throw base::Panic("ExportFile.OutputContext: no base configuration");
  // Languages come from the base configuration when all are asked for, otherwise from the user.
  // Codes unknown to the base configuration are dropped. Without a user the session's preferred
  // languages stay as they are.
  if (e.AllLanguages) {
    out.PrefLang.Data = bc->DatabaseLanguages;
  } else if (session.User != nullptr) {
    baseconfig::LanguageConfigs data;
    for (const std::string& code : session.User->CompileDatabaseLanguages(ctx)) {
      if (const baseconfig::LanguageConfig* lc = bc->DatabaseLanguages.ByName(code)) {
        data.push_back(*lc);
      }
    }
    out.PrefLang.Data = std::move(data);
  }
  out.StandardLangs = out.PrefLang.Data;

  vcontext::ColumnFlags include;
  for (const ExportField& f : e.FieldList) {
    if (f.Type == "field") include.Set(f.ColumnApiName, true);
  }
  // An empty set means no restriction, as CompileExportFiles reads it. The "uxo_field" columns are
  // therefore added just when a "field" entry already restricts the output. With "book.cover" as
  // the sole "uxo_field" the set stays empty; adding it would cut the output down to that column.
  if (!include.empty()) {
    for (const ExportField& f : e.FieldList) {
      if (f.Type == "uxo_field" && !include.IsSet(f.ColumnApiName)) {
        include.Set(f.ColumnApiName, true);
      }
    }
  }
  out.IncludeColumns = std::move(include);
  out.FilenameTemplate = e.FilenameOriginal ? std::string(kOriginalTemplate) : e.FilenameTemplate;

  // Files of other producers, such as "file", have no object data to write, so they get neither
  // the export-files function nor the name map nor a merge depth.
  const bool data = Producer == "csv" || Producer == "xml" || Producer == "json";
  if (data) {
    if (e.allFileVersions) {
      out.ExportFilesForObjectsFunc = object::AllVersionsFunc;
    } else {
      // The options the function compiles with: these, without the function
      // itself (the file names ask the file flags, which would call it).
      auto captured = std::make_shared<vcontext::Output>(out);
      // The function keeps the export by raw pointer and the output as a copy taken at this point.
      // Settings made further down, such as the name map and the merge depth, are not part of that
      // copy.
      exports::Export* owner = Export;
      database::Tx fnTx = tx;
      out.ExportFilesForObjectsFunc = [owner, captured, fnTx](const object::Value& v) {
        // The lambda's captures are const, while CompileExportFiles takes a modifiable
        // transaction, so each call works on its own copy.
        database::Tx callTx = fnTx;
        EntryList entries = owner->CompileExportFiles(callTx, v, *captured).second;
        const int64_t objectId = v.context_.Object != nullptr ? v.context_.Object->Id : 0;
        auto byObject = owner->filenameInExport.find(objectId);
        for (const auto& entry : entries) {
          // Entries without a file version or path refer to no exported file of their own, so
          // there is no name to replace. This covers the data choices, whose path is cleared on
          // purpose.
          if (entry->FileVersion == nullptr || entry->Path.empty()) continue;
          if (byObject == owner->filenameInExport.end()) continue;
          // Replaces the compiled path by the one the file has in the export. With
          // filenameInExport[9][40] = "img/a.png", the entry of file 40 in object 9 points to
          // "img/a.png".
          auto it = byObject->second.find(entry->FileVersion->Id);
          if (it != byObject->second.end() && !it->second.empty()) entry->Path = it->second;
        }
        return entries;
      };
    }
    auto names = std::make_shared<vcontext::FilenameInExportMap>();
    names->Paths = e.filenameInExport;
    out.FilenameInExportMap = std::move(names);
  }
  if (Producer == "json" && e.JSONOneFilePerObject) out.JSONSingleObject = true;
  if (data) {
    // A merge depth that is refused is logged and the export goes on. A panic is passed on, as it
    // marks a programming fault and not a bad setting.
    try {
      out.SetMergeDepth(e.MergeLinkedObjects, static_cast<int>(e.MergeMaxDepth));
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& err) {
      global::Log(ctx).Error().Err(err).Msg("set merge depth problem");
    }
  }
  return out;
}

// Starts a task that loads the objects in chunks and pushes them into a queue while the caller
// reads. Pairs are copied into the task, so later changes to Info don't reach it. Errors inside
// the task arrive at the reader through Fail. Releasing the last reference to the result blocks
// until the task has ended.
std::shared_ptr<objectexport::ObjectStream> ExportFile::loadObjectStream(database::Tx& tx) const {
  auto reader = std::make_shared<StreamReader>();
  reader->stream = std::make_shared<objectexport::ObjectStream>(kStreamQueue);
  std::shared_ptr<objectexport::ObjectStream> stream = reader->stream;
  std::vector<std::vector<int64_t>> pairs =
      Info ? Info->ObjectInfo : std::vector<std::vector<int64_t>>{};
  // One level more than the merge depth: MergeMaxDepth 0 loads to depth 1, and 2 loads to depth 3.
  // A file without an export uses depth 1 with inheritance.
  const int64_t maxDepth = (Export != nullptr ? Export->MergeMaxDepth : 0) + 1;
  const bool inheritance = Export == nullptr || !Export->NoInheritance;
  StreamReader* done = reader.get();
  const global::Context& ctx = tx.Ctx();
  // Notifies while the lock is held. The waiting destructor can't go on before the lock is
  // released, so the condition variable still exists during the call.
  auto finish = [done] {
    std::lock_guard lock(done->mu);
    done->taskDone = true;
    done->cv.notify_all();
  };
  try {
    tasks::Go(ctx, "export object stream",
              [tx, stream, pairs = std::move(pairs), maxDepth, inheritance,
               finish](std::stop_token) mutable {
                // Signals the end on whichever way the task body is left, including the early
                // returns. Being declared first, it is destroyed after the other locals of the
                // body, so the reader is not released while they are still in use.
                struct Finish {
                  std::function<void()> f;
                  ~Finish() { f(); }
                } signal{finish};
                const global::Context& c = tx.Ctx();
                try {
                  auto dm = c.FindShared(datamodel::kCurrentKey);
                  if (dm == nullptr) throw base::Panic("export object stream: no data model");
                  object::LoadContext lc;
                  lc.Parent = lc.Values = lc.HasChildren = lc.Reverse = lc.Children = true;
                  lc.Collection = lc.FirstVersion = true;
                  lc.MaxDepth = static_cast<int32_t>(maxDepth);
                  lc.Inheritance = inheritance;
                  for (size_t start = 0; start < pairs.size(); start += kStreamChunk) {
                    // Checked before each chunk, so a reader that has stopped does not cost
                    // another database load.
                    if (stream->Closed()) return;
                    object::ObjectList list;
                    const size_t end = std::min(pairs.size(), start + kStreamChunk);
                    for (size_t i = start; i < end; ++i) {
                      const auto& p = pairs[i];
                      auto o = std::make_shared<object::Object>();
                      // A pair is the object id and the API id of its mask. {9, 3} loads object 9
                      // with mask 3, and a missing or zero second value leaves the mask unset.
                      o->Id = p.empty() ? 0 : p[0];
                      o->context_.datamodel = dm;
                      const int64_t maskId = p.size() > 1 ? p[1] : 0;
                      if (maskId != 0) {
                        const datamodel::Mask* m = maskByApiId(*dm, maskId);
                        if (m == nullptr) {
                          const std::string text =
                              base::Sprintf("Export: Not found mask with id: %d", maskId);
                          global::Log(c).Error().Msg(text);
                          // An unknown mask fails the stream as a whole and not just this object.
                          // Its chunk is not loaded, though objects of earlier chunks may already
                          // have reached the reader.
                          stream->Fail(std::make_exception_ptr(base::Error(text)));
                          return;
                        }
                        o->SetMask(m);
                      }
                      list.push_back(std::move(o));
                    }
                    try {
                      object::Load(tx, list, lc);
                    } catch (const base::Panic&) {
                      // Passes the panic to the outer handlers, which report it through Fail as
                      // well. It thus reaches the reader as a stream error and does not leave the
                      // task.
                      throw;
                    } catch (const std::exception& err) {
                      global::Log(c).Error().Err(err).Msg("ExportFile: Error loading objects");
                      stream->Fail(std::make_exception_ptr(
                          base::Wrap(err, "ExportFile: Error loading objects")));
                      return;
                    }
                    for (const auto& o : list) {
                      if (!stream->Push(o)) return;  // the reader stopped
                    }
                  }
                  stream->Close();
                } catch (const std::exception& err) {
                  global::Log(c).Error().Err(err).Msg("ExportFile: Error loading objects");
                  stream->Fail(std::make_exception_ptr(base::Error(
                      std::string("ExportFile: Error loading objects: ") + err.what())));
                } catch (...) {
                  stream->Fail(std::make_exception_ptr(
                      base::Error("ExportFile: Error loading objects: unknown fault")));
                }
              });
  } catch (...) {
    // No task exists to signal the end when starting it throws. Without this call the reader's
    // destructor would wait forever while the exception unwinds.
    finish();
    throw;
  }
  // The returned pointer addresses the stream but shares ownership of the reader. Callers see a
  // plain stream, and dropping the last copy still runs the closing and waiting in the destructor.
  return std::shared_ptr<objectexport::ObjectStream>(reader, stream.get());
}

// Resolves one configured version to an entry with its file, name and path. A null result means
// the version does not exist for this value and is skipped. An unknown type or a missing version
// name throws, and so does a missing right, which CompileExportFiles turns into a warning. The
// file of the value must be done, even if another version is chosen.
std::shared_ptr<ExportFileForObject> exportFileForObjectFromExportVersion(
    database::Tx& tx, const object::Value& v, const vcontext::Output& out,
    const ExportVersion& version) {
  if (v.ValueFile == nullptr || v.ValueFile->File == nullptr) return nullptr;
  const std::shared_ptr<baseconfig::File>& file = v.ValueFile->File;
  requireDone(*file);
  auto entry = std::make_shared<ExportFileForObject>();
  entry->Original = std::make_shared<object::Value>(v);
  const baseconfig::File* rightFile = file.get();
  std::string rightVersion = file->IsOriginal ? "original" : file->VersionName;
  std::string warnName = file->Filename;
  int64_t warnId = file->Id;
  const std::string& kind = version.Type;
  if (kind == "custom") {
    // FileVersion stays unset, as a custom version has no stored file yet. The rights are checked
    // on the source file, and the settings travel in CustomVersionInfo for compileFilename.
    entry->VersionName = "_custom";
    entry->CustomVersionInfo = version.Custom ? *version.Custom : ExportCustomVersion{};
  } else if (kind == "current") {
    entry->FileVersion = file;
    entry->VersionName = "_current";
  } else if (kind == "version") {
    if (version.Version.empty()) {
      throw base::Error(
          base::Sprintf("Unable to export type \"%s\" in file class \"%s\". Version missing.", kind,
                        file->Class));
    }
    entry->VersionName = version.Version;
    const int64_t objectId = v.context_.Object != nullptr ? v.context_.Object->Id : 0;
    std::shared_ptr<baseconfig::File> chosen;
    for (const auto& child : file->Versions) {
      if (child == nullptr || child->VersionName != version.Version) continue;
      // A version with ObjectIds belongs to those objects alone. With ObjectIds {9} it is passed
      // over for object 7, and a value without an object counts as object 0. The first version
      // that fits is taken.
      if (!child->ObjectIds.empty() && std::find(child->ObjectIds.begin(), child->ObjectIds.end(),
                                                 objectId) == child->ObjectIds.end()) {
        continue;
      }
      chosen = child;
      break;
    }
    if (chosen == nullptr) return nullptr;
    entry->FileVersion = chosen;
    rightFile = chosen.get();
    rightVersion = chosen->VersionName;
    warnId = chosen->Id;
    warnName = chosen->Parent ? chosen->VersionFilename() : chosen->Filename;
  } else if (kind == "original") {
    entry->VersionName = "original";
    // The original is searched among the files of the same column, because the rights, name and
    // values must come from the file as it is held there.
    const int64_t root = file->RootID();
    const object::Value* column = v.ParentValue();
    std::shared_ptr<object::ValueFile> rootFile;
    size_t rootIdx = 0;
    if (column != nullptr) {
      for (size_t i = 0; i < column->Files.size(); ++i) {
        const auto& f = column->Files[i];
        if (f != nullptr && f->File != nullptr && f->File->Id == root) {
          rootFile = f;
          rootIdx = i;
          break;
        }
      }
    }
    if (root == file->Id) {
      // The file is its own original, so it can be used even if the column does not list it.
      entry->FileVersion = rootFile != nullptr ? rootFile->File : file;
    } else {
      // The original is not part of this column, so there is nothing to export for it here.
      if (rootFile == nullptr) return nullptr;
      // The copied value is refilled from the original's position in the column, so the file name
      // is later compiled from the original and not from the derived file. The caller's value
      // stays unchanged.
      auto copy = std::make_shared<object::Value>(v);
      object::FillFileValue(*copy, *column, rootIdx);
      entry->Original = copy;
      entry->FileVersion = rootFile->File;
      rightFile = rootFile->File.get();
      warnId = rightFile->Id;
      warnName = rightFile->Filename;
    }
    rightVersion = "original";
  } else {
    throw base::Error(
        base::Sprintf("Unable to export type \"%s\" in file class \"%s\"", kind, file->Class));
  }

  bool download = false;
  try {
    // The right is asked for by file class and version: class "image" with version "small" is
    // checked as "image.small". An ordinary error during the check counts as no access, while a
    // panic is passed on.
    download = object::AccessFile(tx, *rightFile, rightFile->Class + "." + rightVersion);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    download = false;
  }
  if (!download) throw ErrWarningExportFile().ID(warnId).Name(warnName);
  entry->Path = base::Sprintf("files/%s", compileFilename(*entry, out));
  return entry;
}

// Fills the file name template with the values of the exported file. An entry without a value
// gives an empty name.
std::string compileFilename(const ExportFileForObject& entry, const vcontext::Output& out) {
  if (entry.Original == nullptr) return "";
  // The flags would ask the export-files function for custom versions,
  // which compiles file names again.
  vcontext::Output plain = out;
  plain.ExportFilesForObjectsFunc = nullptr;
  const baseconfig::ApiFlags flags = object::FlagsForFile(*entry.Original, plain);
  baseconfig::VersionReplacer repl;
  if (flags.VersionReplacer != nullptr) repl = *flags.VersionReplacer;
  const bool custom = entry.VersionName == "_custom";
  // A custom version has no file of its own, so the placeholders are taken from the source file.
  // Its extension and version suffix are then corrected below.
  const baseconfig::File* assetOf =
      custom ? (entry.Original->ValueFile ? entry.Original->ValueFile->File.get() : nullptr)
             : entry.FileVersion.get();
  if (assetOf != nullptr) baseconfig::AddToVersionReplacer(*assetOf, repl);
  if (custom) {
    const auto* settings = std::any_cast<ExportCustomVersion>(&entry.CustomVersionInfo);
    const std::string format = settings != nullptr ? settings->Format : "";
    // "keep" and an empty format leave the source extension in place. Otherwise the bare and the
    // dotted placeholder are set together, "jpg" and ".jpg", since a template may use either.
    if (format != "keep" && !format.empty()) {
      repl.Set("%_asset.extension%", format);
      repl.Set("%_asset.append_extension%", "." + format);
    }
    repl.Set("%_asset.version%", "_custom");
    repl.Set("%_asset.append_version%", "-custom");
  }
  return repl.Replace(flags.FilenameTemplate);
}

// Returns the warnings and the entries for one file value. A "uxo_field" for the column decides
// through its asset choices and its data choices, which add up. Without one, a column that is not
// restricted away yields a bare entry with just the value. A value that is no file gives an empty
// result.
std::pair<std::vector<std::string>, EntryList> Export::CompileExportFiles(
    database::Tx& tx, const object::Value& v, const vcontext::Output& out) {
  std::pair<std::vector<std::string>, EntryList> result;
  auto& [warnings, entries] = result;
  if (v.Type != ValueType::kFile || v.ValueFile == nullptr || v.ValueFile->File == nullptr) {
    return result;
  }
  const global::Context& ctx = tx.Ctx();
  const baseconfig::File& file = *v.ValueFile->File;
  const std::string name = v.FullApiName();
  const bool requested = out.IncludeColumns.empty() || out.IncludeColumns.IsSet(name);
  const ExportField* field = FieldList.ByColumnApiName(name, "uxo_field");
  const object::Object* holder = v.context_.Object;
  const int64_t systemObjectId = holder != nullptr ? holder->SystemObjectId : 0;

  auto compute = [&](const ExportVersion& version, const char* context) {
    return base::WithContext(context, [&]() -> std::shared_ptr<ExportFileForObject> {
      try {
        // A missing right is caught inside the context wrapper, so it becomes a warning and this
        // version is left out while the others continue. Other errors pass through and get the
        // context text.
        return exportFileForObjectFromExportVersion(tx, v, out, version);
      } catch (const ErrWarningExportFileError& w) {
        warnings.push_back(w.what());
        return nullptr;
      }
    });
  };
  auto skipped = [&](const std::string& versionName) {
    global::Log(ctx).Info().Msgf("Skipping version %q for export. File: %d. System Object ID: %d",
                                 versionName, file.Id, systemObjectId);
  };

  if (field != nullptr) {
    if (field->Files) {
      const object::Value* column = v.ParentValue();
      bool hasChoice = false;
      if (column != nullptr) {
        for (const auto& f : column->Files) {
          if (f != nullptr && f->File != nullptr && Assets.contains(std::to_string(f->File->Id))) {
            hasChoice = true;
            break;
          }
        }
      }
      ExportVersions classVersions;
      if (auto it = Classes.find(file.Class); it != Classes.end()) classVersions = it->second;
      const bool preferred = v.ValueFile->Preferred;
      ExportVersions list;
      if (hasChoice) {
        ExportAsset asset;
        if (auto it = Assets.find(std::to_string(file.Id)); it != Assets.end()) asset = it->second;
        // A file without a choice of its own follows the preferred rule: it exports the versions
        // of its class if it is the preferred file, and nothing otherwise. "dont_export" leaves
        // the list empty, "export_versions" takes the asset's own list, and other values use the
        // class versions even for a file that is not preferred.
        if (asset.ExportType.empty()) {
          if (preferred) list = classVersions;
        } else if (asset.ExportType == "dont_export") {
        } else if (asset.ExportType == "export_versions") {
          list = asset.Versions;
        } else {
          list = classVersions;
        }
      } else if (preferred) {
        list = classVersions;
      }
      for (const ExportVersion& version : list) {
        auto entry = compute(version, "Getting versions");
        if (entry == nullptr) {
          skipped(version.Version.empty() ? version.Type : version.Version);
          continue;
        }
        setExiftoolArgs(tx, *entry, v, version);
        entries.push_back(std::move(entry));
      }
    }
    for (const ExportFieldData& choice : field->Data.value_or(std::vector<ExportFieldData>{})) {
      std::vector<std::string> parts;
      for (size_t start = 0;;) {
        const size_t dot = choice.Version.find('.', start);
        parts.push_back(choice.Version.substr(
            start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      std::string versionName;
      // "image.small" applies to files of class "image" and selects version "small"; files of
      // other classes skip the choice. A text without exactly one dot leaves the name empty, which
      // does for types such as "original" but makes type "version" throw for its missing name.
      if (parts.size() == 2) {
        if (parts[0] != file.Class) continue;
        versionName = parts[1];
      }
      ExportVersion version;
      version.Type = choice.Type;
      version.Version = versionName;
      auto entry = compute(version, "Getting data version");
      if (entry == nullptr) {
        skipped(versionName.empty() ? choice.Type : versionName);
        continue;
      }
      entry->DataFormat = choice.Format;
      // A data choice describes how the file appears inside the data and adds no file to the
      // export. The empty path also keeps the function in OutputContext from giving it an export
      // name.
      entry->Path.clear();
      entries.push_back(std::move(entry));
    }
  } else if (!requested) {
    global::Log(ctx).Trace().Msgf("File not requested by output: %q", name);
    return result;
  } else {
    auto entry = std::make_shared<ExportFileForObject>();
    entry->Original = std::make_shared<object::Value>(v);
    entries.push_back(std::move(entry));
  }
  for (const std::string& w : warnings) global::Log(ctx).Debug().Msgf("Warning %q", w);
  // Checked at the end so that the bare entries, which did not pass through
  // exportFileForObjectFromExportVersion, are covered as well. One unfinished file throws and
  // discards the whole result.
  for (const auto& entry : entries) {
    if (entry->FileVersion != nullptr) requireDone(*entry->FileVersion);
    if (entry->Original != nullptr && entry->Original->ValueFile != nullptr &&
        entry->Original->ValueFile->File != nullptr) {
      requireDone(*entry->Original->ValueFile->File);
    }
  }
  return result;
}

// Wraps a stored file that belongs to no saved export. A minimal export is created to own it, with
// the session's user if there is one. A null file leaves id, size and content type at their
// defaults.
ExportFile ExportFileFromFile(const global::Context& ctx, std::shared_ptr<baseconfig::File> file) {
  ExportFile f;
  f.standalone = std::make_shared<exports::Export>();
  if (const user::Session* s = user::SessionFromContext(ctx); s != nullptr && s->User) {
    f.standalone->UserId = s->User->Id;
    f.standalone->user = std::const_pointer_cast<user::User>(s->User);
  }
  // Export is a raw pointer into standalone. Copies of the file share standalone, which keeps the
  // pointer valid for as long as one of them exists.
  f.Export = f.standalone.get();
  if (file != nullptr) {
    f.FileID = file->Id;
    f.FileSize = file->Filesize;
    f.ContentType = mime::TypeByExtension("." + file->Extension);
  }
  f.File = std::move(file);
  f.Producer = "file";
  return f;
}

// Turns one batch of objects into its data files, ordered XML, JSON, CSV. The files are copies of
// the template with a common creation time. XML and JSON can be split into one file per object,
// while CSV gives one file per batch. Computing the CSV columns loads the objects, so the
// transaction and context must be ready for that.
ExportFiles Export::ExpandDataFiles(database::Tx& tx, const ExportFile& tmpl) {
  ExportFile base = tmpl;
  base.ExportId = Id;
  base.Export = this;
  base.DateCreated = fileClockSeconds();
  if (!base.Info) base.Info.emplace();
  // A reference into base, which stays unchanged from here on. The files below are copies, so
  // replacing their ObjectInfo does not disturb the loop over the pairs.
  const auto& pairs = base.Info->ObjectInfo;
  ExportFiles xml, json, csv;
  auto expand = [&](const std::string& producer, const std::string& ext, bool perObject,
                    ExportFiles& into) {
    ExportFile f = base;
    f.Producer = producer;
    f.ContentType = ContentType(producer);
    f.Info->CSVColumns.clear();
    // A shared file is created even when the batch is empty, whereas the split form then creates
    // none.
    if (!perObject) {
      f.Path = buildPath(ext, f);
      into.push_back(std::move(f));
      return;
    }
    for (size_t k = 0; k < pairs.size(); ++k) {
      ExportFile one = f;
      one.Info->ObjectInfo = {pairs[k]};
      // The index continues from the start of the batch. With FirstIdx 10, the third pair (k = 2)
      // gets index 12 and the path "13.xml".
      one.FirstIdx = one.LastIdx = base.FirstIdx + static_cast<int64_t>(k);
      one.Path = buildPath(ext, one);
      into.push_back(std::move(one));
    }
  };
  if (XML) expand("xml", "xml", XMLOneFilePerObject, xml);
  if (JSON) expand("json", "json", JSONOneFilePerObject, json);
  if (CSV) {
    ExportFile f = base;
    f.Producer = "csv";
    f.ContentType = ContentType("csv");
    f.Info->CSVColumns.clear();
    f.Path = buildPath("csv", f);
    base::WithContext("Unable to load columns for csv export", [&] {
      // The column names depend on the objects, so the batch is read once here just to collect
      // them. They are kept in Info, from where OutputContext hands them to a later output. The
      // stream is local to this lambda, so the loading task has ended before the file is added.
      const vcontext::Output out = f.OutputContext(tx);
      std::shared_ptr<objectexport::ObjectStream> stream = f.loadObjectStream(tx);
      f.Info->CSVColumns = objectexport::CSVColumnNames(tx.Ctx(), *stream, out);
    });
    csv.push_back(std::move(f));
  }
  ExportFiles outFiles = std::move(xml);
  for (auto& f : json) outFiles.push_back(std::move(f));
  for (auto& f : csv) outFiles.push_back(std::move(f));
  return outFiles;
}

}  // namespace vyro::exports
