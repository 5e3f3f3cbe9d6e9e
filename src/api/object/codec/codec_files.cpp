// Files values: read from the object JSON form, written as object JSON,
// index form, collected facts, CSV cells and XML, with the options their
// file records are shown with.
#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "api/acl/right_list.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/file_api.h"
#include "api/datamodel/datamodel.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/codec_internal.h"
#include "api/object/codec/files.h"
#include "api/object/model/crawl.h"
#include "api/object/model/file_lookups.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/user/user.h"
#include "api/vcontext/collect_fields.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/config/sections.h"
#include "core/global/global.h"
#include "csvwriter/csvwriter.h"
#include "json/codec.h"
#include "json/json.h"
#include "storage/location.h"

namespace vyro::object {

void FilesUnmarshalAPI(Value& v, const boost::json::value& posted, const LoadContext& lc) {
  // The list is replaced as a whole: entries that are not posted again are gone, and a null clears
  // it.
  v.Files = ValueFiles();
  if (posted.is_null()) return;
  baseconfig::FileApiList records;
  json::Decode(posted, records);
  // The lookups are optional. Without them ApiToObject gets a null pointer and no entry is noted
  // in Posted.
  baseconfig::FileLookups* lookups = lc.fileLookups != nullptr ? &lc.fileLookups->Lookups : nullptr;
  int preferred = 0;
  for (const baseconfig::FileApi& api : records) {
    // The posted record only names a stored file: the entry keeps its id
    // (or reference), name, preferences and flag, and the save replaces
    // the record by the stored one before anything reads it.
    auto file = std::make_shared<ValueFile>();
    file->File = baseconfig::ApiToObject(api, lookups);
    file->Id = file->File->Id;
    file->Name = api.Name;
    file->FrontendPrefs = api.FrontendPrefs.empty() ? "{}" : json::Write(api.FrontendPrefs);
    file->Preferred = api.Preferred;
    if (file->Preferred) ++preferred;
    // Posted and v.Files share the same entry, so what later code changes through Posted is seen
    // in this value as well.
    if (lc.fileLookups != nullptr) lc.fileLookups->Posted.push_back(file);
    v.Files.push_back(std::move(file));
  }
  // An empty list needs no preferred file, but any other must have exactly one: zero and two both
  // throw. By then v.Files and Posted are already filled, so the caller has to give up the load.
  if (!v.Files.empty() && preferred != 1) {
    const std::string name = v.context_.Field != nullptr ? v.context_.Field->FullApiName() : "";
    throw base::Error(base::Sprintf(
        "FilesUnmarshalAPI: %q. Found %d preferred, but exactly one expected", name, preferred));
  }
}

using datamodel::types::ValueType;

namespace {

// The last choice of FlagsForFile for the file-name template: three placeholders in a row with
// nothing between them, so any separator has to come from the replaced texts.
constexpr std::string_view kDefaultFilename =
    "%_asset.original_filename_base%%_asset.append_version%%_asset.append_extension%";

// The prefix of an object's placeholder names. An object shown in the field artwork.photo gives
// "artwork.photo." either way. One without a field gives "", or "artwork." with topLevelTable set
// and the table artwork. Without a mask or table the prefix stays empty.
std::string fieldPrefix(const Object& o, bool topLevelTable) {
  if (o.context_.field != nullptr) return o.context_.field->FullApiName() + ".";
  if (!topLevelTable) return "";
  const datamodel::Mask* m = o.Mask();
  return m != nullptr && m->Table != nullptr ? m->Table->Name + "." : "";
}

}  // namespace

// The object's identity placeholders, under the field it is shown in.
void FileReplacements(const Object& o, baseconfig::VersionReplacer& repl,
                      const user::PrefLang& lang) {
  repl.ObjectId = o.Id;
  // The two prefixes differ only for an object without a field. For the table artwork this sets
  // %_system_object_id% and %_global_object_id%, but %artwork._version% and %artwork._id%.
  const std::string bare = fieldPrefix(o, false), table = fieldPrefix(o, true);
  repl.Set("%" + bare + "_system_object_id%", std::to_string(o.SystemObjectId));
  repl.Set("%" + bare + "_global_object_id%", o.GlobalObjectId);
  repl.Set("%" + table + "_version%", std::to_string(o.Version));
  repl.Set("%" + table + "_id%", std::to_string(o.ObjectId));
  if (o.Pool != nullptr) {
    repl.Set("%" + table + "_pool.name%", o.Pool->Name.Best(lang.Frontend));
  }
}

// The texts of the record's own text and string values.
void FileReplacements(const Record& r, baseconfig::VersionReplacer& repl) {
  // Covers the direct values of this record and does not go down into nested tables. FlagsForFile
  // calls it for each enclosing record instead.
  for (const auto& v : r) {
    if (v == nullptr || (v->Type != ValueType::kText && v->Type != ValueType::kString)) continue;
    if (!v->ValueText || v->context_.Field == nullptr) continue;
    repl.Set("%" + v->context_.Field->FullApiName() + "%", *v->ValueText);
  }
}

// Collects the placeholders of one object. Unlike FileReplacements it names text values by the
// column's short API name and walks the whole object with Crawl. A null object gives an empty
// replacer, without the watermark pattern added at the end.
baseconfig::VersionReplacer FileVersionReplacer(Object* o) {
  baseconfig::VersionReplacer repl;
  if (o == nullptr) return repl;
  repl.ObjectId = o->Id;
  // Crawl needs the mask in its state, so an object without a record or a mask gets only its ids,
  // version and pool values.
  if (o->Record != nullptr && o->Mask() != nullptr) {
    ValueContext state;
    state.Mask = o->Mask();
    Crawl(
        *o,
        [&](Value& v) {
          const datamodel::Column* c = v.Column();
          if (v.ValueText && c != nullptr) repl.Set("%" + c->ApiName + "%", *v.ValueText);
          return Step::kContinue;
        },
        state);
  }
  repl.Set("%_object_id%", std::to_string(o->Id));
  repl.Set("%_system_object_id%", std::to_string(o->SystemObjectId));
  repl.Set("%_global_object_id%", o->GlobalObjectId);
  repl.Set("%_version%", std::to_string(o->Version));
  if (o->Pool != nullptr) {
    // The watermark values are set only when the pool has compiled parameters together with a
    // file. Otherwise repl.Watermark stays null, which the last step tests.
    if (auto wm = o->Pool->CompiledWatermark(); wm && wm->first != nullptr) {
      repl.Watermark = wm->first;
      const pool::PoolWatermarkParams& p = wm->second;
      repl.Set("%_pool.watermark.gravity%", p.CompileGravity());
      repl.Set("%_pool.watermark.size%", p.Size);
      repl.Set("%_pool.watermark.dissolve%", std::to_string(p.Dissolve));
      repl.Set("%_pool.watermark.tile%", p.Tile ? "true" : "false");
      const auto& client = global::G().Config.Section(config::kExecserverClientSection);
      const std::string path = "/file/" + std::to_string(wm->first->Id);
      if (client.CallbackBackendInternalURLParsed) {
        // The backend hands a file out only through URLs signed for it.
        repl.Set("%_pool.watermark.url%",
                 storage::SignedBackendURL(path, "file/" + std::to_string(wm->first->Id), "GET",
                                           std::chrono::hours(24)));
      } else if (auto parsed =
                     boost::urls::parse_uri_reference(client.CallbackBackendInternalURL)) {
        // The configured address is copied, because the parse result is only a view. Setting the
        // path replaces any path that the address had.
        boost::urls::url u = *parsed;
        u.set_path(path);
        repl.Set("%_pool.watermark.url%", std::string(u.buffer()));
      }
    }
  }
  // Without a watermark the whole family of placeholders is covered by one pattern. The match is
  // non-greedy and stops at the next percent sign, so it takes %_pool.watermark.size% alone and
  // not the text up to a later placeholder.
  if (repl.Watermark == nullptr) repl.AddEmptyKeyReplacer(R"(%_pool\.watermark.*?%)");
  return repl;
}

baseconfig::ApiFlags FlagsForFile(const Value& v, const vcontext::Output& out) {
  baseconfig::ApiFlags flags;
  // 2. The reader sees the versions a right of the value's column grants.
  const Object* root = v.RootObject();
  // The right check is installed only for output made for a user who is not the system root. For
  // the index, for plugins and without a user HasRightFunc stays unset, and so it does for a value
  // without a root object.
  if (!out.ForIndexFormat && !out.ForPlugin && out.User != nullptr && !out.User->IsSystemRoot() &&
      root != nullptr) {
    // The rights are reduced to this user once and then shared by the calls that check versions.
    // The callback owns the list through the shared pointer and holds the column id by value, so
    // it can outlive this function and v.
    auto reduced =
        std::make_shared<acl::RightList>(root->CompiledRightList.ReduceForWho(out.User->Who()));
    const std::optional<int64_t> column = v.ColumnApiId;
    flags.HasRightFunc = [reduced, column](const baseconfig::File&, std::string_view version,
                                           std::string_view right) {
      right::Check c;
      c.RightName = std::string(right);
      c.ColumnApiId = column;
      c.Version = std::string(version);
      // One matching right is enough.
      return !reduced->MatchingRights(c).empty();
    };
  }
  // 3. Custom versions of an export.
  if (out.ExportFilesForObjectsFunc) {
    for (const auto& fv : v.FileValues()) {
      ExportFilesForObject entries;
      base::WithContext("ExportFilesForObjectsFunc failed",
                        [&] { entries = out.ExportFilesForObjectsFunc(*fv); });
      const int64_t fileId = fv->ValueFileId.value_or(0);
      // Numbers the custom versions of each file from 1 and skips other entries: two "_custom"
      // entries become "_custom#1" and "_custom#2". Without the number the second would overwrite
      // the first in the map.
      int n = 0;
      for (const auto& e : entries) {
        if (e == nullptr || e->VersionName != "_custom") continue;
        baseconfig::FileApiVersion cv;
        cv.Path = e->Path;
        cv.DownloadAllowed = true;
        flags.CustomVersions[fileId]["_custom#" + std::to_string(++n)] = std::move(cv);
      }
    }
  }
  // 4. Placeholders along the chain of enclosing values.
  auto repl = std::make_shared<baseconfig::VersionReplacer>();
  std::vector<const Object*> handled;
  // Goes from v outwards through the parents. Neighbouring links often belong to the same object,
  // so handled makes sure that each object is done once, while the record of every link is read.
  // The outermost object comes last, and its Id is the one that remains in repl->ObjectId.
  for (const Value* link = &v; link != nullptr; link = link->ParentValue()) {
    const Object* o = link->context_.Object;
    if (o != nullptr && std::find(handled.begin(), handled.end(), o) == handled.end()) {
      handled.push_back(o);
      FileReplacements(*o, *repl, out.PrefLang);
    }
    if (link->context_.record != nullptr) FileReplacements(*link->context_.record, *repl);
  }
  flags.VersionReplacer = repl;
  // 5. The file-name template.
  flags.FilenameTemplate = out.FilenameTemplate;
  // The template is chosen in three steps: the one of the output, then the object type's for this
  // field in the frontend language, then the default. Each step runs only while the template is
  // still empty, so an object type entry with an empty text falls through to the default.
  if (flags.FilenameTemplate.empty() && root != nullptr && root->Objecttype != nullptr &&
      v.context_.Field != nullptr) {
    const auto& names = root->Objecttype->ExportAssetFilenames;
    if (auto it = names.find(v.context_.Field->FullApiName()); it != names.end()) {
      flags.FilenameTemplate = it->second.Best(out.PrefLang.Frontend);
    }
  }
  if (flags.FilenameTemplate.empty()) flags.FilenameTemplate = kDefaultFilename;
  return flags;
}

namespace {

// The index form of a date text: null when it is empty or no date.
boost::json::value indexDate(const std::string& text) {
  if (text.empty()) return nullptr;
  try {
    return json::ParseStrict(dateTimeIndex(text));
  } catch (const base::Panic&) {
    // This handler has to stay above the general one, so that a Panic is passed on and not turned
    // into a null date.
    throw;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// Returns the records to show and the position of the preferred one, or -1 when there is none. The
// position counts the records in the result, not in v.Files: if the first of two entries has no
// file and the second is preferred, it is 0.
std::pair<baseconfig::FileApiList, int> filesToFileApis(const Value& v,
                                                        const vcontext::Output& out) {
  baseconfig::ApiFlags flags = FlagsForFile(v, out);
  // A lookup by reference does without versions, real URLs and the object filter; other output
  // asks for them.
  if (out.FileLookupByReference) {
    flags.LookupByReference = true;
  } else {
    flags.Versions = true;
    flags.RealUrl = out.FilesRealUrl;
    flags.FilterObjectID = out.ObjectID;
  }
  flags.ObjectUUID = out.ObjectUUID;
  flags.ForIndex = out.ForIndexFormat;
  std::pair<baseconfig::FileApiList, int> result{{}, -1};
  for (const auto& f : v.Files) {
    if (f == nullptr || f->File == nullptr) continue;
    baseconfig::FileApi api = baseconfig::ObjectToApi(*f->File, flags);
    // The name and the preferred flag belong to the entry in this value, not to the file record,
    // so they are set after the conversion.
    api.Name = f->Name;
    api.Preferred = f->Preferred;
    if (out.ForIndexFormat) {
      // as_object throws for any other kind, so metadata that is missing or of another kind is
      // first replaced by an empty object.
      if (!api.TechnicalMetadata.is_object()) api.TechnicalMetadata = boost::json::object();
      auto& tm = api.TechnicalMetadata.as_object();
      const auto& parsed = f->File->TechnicalMetadata.Parsed;
      // These two keys are written even when the date is empty or unreadable, with null. The
      // upload date below is set only when it could be converted.
      tm["date_time_original:index"] = indexDate(parsed.DateTimeOriginal);
      tm["create_date:index"] = indexDate(parsed.CreateDate);
      const boost::json::value uploaded = indexDate(api.DateUploaded);
      if (!uploaded.is_null()) api.DateUploadedIndex = record::RawJson{json::Write(uploaded)};
    }
    // Taken before the append, when the size is still the position that this record is about to
    // get.
    if (f->Preferred) result.second = static_cast<int>(result.first.size());
    result.first.push_back(std::move(api));
  }
  return result;
}

// Normal output is a list of all files, while the index form is a single object, the preferred
// file without its versions. In the index form, files without a preferred one give "{}". An empty
// value gives "[]" in both forms.
std::string FilesMarshalAPI(const Value& v, const vcontext::Output& out) {
  if (v.Files.empty()) return "[]";
  auto [apis, preferred] = filesToFileApis(v, out);
  if (!out.ForIndexFormat) return json::Write(json::Encode(apis));
  if (preferred < 0) return "{}";
  apis[preferred].Versions.clear();
  return json::Write(json::Encode(apis[preferred]));
}

namespace {

std::string dateUploaded(const baseconfig::File& f) { return baseconfig::FileApiTime(f.CreatedAt); }

using Collector = void (*)(vcontext::CollectFieldsData&, const std::string&, const ValueFile&,
                           const baseconfig::File&);

// Ties the name of a sub-field to the function that reads it. The functions are plain pointers, so
// the lambdas in the table must not capture anything.
struct SubField {
  std::string_view name;
  Collector collect;
};

// The three macros differ in what they hand to Append: the member as it is, a std::string copy, or
// the member wrapped in DecimalText. They are undefined again after the table.
#define TM_INT(field)                                                        \
  [](vcontext::CollectFieldsData& d, const std::string& k, const ValueFile&, \
     const baseconfig::File& f) { d.Append(k, f.TechnicalMetadata.Parsed.field); }
#define TM_TEXT(field)                                                       \
  [](vcontext::CollectFieldsData& d, const std::string& k, const ValueFile&, \
     const baseconfig::File& f) { d.Append(k, std::string(f.TechnicalMetadata.Parsed.field)); }
#define TM_NUMBER(field)                                                     \
  [](vcontext::CollectFieldsData& d, const std::string& k, const ValueFile&, \
     const baseconfig::File& f) {                                            \
    d.Append(k, vcontext::DecimalText{f.TechnicalMetadata.Parsed.field});    \
  }

// FilesCollectField compares these names exactly with the requested sub-field, so a new sub-field
// needs its own row here. Keep the names unique: the search does not stop at a match, and a later
// row would win.
const SubField kSubFields[] = {
    {"_id", [](auto& d, const auto& k, const auto&, const auto& f) { d.Append(k, f.Id); }},
    {"name", [](auto& d, const auto& k, const auto& e, const auto&) { d.Append(k, e.Name); }},
    {"class", [](auto& d, const auto& k, const auto&, const auto& f) { d.Append(k, f.Class); }},
    {"filesize",
     [](auto& d, const auto& k, const auto&, const auto& f) { d.Append(k, f.Filesize); }},
    {"extension",
     [](auto& d, const auto& k, const auto&, const auto& f) { d.Append(k, f.Extension); }},
    {"reference",
     [](auto& d, const auto& k, const auto&, const auto& f) {
       // An optional member that is not set appends nothing, rather than an empty value; the
       // upload user below is handled the same way.
       if (f.Reference) d.Append(k, *f.Reference);
     }},
    {"date_uploaded",
     [](auto& d, const auto& k, const auto&, const auto& f) { d.Append(k, dateUploaded(f)); }},
    {"class_extension",
     [](auto& d, const auto& k, const auto&, const auto& f) { d.Append(k, f.ClassExtension()); }},
    {"original_filename",
     [](auto& d, const auto& k, const auto&, const auto& f) { d.Append(k, f.BaseFilename()); }},
    {"original_filepath",
     [](auto& d, const auto& k, const auto&, const auto& f) { d.Append(k, f.Filename); }},
    {"original_filename_basename", [](auto& d, const auto& k, const auto&,
                                      const auto& f) { d.Append(k, f.BaseFilenameWithoutExt()); }},
    {"class_version_status", [](auto& d, const auto& k, const auto&,
                                const auto& f) { d.Append(k, f.ClassVersionStatuses()); }},
    {"upload_user.user._id",
     [](auto& d, const auto& k, const auto&, const auto& f) {
       if (f.UploadUserId) d.Append(k, *f.UploadUserId);
     }},
    {"technical_metadata.pages", TM_INT(Pages)},
    {"technical_metadata.width", TM_INT(Width)},
    {"technical_metadata.height", TM_INT(Height)},
    {"technical_metadata.format", TM_TEXT(Format)},
    {"technical_metadata.duration", TM_NUMBER(Duration)},
    {"technical_metadata.colordepth", TM_INT(Colordepth)},
    {"technical_metadata.colorspace", TM_TEXT(Colorspace)},
    {"technical_metadata.colorprofile", TM_TEXT(ColorProfile)},
    {"technical_metadata.aspect_ratio", TM_NUMBER(AspectRatio)},
    {"technical_metadata.max_dimension", TM_INT(MaxDimension)},
    {"technical_metadata.camera_scanner", TM_TEXT(CameraScanner)},
    {"technical_metadata.create_date", TM_TEXT(CreateDate)},
    {"technical_metadata.date_time_original", TM_TEXT(DateTimeOriginal)},
    {"technical_metadata.audio_codec",
     [](auto& d, const auto& k, const auto&, const auto& f) {
       d.Append(k, f.TechnicalMetadata.Parsed.AudioCodec);
     }},
    {"technical_metadata.video_codec",
     [](auto& d, const auto& k, const auto&, const auto& f) {
       d.Append(k, f.TechnicalMetadata.Parsed.VideoCodec);
     }},
};

#undef TM_INT
#undef TM_TEXT
#undef TM_NUMBER

}  // namespace

// Adds one fact of the preferred file to the collected fields; the other files do not take part.
// An unknown sub-field throws, but only for a value that has files, because the empty case returns
// first.
void FilesCollectField(const Value& v, const vcontext::Output& out,
                       const vcontext::SearchRequestField& field) {
  if (v.Files.empty()) return;
  Collector collect = nullptr;
  for (const SubField& s : kSubFields) {
    if (s.name == field.SubField) collect = s.collect;
  }
  if (collect == nullptr) {
    throw base::Error(base::Sprintf("FilesCollectField: Unsupported subfield %q", field.SubField));
  }
  // Stands after the name check, so an unsupported sub-field is reported even when the output has
  // nowhere to collect to.
  if (out.CollectFieldsData == nullptr) return;
  for (const auto& f : v.Files) {
    if (f == nullptr || !f->Preferred || f->File == nullptr) continue;
    collect(*out.CollectFieldsData, field.Key, *f, *f->File);
  }
}

namespace {

// ExportFilesForObjectsFunc must be set; both writers test that before they call this. failure
// names the calling writer in the context of an error.
ExportFilesForObject exportEntries(const Value& fv, const vcontext::Output& out,
                                   std::string_view failure) {
  ExportFilesForObject entries;
  base::WithContext(failure, [&] { entries = out.ExportFilesForObjectsFunc(fv); });
  return entries;
}

// The original's flags with versions, as the CSV and XML writers show them.
baseconfig::ApiFlags entryFlags(const ExportFileForObject& e, const vcontext::Output& out,
                                bool versions) {
  // The flags come from the value that the entry points back to, so its rights, placeholders and
  // template apply. e.Original must not be null, which the callers make sure of by testing
  // originalFile first.
  baseconfig::ApiFlags flags = FlagsForFile(*e.Original, out);
  if (versions) flags.Versions = true;
  return flags;
}

// Null means that the entry leads to no file record, and both callers then skip it. The file stays
// owned by the entry, so the pointer must not outlive it.
const baseconfig::File* originalFile(const ExportFileForObject& e) {
  if (e.Original == nullptr || e.Original->ValueFile == nullptr) return nullptr;
  return e.Original->ValueFile->File.get();
}

}  // namespace

void FilesMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                     const vcontext::Output& out) {
  if (!out.ExportFilesForObjectsFunc) {
    throw base::Panic("FileMarshalCSV needs Output.ExportFilesForObjectsFunc set.");
  }
  // Counts the rows written, over all file values together. It is raised only after the checks
  // that skip an entry, so the numbers have no gaps: of three entries with the second refused, the
  // others become name[0] and name[1].
  int n = 0;
  for (const auto& fv : v.FileValues()) {
    for (const auto& e : exportEntries(*fv, out, "FileMarshalCSV failed")) {
      if (e == nullptr) continue;
      const baseconfig::File* original = originalFile(*e);
      if (original == nullptr) continue;
      const baseconfig::ApiFlags flags = entryFlags(*e, out, true);
      std::optional<baseconfig::FileApiVersion> version;
      if (e->FileVersion != nullptr) {
        version = baseconfig::ToFileApiVersion(*e->FileVersion, flags);
        // A version that may not be downloaded drops the whole entry, including its id and path.
        if (!version->DownloadAllowed) continue;
      }
      const std::string prefix = base::Sprintf("%s[%d].", std::string(name), n++);
      row.Add(prefix + "uxo-id", 0, std::to_string(original->Id), codec::kCSVJoin);
      // The URL needs both a file version and a data format; an entry without a format can still
      // give its path and version name.
      if (version && !e->DataFormat.empty()) {
        row.Add(prefix + "url", 0, version->URL, codec::kCSVJoin);
      }
      if (!e->Path.empty()) row.Add(prefix + "path", 0, e->Path, codec::kCSVJoin);
      std::string versionName = e->VersionName;
      // The name of the file version itself takes precedence over the one in the entry, even if it
      // is empty, and then no version cell is written.
      if (e->FileVersion != nullptr) versionName = e->FileVersion->GetVersionName();
      if (!versionName.empty()) row.Add(prefix + "version", 0, versionName, codec::kCSVJoin);
    }
  }
}

// The result belongs to the list and is null when no version has the name. The list holds the
// versions through smart pointers, so the address stays valid when further versions are added.
fileVersionXML* fileVersionXMLs::ByName(std::string_view name) const {
  for (const auto& v : *this) {
    if (v != nullptr && v->Name == name) return v.get();
  }
  return nullptr;
}

// Gathers the flat export entries into one record per original file, in the order of first
// appearance, with the versions below it. Entries for the same file and version name are merged.
std::vector<fileXML> CompileFileXML(const ExportFilesForObject& entries,
                                    const vcontext::Output& out) {
  std::vector<fileXML> result;
  for (const auto& e : entries) {
    if (e == nullptr) continue;
    const baseconfig::File* original = originalFile(*e);
    if (original == nullptr) continue;
    const baseconfig::ApiFlags flags = entryFlags(*e, out, false);
    // Searched afresh for every entry and not kept between them, because an append to result can
    // move its elements.
    fileXML* fx = nullptr;
    for (auto& x : result) {
      if (x.Id == original->Id) fx = &x;
    }
    if (fx == nullptr) {
      const baseconfig::FileApi api = baseconfig::ObjectToApi(*original, flags);
      fileXML x;
      x.Id = original->Id;
      x.Compiled = api.Compiled;
      x.Class = original->Class;
      x.Extension = original->Extension;
      x.ClassExtension = original->ClassExtension();
      x.Preferred = e->Original->ValueFile->Preferred;
      x.File = e->Original->ValueFile->File;
      result.push_back(std::move(x));
      // Taken after the append, when the new element is at its final address for this pass.
      fx = &result.back();
    }
    std::optional<baseconfig::FileApiVersion> version;
    if (e->FileVersion != nullptr) {
      version = baseconfig::ToFileApiVersion(*e->FileVersion, flags);
      // The file record was added above, so a file whose versions are all refused still appears
      // with its class, extension and metadata, only without those versions.
      if (!version->DownloadAllowed) continue;
    }
    if (e->VersionName.empty()) continue;
    fileVersionXML* vx = fx->Versions.ByName(e->VersionName);
    // Because of the merge one entry can supply the URL and another the path of the same version.
    // Where two entries supply the same member, the later one wins.
    if (vx == nullptr) {
      fx->Versions.push_back(std::make_shared<fileVersionXML>());
      vx = fx->Versions.back().get();
      vx->Name = e->VersionName;
    }
    if (version && !e->DataFormat.empty()) {
      vx->URL = version->URL;
      // The "long" format also asks for the technical metadata of the version; other formats give
      // the URL alone.
      if (e->DataFormat == "long") vx->TechnicalMetadataOf = e->FileVersion;
    }
    if (!e->Path.empty()) vx->Path = e->Path;
  }
  return result;
}

namespace {

base::XmlStartElement el(std::string name) {
  return base::XmlStartElement{{{}, std::move(name)}, {}};
}

// MarshalXML delivers finished XML, so it goes in raw. Written as character data, its tags would
// be escaped.
void technicalXML(XmlEncoder& enc, const baseconfig::File& f) {
  std::string text;
  f.TechnicalMetadata.MarshalXML(text, "technical_metadata");
  enc.Raw(text);
}

}  // namespace

void FileMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                    const vcontext::Output& out) {
  if (!out.ExportFilesForObjectsFunc) {
    throw base::Panic("FileMarshalXML needs Output.ExportFilesForObjectsFunc set.");
  }
  // The start element and "files" are written even when there is nothing to export, so the
  // structure stays the same for the reader of the XML.
  enc.Start(start);
  const base::XmlStartElement files = el("files");
  enc.Start(files);
  for (const auto& fv : v.FileValues()) {
    // The entries are grouped within one file value. Two values that refer to the same file
    // therefore give two "file" elements.
    for (const fileXML& x : CompileFileXML(exportEntries(*fv, out, "FileMarshalXML failed"), out)) {
      const base::XmlStartElement file = el("file");
      enc.Start(file);
      enc.Element(el("uxo-id"), std::to_string(x.Id));
      enc.Element(el("compiled"), x.Compiled);
      enc.Element(el("class"), x.Class);
      enc.Element(el("extension"), x.Extension);
      enc.Element(el("class_extension"), x.ClassExtension);
      enc.Element(el("preferred"), x.Preferred ? "true" : "false");
      if (x.File != nullptr) technicalXML(enc, *x.File);
      // "versions" is left out when it would be empty, and within a version the URL, metadata and
      // path appear only when they are set.
      if (!x.Versions.empty()) {
        const base::XmlStartElement versions = el("versions");
        enc.Start(versions);
        for (const auto& vx : x.Versions) {
          base::XmlStartElement version = el("version");
          if (!vx->Name.empty()) version.Attr.push_back({{{}, "name"}, vx->Name});
          enc.Start(version);
          if (!vx->URL.empty()) enc.Element(el("url"), vx->URL);
          if (vx->TechnicalMetadataOf != nullptr) technicalXML(enc, *vx->TechnicalMetadataOf);
          if (!vx->Path.empty()) enc.Element(el("path"), vx->Path);
          enc.End(version.Name);
        }
        enc.End(versions.Name);
      }
      enc.End(file.Name);
    }
  }
  enc.End(files.Name);
  enc.End(start.Name);
}

// Builds export entries for the file itself and each of its versions, without writing any files.
// The paths stay empty, so the writers show URLs but no path. A file with two versions gives three
// entries, and a value without a file gives none.
ExportFilesForObject AllVersionsFunc(const Value& v) {
  ExportFilesForObject out;
  if (v.ValueFile == nullptr || v.ValueFile->File == nullptr) return out;
  // One copy of the value is shared by all the entries, which can then outlive v.
  auto original = std::make_shared<Value>(v);
  const std::shared_ptr<baseconfig::File>& f = v.ValueFile->File;
  auto add = [&](std::shared_ptr<baseconfig::File> file, std::string name) {
    auto e = std::make_shared<ExportFileForObject>();
    e->Original = original;
    e->FileVersion = std::move(file);
    e->VersionName = std::move(name);
    // Makes CompileFileXML add the technical metadata and lets both writers show a URL.
    e->DataFormat = "long";
    out.push_back(std::move(e));
  };
  // The file itself goes first under the fixed name "original"; the others keep their own version
  // names.
  add(f, "original");
  for (const auto& child : f->Versions) {
    if (child != nullptr) add(child, child->VersionName);
  }
  return out;
}

}  // namespace vyro::object
