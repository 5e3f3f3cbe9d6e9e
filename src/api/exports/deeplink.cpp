// Deep links: the path grammar below "/api/v1/objects" and the resolution
// of a selection into an in-memory export file.
#include "api/exports/deeplink.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/produce_config.h"
#include "api/bestmask/bestmask.h"
#include "api/datamodel/datamodel.h"
#include "api/exports/errors.h"
#include "api/object/codec/standard.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_files.h"
#include "api/object/model/value.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/lookup_find.h"
#include "api/object/store/object_list.h"
#include "api/object/store/object_load.h"
#include "api/objectexport/object_stream.h"
#include "api/objectexport/objectexport.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"

namespace vyro::exports {
namespace {

// Plain failures become the object-path error of the path; typed ones pass.
template <class F>
auto WithPath(const std::string& path, F&& f) -> decltype(f()) {
  // The order of the handlers matters: a panic leaves first, before the wider handlers can wrap
  // it. Typed errors, such as the one for disabled access by id, keep their kind, and the rest
  // gets the path attached.
  try {
    return f();
  } catch (const base::Panic&) {
    throw;
  } catch (const base::Error& e) {
    if (e.IsTyped()) throw;
    throw ErrApiObjectPath().Path(path).Wrap(e);
  } catch (const std::exception& e) {
    throw ErrApiObjectPath().Path(path).Wrap(e);
  }
}

// Reads elements left to right; past the end every argument is empty.
class Cursor {
 public:
  explicit Cursor(std::vector<std::string> parts) : parts_(std::move(parts)) {}
  bool Done() const { return pos_ >= parts_.size(); }
  // A missing argument reads as an empty string and the position stays at the end.
  // ApiObjectsPathSelect drops empty elements beforehand, so an empty result can only mean that
  // the path has ended.
  std::string Next() { return pos_ < parts_.size() ? parts_[pos_++] : std::string(); }
  // Looks without consuming, which lets optional elements be tested and left for the main loop.
  std::string Peek() const { return pos_ < parts_.size() ? parts_[pos_] : std::string(); }
  void Skip() {
    if (pos_ < parts_.size()) ++pos_;
  }

 private:
  std::vector<std::string> parts_;
  size_t pos_ = 0;
};

// Throws a plain error, which the surrounding WithPath turns into the object-path error.
[[noreturn]] void Fail(std::string text) { throw base::Error(std::move(text)); }

// Callers compare the result with 1, so 0 is refused or, for the row in FilePart, taken as "no row
// given".
int64_t Number(const std::string& text) { return base::GetInt(text, 0); }

// The optional "version", "latest" or "date" right after the id or UUID.
void VersionPart(Cursor& c, PathSelect& s) {
  // The word is only peeked at: anything but the three known words stays in place and is read as
  // the next selector. "latest" is consumed without setting a field, so it equals leaving the part
  // out.
  const std::string word = c.Peek();
  if (word == "version") {
    c.Skip();
    const std::string text = c.Next();
    s.Version = Number(text);
    // This also catches a path that ends right after "version", where the text is empty.
    if (s.Version < 1) Fail(base::Sprintf("version needs to be >= 1 but is %q", text));
  } else if (word == "latest") {
    c.Skip();
  } else if (word == "date") {
    c.Skip();
    s.VersionDate = c.Next();
    if (s.VersionDate.empty()) {
      Fail(base::Sprintf("date needs a valid ISO 8601 data but is %q", s.VersionDate));
    }
  }
}

void FormatPart(Cursor& c, PathSelect& s, const baseconfig::BaseConfig& bc) {
  const std::string name = c.Next();
  // These formats consume one more element whatever it says. In "format/csv/list.csv" the name is
  // dropped, but a selector put directly after the format would be dropped too, so selectors
  // belong before it or after a file name.
  if (name == "csv" || name == "json" || name == "html" || name == "xml_ambrel") {
    s.Format = name;
    // Room for a file name that browsers show; never read.
    c.Skip();
    return;
  }
  if (name == "xslt") {
    const std::string sheet = c.Next();
    // The sheet is resolved while the path is parsed, so an unknown name or a file with another
    // extension fails before an object is loaded.
    const baseconfig::XSLTSheet* x = bc.XSLTSheets.ByName(sheet);
    if (x == nullptr || x->XSLT == nullptr) Fail(base::Sprintf("xslt/%s file not found", sheet));
    if (x->XSLT->Extension != "xslt") {
      Fail(base::Sprintf("xslt/%s file needs to be \"xslt\" but is %q", sheet, x->XSLT->Extension));
    }
    s.Format = name;
    s.FormatXSLT = x->XSLT;
    return;
  }
  if (name == "iiif") {
    const std::string v = c.Next();
    const std::string m = c.Next();
    // Only "iiif/v3/manifest.json" is accepted, and only as the end of the path. This test refuses
    // a file selected earlier, and the Done test below rules out one selected later.
    if (!s.File.empty() || v != "v3" || m != "manifest.json") {
      Fail("iiif/ missing additonal path information");
    }
    if (!c.Done()) Fail("iiif/ for objects must end in iiif/v3/manifest.json");
    s.Format = name;
    return;
  }
  Fail(base::Sprintf(
      "format %q is unknown, allowed \"json\", \"xml_ambrel\", \"csv\", \"html\", \"xslt\", "
      "\"iiif\".",
      name));
}

void FilePart(Cursor& c, PathSelect& s) {
  const std::string kind = c.Next();
  // These three kinds share one check, as ids and positions both start at 1; the number then goes
  // to the field of its kind.
  if (kind == "id" || kind == "all" || kind == "standard") {
    const std::string text = c.Next();
    const int64_t n = Number(text);
    if (n < 1) Fail(base::Sprintf("file/%s number must be >= 1 but is %q", kind, text));
    (kind == "id" ? s.FileID : kind == "all" ? s.FileAll : s.FileStandard) = n;
  } else if (kind == "column") {
    s.FileColumn = c.Next();
    if (s.FileColumn.empty()) Fail("file/column missing <column-name>");
    // The row is optional. "file/column/image/2" selects row 2, while in
    // "file/column/image/file_browser/1" the next word is no row and stays for the main loop. A
    // row of 0 is not consumed either, and the main loop then rejects it as an unknown element.
    const int64_t row = Number(c.Peek());
    if (row >= 1) {
      s.FileColumnNth = static_cast<int>(row);
      c.Skip();
    }
  } else {
    Fail(base::Sprintf("file/%q is invalid", kind));
  }
  // A non-empty File is what later tells CompileExportFile to deliver a file instead of the
  // object's data.
  s.File = kind;
}

}  // namespace

// Reads the selectors in a loop, counts each kind and checks the counts at the end, so their order
// is mostly free. For "id/12/format/csv" the result has object 12, format "csv", version name
// "original" and the preferred browser file. Throws on the first element it can't use.
PathSelect ApiObjectsPathSelect(const global::Context& ctx, const std::vector<std::string>& parts) {
  std::vector<std::string> kept;
  std::string path;
  for (const std::string& p : parts) {
    // Doubled or trailing slashes leave empty elements; dropping them makes "id//12" the same as
    // "id/12", in the parsing and in the path shown in errors.
    if (p.empty()) continue;
    if (!path.empty()) path += "/";
    path += p;
    kept.push_back(p);
  }
  return WithPath(path, [&] {
    const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
    const datamodel::Datamodel& dm = ctx.Get(datamodel::kCurrentKey);
    PathSelect s;
    s.path = path;
    int objects = 0, masks = 0, fileVersions = 0, files = 0, formats = 0, browsers = 0,
        dispositions = 0;
    Cursor c(std::move(kept));
    while (!c.Done()) {
      const std::string word = c.Next();
      if (word == "id") {
        const std::string text = c.Next();
        s.SystemObjectId = Number(text);
        // The setting is tested before the number, so with access by id disabled the answer is the
        // same for a good and a bad id.
        if (!bc.DeepLink.AllowAccessById) throw ErrDeepLinkAccessByIdDisabled();
        if (s.SystemObjectId < 1) Fail(base::Sprintf("id needs to be > 0 but is %q", text));
        VersionPart(c, s);
        ++objects;
      } else if (word == "uuid") {
        s.UUID = c.Next();
        if (s.UUID.empty()) Fail("uuid needs to provided");
        VersionPart(c, s);
        ++objects;
      } else if (word == "column") {
        // Comes before the lookups of table and field, so a disabled setting answers first
        // whatever names the path holds.
        if (!bc.DeepLink.AllowAccessByColumn) throw ErrDeepLinkAccessByColumnDisabled();
        // Separate initialisers run from left to right, which the cursor relies on. As arguments
        // of one function call their order would not be fixed.
        const std::string type = c.Next(), column = c.Next(), value = c.Next();
        const datamodel::Table* table = nullptr;
        // A lookup that throws is treated like one that finds nothing, so both end in the same
        // message; panics still pass.
        try {
          table = dm.TableByName(type);
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception&) {
          table = nullptr;
        }
        if (table == nullptr) Fail("column needs objecttype for selection");
        const datamodel::Field* field = table->FieldByFullApiName(type + "." + column, false);
        if (field == nullptr) Fail(base::Sprintf("column not found %s.%s", type, column));
        if (value.empty()) Fail(base::Sprintf("%q/%q needs value", type, column));
        // Only "latest" is accepted after a column value. A "version" here stays in the path and
        // is rejected by the main loop.
        if (c.Peek() == "latest") c.Skip();
        // Field and table belong to the context's data model, which therefore has to outlive the
        // selection.
        s.Column = {field, table, value};
        ++objects;
      } else if (word == "mask") {
        s.MaskName = c.Next();
        if (s.MaskName.empty()) Fail("mask must be provided");
        ++masks;
      } else if (word == "format") {
        FormatPart(c, s, bc);
        ++formats;
      } else if (word == "file") {
        FilePart(c, s);
        ++files;
      } else if (word == "file_browser") {
        const std::string arg = c.Next();
        if (arg == "preferred") {
          s.FileBrowserPreferred = true;
        } else {
          s.FileBrowserNth = Number(arg);
          if (s.FileBrowserNth < 1) {
            Fail(base::Sprintf("file_browser number must be >= 1 but is %q", arg));
          }
        }
        ++browsers;
      } else if (word == "file_version") {
        // Name and group share one counter, so a path can hold one of them but not both.
        const std::string how = c.Next();
        if (how == "name") {
          s.FileVersionName = c.Next();
          if (s.FileVersionName.empty()) Fail("file_version/name needs to be provided");
        } else if (how == "group") {
          s.FileVersionGroup = c.Next();
          if (s.FileVersionGroup.empty()) Fail("file_version/group needs to be provided");
        } else {
          Fail(base::Sprintf(
              "file_version/%s is invalid, use file_version/name or file_version/group instead",
              how));
        }
        ++fileVersions;
      } else if (word == "disposition") {
        s.Disposition = c.Next();
        if (s.Disposition != "inline" && s.Disposition != "attachment") {
          Fail(base::Sprintf("disposition/%q is invalid", s.Disposition));
        }
        ++dispositions;
      } else {
        Fail(base::Sprintf("path element %q not recognized", word));
      }
    }
    // Rejects a path without an object as well as one with two, such as an id together with a
    // UUID.
    if (objects != 1) Fail("path needs exactly one object selection");
    // A repeated selector has already overwritten the earlier value by now; the counters are what
    // reveals it.
    const std::pair<int, const char*> maxOne[] = {
        {masks, "mask"},     {fileVersions, "file_version"}, {files, "file"},
        {formats, "format"}, {browsers, "file_browser"},     {dispositions, "disposition"}};
    for (const auto& [n, name] : maxOne) {
      if (n > 1) Fail(base::Sprintf("path needs maximal one %s selection", name));
    }
    // Defaults are filled in from the counters. With "file_version/group" the version name
    // therefore stays unset.
    if (fileVersions == 0) s.FileVersionName = "original";
    if (browsers == 0) s.FileBrowserPreferred = true;
    // A file link must keep its format empty, because CompileExportFile refuses a file selection
    // that comes with a producer.
    if (formats == 0 && files == 0) s.Format = "json";
    return s;
  });
}

namespace {

object::LoadContext DepthOne() {
  object::LoadContext lc;
  lc.MaxDepth = 1;
  return lc;
}

// Makes a bare object that holds just its keys and the shared data model, ready for object::Load
// to fill.
std::shared_ptr<object::Object> Entry(const datamodel::Datamodel& dm,
                                      std::shared_ptr<const datamodel::Datamodel> shared,
                                      int64_t systemObjectId, int64_t version) {
  (void)dm;
  auto o = std::make_shared<object::Object>();
  o->SystemObjectId = systemObjectId;
  o->Version = version;
  o->context_.datamodel = std::move(shared);
  return o;
}

// Version names of a file, largest first: its produced versions by size,
// then the original.
std::vector<std::string> VersionNamesLargestFirst(const baseconfig::File& file) {
  // Borrowed pointers, valid as long as the file is. Entries that are null or have no name are
  // left out.
  std::vector<const baseconfig::File*> versions;
  for (const auto& v : file.Versions) {
    if (v != nullptr && !v->VersionName.empty()) versions.push_back(v.get());
  }
  // The sort is stable, so versions of equal size keep their stored order.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const baseconfig::File* a, const baseconfig::File* b) {
                     return a->Filesize > b->Filesize;
                   });
  // The original leads the list whatever its size. Versions "small" with 200 bytes and "huge" with
  // 900 give "original", "huge", "small".
  std::vector<std::string> names{"original"};
  for (const auto* v : versions) names.push_back(v->VersionName);
  return names;
}

struct Produced {
  const char* producer;
  const char* contentType;
};

// "xslt" shares the "xml" producer, as the sheet itself travels separately in the export's
// xsltFile. An empty or unknown format gives empty strings, which CompileExportFile reads as "no
// producer yet".
Produced ProducerOf(const std::string& format) {
  static const std::map<std::string, Produced, std::less<>> kTable = {
      {"csv", {"csv", "text/csv; charset=utf-8"}},
      {"json", {"json", "application/json; charset=utf-8"}},
      {"xml_ambrel", {"xml", "text/xml; charset=utf-8"}},
      {"xslt", {"xml", "text/xml; charset=utf-8"}},
      {"html", {"html", "text/html; charset=utf-8"}},
      {"iiif", {"iiif", "application/json; charset=utf-8"}},
  };
  const auto it = kTable.find(format);
  return it == kTable.end() ? Produced{"", ""} : it->second;
}

}  // namespace

// Turns the parsed selection into an export file that exists only in memory. It finds the object,
// loads it with rights, picks a mask and then either returns a data export or goes on to choose
// one stored file and version. All reads run in the caller's transaction, and failures carry the
// path.
ExportFile PathSelect::CompileExportFile(database::Tx& tx) const {
  return WithPath(path, [&] {
    const global::Context& ctx = tx.Ctx();
    const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
    auto dm = ctx.FindShared(datamodel::kCurrentKey);
    if (dm == nullptr) throw base::Panic("CompileExportFile: no data model");
    // 1.
    if (!VersionDate.empty()) Fail("VersionDate not implemented yet");
    // 2.
    object::ObjectList list;
    // A system object id needs no search. UUID and column are first resolved to such an id, so the
    // later steps work alike for all three.
    if (SystemObjectId != 0) {
      list.push_back(Entry(*dm, dm, SystemObjectId, Version));
    } else {
      std::map<std::string, std::string, std::less<>> lookup;
      if (!UUID.empty()) {
        lookup["_uuid"] = UUID;
      } else {
        // The object type is part of the search, so an equal value in the same-named field of
        // another type does not match.
        lookup["_objecttype"] = Column.Table->Name;
        lookup[Column.Field->FullApiNameWithoutTableName()] = Column.Value;
      }
      object::LoadContext lc = DepthOne();
      lc.Debug = "export_file";
      const object::ObjectList found = base::WithContext(
          "Unable to find object", [&] { return object::LookupByMap(tx, lookup, lc); });
      if (found.empty()) Fail("Unable to find object");
      // A column value need not be unique; several matches are refused instead of one being
      // picked.
      if (found.size() > 1) {
        Fail(base::Sprintf("column matched multiple objects (%d)", found.size()));
      }
      list.push_back(Entry(*dm, dm, found[0]->SystemObjectId, Version));
      // This load shows early that the version exists, with a message naming it. The list is then
      // reset to a bare entry, so step 5 does its own load with rights.
      if (Version >= 1) {
        base::WithContext(base::Sprintf("object version %d not found", Version),
                          [&] { object::Load(tx, list, DepthOne()); });
        list = object::ObjectList{Entry(*dm, dm, list[0]->SystemObjectId, Version)};
      }
    }
    // 3.
    const user::Session* session = user::SessionFromContext(ctx);
    auto e = std::make_shared<exports::Export>();
    // The export reads as the caller: a copy of the session's user, whose
    // rights the delivery compiles again.
    if (session != nullptr && session->User != nullptr) {
      e->user = std::make_shared<user::User>(*session->User);
    }
    if (e->user != nullptr) e->UserId = e->user->Id;
    e->JSON = true;
    e->JSONOneFilePerObject = true;
    e->allFileVersions = true;
    e->MergeLinkedObjects = bc.DeepLink.MergeLinkedObjects;
    e->MergeMaxDepth = bc.DeepLink.MergeMaxDepth;
    if (Format == "xslt") e->xsltFile = FormatXSLT;
    // 4.
    const Produced produced = ProducerOf(Format);
    // 5.
    {
      object::LoadContext lc = DepthOne();
      // Rights are requested with the load because CheckLoadRights inspects the same list right
      // after it, before a mask is chosen or anything is rendered.
      lc.GenerateRights = true;
      lc.ForceLoad = true;
      base::WithContext("Object not found", [&] { object::Load(tx, list, lc); });
    }
    // The entries were built without an Id, so an Id still at 0 means the load did not fill the
    // object.
    if (list.empty() || list[0]->Id == 0) Fail("Object not found");
    object::CheckLoadRights(ctx, list, nullptr);
    const std::shared_ptr<object::Object> o = list[0];
    // 6.
    ExportFile f;
    f.Producer = produced.producer;
    f.ContentType = produced.contentType;
    // The file shares ownership of the export, which keeps the raw pointer set next valid after
    // this function returns.
    f.standalone = e;
    f.Export = e.get();
    // 7.
    const datamodel::Mask* mask = nullptr;
    // A mask named in the path must exist for the object's own type, with no fallback. Only
    // without a name is the best mask for the caller computed, and finding none is an error too.
    if (!MaskName.empty()) {
      const std::string table = o->ObjecttypeName();
      try {
        mask = dm->MaskByName(table, MaskName);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception&) {
        mask = nullptr;
      }
      if (mask == nullptr)
        Fail(base::Sprintf("Mask %q not found for objecttype %q", MaskName, table));
    } else {
      std::optional<bestmask::BestMaskFilter> filters;
      try {
        filters = bestmask::CompileBestMaskFilter(ctx);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& err) {
        Fail(base::Sprintf("Unable to build best mask filter: %s", err.what()));
      }
      if (filters) mask = object::BestMask(*o, *filters);
      if (mask == nullptr) Fail(base::Sprintf("No best mask found for %q", o->StringShort()));
    }
    // 8.
    f.Info = ExportInfo{};
    // One inner list stands for one object, with the object's id first and the mask's id second.
    // The watermark step of a custom version depends on this shape.
    f.Info->ObjectInfo = {{o->Id, mask->ApiId}};
    // 9.
    if (File.empty()) {
      // CSV needs its column names up front, so the object stream is run once here just to collect
      // them. The other formats return without this.
      if (f.Producer == "csv") {
        base::WithContext("Unable to load columns for csv export", [&] {
          const vcontext::Output out = f.OutputContext(tx);
          std::shared_ptr<objectexport::ObjectStream> stream = f.loadObjectStream(tx);
          f.Info->CSVColumns = objectexport::CSVColumnNames(ctx, *stream, out);
        });
      }
      f.DateCreated = o->CreatedAt;
      return f;
    }
    // 10.
    if (!f.Producer.empty()) {
      Fail(base::Sprintf("Format %q not supported for file export", f.Producer));
    }
    f.Producer = "file";
    // 10.1 The object as the export renders it.
    std::shared_ptr<object::Object> last;
    const vcontext::Output out = f.OutputContext(tx);
    {
      std::shared_ptr<objectexport::ObjectStream> stream = f.loadObjectStream(tx);
      while (auto next = stream->Pop()) last = std::move(next);
    }
    if (last == nullptr) Fail("Object not found");
    // 10.3 A position in the standard display's files names a file by id.
    std::string kind = File;
    int64_t fileId = FileID;
    if (kind == "standard") {
      std::vector<int64_t> shown;
      if (!bc.DatabaseLanguages.empty()) {
        const object::Standard standard =
            object::ComputeStandard(ctx, *last, bc.DatabaseLanguages, mask);
        for (const auto& v : standard.Files.front().Values) {
          if (v != nullptr && v->ValueFileId) shown.push_back(*v->ValueFileId);
        }
      }
      // Positions count from 1, so "file/standard/2" reads shown[1]. FilePart has already refused
      // numbers below 1, which leaves only the upper bound to test. Without configured languages
      // the list is empty and this fails.
      if (static_cast<int64_t>(shown.size()) < FileStandard) {
        Fail(base::Sprintf("file/standard %d not found (have %d).", FileStandard, shown.size()));
      }
      fileId = shown[static_cast<size_t>(FileStandard - 1)];
      // From here on the position is handled as a file id and takes the same branch as "file/id".
      kind = "id";
    }
    // 10.4 One entry per file value: its preferred file.
    const object::ObjectFiles values = object::FilesWithLinked(*last, out).Preferred();
    std::shared_ptr<baseconfig::File> chosen;
    if (kind == "id") {
      for (const object::ObjectFile& entry : values) {
        if (entry.Value == nullptr) continue;
        // An id counts only if it occurs among the files of the rendered object; otherwise chosen
        // stays null and the request ends in the version error below. The file_browser choice
        // plays no part for ids.
        for (const auto& vf : entry.Value->Files) {
          if (vf != nullptr && vf->File != nullptr && vf->File->Id == fileId) chosen = vf->File;
        }
      }
    } else {
      const object::ObjectFile* taken = nullptr;
      if (kind == "all") {
        if (static_cast<int64_t>(values.size()) < FileAll) {
          Fail(base::Sprintf("file/all %d[len: %d] not found", FileAll, values.size()));
        }
        taken = &values[static_cast<size_t>(FileAll - 1)];
      } else {
        for (const object::ObjectFile& entry : values) {
          const object::Value* v = entry.Value;
          if (v == nullptr || v->context_.Field == nullptr) continue;
          if (v->context_.Field->FullApiNameWithoutTableName() != FileColumn) continue;
          const bool nested = v->context_.NestedDepth > 0;
          // Without a row, the first value of the column passes, nested or not. With row 2 only a
          // nested value with index 1 passes, and a top-level value never does. The first value
          // that passes is taken.
          const bool passes =
              (FileColumnNth == 0 && !nested) ||
              (nested && (FileColumnNth == 0 || v->context_.NestedIdx + 1 == FileColumnNth));
          if (passes) {
            taken = &entry;
            break;
          }
        }
        if (taken == nullptr) {
          Fail(base::Sprintf("file/column %s/%d[len: %d] not found", FileColumn, FileColumnNth,
                             values.size()));
        }
      }
      // 10.8
      int64_t pos = 0;
      for (const auto& vf : taken->Value->Files) {
        // Counted before the null test, so a missing entry still takes up a position: with null,
        // A, B the path "file_browser/2" gives A.
        ++pos;
        if (vf == nullptr) continue;
        // The parser sets either the preferred flag or a position. The loop does not stop at a
        // match, so the last one wins.
        if ((vf->Preferred && FileBrowserPreferred) || pos == FileBrowserNth) chosen = vf->File;
      }
      if (chosen == nullptr) Fail("file_browser version not found.");
    }
    if (chosen == nullptr) {
      throw ErrFileVersionNotAvailable().Version(FileVersionName).Available("<none>");
    }
    // Loaded again by id together with its children, since the choice of version below reads
    // full->Versions.
    const std::shared_ptr<baseconfig::File> full =
        baseconfig::LoadByIdContext(tx, chosen->Id, {.Children = true});
    if (!FileVersionGroup.empty()) {
      // 10.10 The version by its configured group.
      if (full->Versions.empty()) {
        throw ErrFileVersionNotAvailable().Version("").Available("<none>");
      }
      const std::map<std::string, baseconfig::ProduceVersionConfig> configured =
          bc.ProduceConfigCompiled != nullptr
              ? bc.ProduceConfigCompiled->ClsVersions()
              : std::map<std::string, baseconfig::ProduceVersionConfig>{};
      std::vector<std::string> groups;
      // The original stands first and the first match is kept, so it wins over a produced version
      // of the same group.
      std::vector<const baseconfig::File*> versions{full.get()};
      for (const auto& v : full->Versions) {
        if (v != nullptr) versions.push_back(v.get());
      }
      for (const baseconfig::File* v : versions) {
        // The key joins class and version name, for example "image.small". A file without a
        // version name is looked up as "image.original".
        const std::string key =
            v->Class + "." + (v->VersionName.empty() ? std::string("original") : v->VersionName);
        const auto it = configured.find(key);
        if (it == configured.end() || it->second.Group.empty()) continue;
        // Group names are collected once each, even after a match, for the list of available
        // groups in the error.
        if (std::find(groups.begin(), groups.end(), it->second.Group) == groups.end()) {
          groups.push_back(it->second.Group);
        }
        if (!f.FileID && it->second.Group == FileVersionGroup) f.FileID = v->Id;
      }
      if (!f.FileID) {
        std::string have;
        for (const std::string& g : groups) have += (have.empty() ? "" : ",") + g;
        throw ErrFileGroupNotAvailable().Group(FileVersionGroup).Available(have);
      }
    } else if (FileVersionName == "original") {
      // 10.9 The version by name, among the chosen file's own.
      f.FileID = full->Id;
    } else {
      for (const auto& v : full->Versions) {
        // Only versions of the chosen file are compared, so a name that exists solely on another
        // file ends in the error below, which lists the names this file has.
        if (v != nullptr && v->VersionName == FileVersionName) f.FileID = v->Id;
      }
      if (!f.FileID) {
        std::string have;
        for (const std::string& n : VersionNamesLargestFirst(*full)) {
          have += (have.empty() ? "" : ",") + n;
        }
        throw ErrFileVersionNotAvailable().Version(FileVersionName).Available(have);
      }
    }
    // 10.11
    if (!f.FileID) Fail("File for export could not be found");
    // The delivered file's own time stands as the answer's Last-Modified.
    f.DateCreated = full->CreatedAt;
    for (const auto& v : full->Versions) {
      // Replaces the original's time only when a produced version is delivered; if the original
      // was chosen, no id matches and its own time stays.
      if (v != nullptr && v->Id == f.FileID) f.DateCreated = v->CreatedAt;
    }
    return f;
  });
}

}  // namespace vyro::exports
