/*
 * Converts file records to their API form and posted forms back to records. ObjectToApi builds the
 * form of a file and calls ToFileApiVersion for the file itself and for its versions; ApiFlags
 * decides which versions, URLs and metadata appear. File names from a template pass through
 * CompileFilename into the local URL. ApiToObject goes the other way, rebuilding children from the
 * version map and leaving unresolved references to the caller's lookup list. Version forms point
 * back at their records without owning them, so the records must outlive the forms.
 */
#include "api/baseconfig/file_api.h"

#include <algorithm>
#include <ctime>

#include "api/file/preview/preview.h"
#include "base/error.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/global/global.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::baseconfig {
namespace {

// Both links carry the id of the file given to ObjectToApi, also for a version, which is told
// apart by its name: ".../file/id/12/file_version/name/small".
constexpr std::string_view kDeepLinkOriginal = "%s/objects/uuid/%s/file/id/%d";
constexpr std::string_view kDeepLinkVersion = "%s/objects/uuid/%s/file/id/%d/file_version/name/%s";

std::string APIStatus(const std::string& status) {
  return file::types::FileVersionStatus{status}.API();
}

// The preview data URL of a BlurHash; empty when it does not decode.
std::string BlurhashImg(const std::string& hash) {
  if (hash.empty()) return {};
  try {
    // A hash that cannot be decoded costs only the preview image; without the catch it would fail
    // the whole form.
    return file::preview::DataURL(hash);
  } catch (const std::exception&) {
    return {};
  }
}

// Decides between compact and indented printing. Doubles and null are not in the list, so they
// take the indented path along with arrays and objects.
bool PlainPrint(const boost::json::value& v) {
  return v.is_string() || v.is_int64() || v.is_uint64() || v.is_bool();
}

// Joins with a single slash whichever side brings one: "z/" and "/1.jpg", "z" and "1.jpg", or "z/"
// and "1.jpg" all give "z/1.jpg". An empty path yields the archive's own URL.
std::string PageURL(const std::string& zipURL, const std::string& path) {
  if (path.empty()) return zipURL;
  if (!zipURL.empty() && zipURL.back() == '/') return zipURL + (path.front() == '/' ? path.substr(1) : path);
  return path.front() == '/' ? zipURL + path : zipURL + "/" + path;
}

int64_t ParsedLargest(const metadata::TechnicalMetadataParsed& p) {
  return p.MaxDimension > 0 ? p.MaxDimension : std::max(p.Width, p.Height);
}

// The page entries of a done pages ZIP; false when its information does
// not read.
bool AddPages(const File& file, const File& zip, FileApi& out) {
  metadata::PagesZipInfo info;
  try {
    // Parsed before anything is added to out, so a false return leaves the pages of the form as
    // they were.
    info = zip.PagesZipInfo();
  } catch (const std::exception& e) {
    global::G().Logger.Warn().Err(e).Msg("File.ObjectToApi");
    return false;
  }
  const std::string zipURL = zip.LocalUrl.value_or("");
  for (const auto& page : info.Pages) {
    FileApi p;
    p.Status = "done";
    const metadata::PageVersion* largest = nullptr;
    // Starts below zero so that a version without dimensions, whose largest side is 0, can still
    // supply the page's metadata. On a tie the earlier version stays.
    int64_t largestDim = -1;
    for (const auto& pv : page.Versions) {
      FileApiVersion v;
      const auto& parsed = pv.TechnicalMetadata.Parsed;
      v.URL = PageURL(zipURL, pv.Path);
      v.Width = parsed.Width;
      v.Height = parsed.Height;
      v.LargestDimension = std::max(parsed.Width, parsed.Height);
      v.TechnicalMetadata = pv.TechnicalMetadata.Metadata.Empty()
                                ? boost::json::value()
                                : pv.TechnicalMetadata.Metadata.ToJson();
      if (v.LargestDimension > largestDim) {
        largestDim = v.LargestDimension;
        // Points into info, which lives until the function returns, so it is still valid when the
        // page takes its metadata below.
        largest = &pv;
      }
      p.Versions[pv.Version] = std::move(v);
    }
    // A page without versions gets an empty JSON object, whereas a version without metadata gets
    // null.
    p.TechnicalMetadata = largest != nullptr ? largest->TechnicalMetadata.Metadata.ToJson()
                                             : boost::json::value(boost::json::object());
    out.Pages.push_back(std::move(p));
  }
  (void)file;
  return true;
}

bool Allowed(const ApiFlags& flags, const File& file, const std::string& classVersion,
             std::string_view right) {
  return !flags.HasRightFunc || flags.HasRightFunc(file, classVersion, right);
}

}  // namespace

std::string FileApiTime(std::chrono::system_clock::time_point t) {
  // Rounds down explicitly, also before 1970: half a second before the epoch becomes -1 and not 0.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // localtime_r writes into the caller's tm. Plain localtime shares one static buffer, which
  // concurrent requests could overwrite.
  localtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  return std::string(buf, n);
}

// The test looks at the pointer, not at ownership. A handle set by ToFileApiVersion passes it with
// a use count of 0, so it cannot tell whether the record is still alive.
int64_t FileApiVersion::FileID() const { return File ? File->Id : 0; }

std::string FileApiVersion::ClassVersion() const {
  if (!File) return {};
  // An original has no version name, so its name is spelled out here: class "image" gives
  // "image.original".
  return File->VersionName.empty() ? File->Class + ".original" : File->ClassVersion();
}

std::string FileApiVersion::String() const {
  if (!File) return {};
  return base::Sprintf("%s: %s", File->GetVersionName(), File->String());
}

// The class name is compared first, so sizes matter only within one class. For images and videos
// 800x600 (480000) beats 1000x400 (400000), whatever the file sizes.
int FileApiVersion::Compare(const FileApiVersion& other) const {
  if (Class != other.Class) return Class > other.Class ? 1 : -1;
  auto measure = [](const FileApiVersion& v) -> double {
    if (v.Class == "image" || v.Class == "video") {
      // Reads the sides from the technical metadata JSON, not from the Width and Height fields. A
      // missing or non-numeric side counts as 0, which makes the area 0.
      auto dim = [&](std::string_view key) -> double {
        if (!v.TechnicalMetadata.is_object()) return 0;
        const auto* x = v.TechnicalMetadata.as_object().if_contains(key);
        if (x == nullptr) return 0;
        if (x->is_int64()) return static_cast<double>(x->as_int64());
        if (x->is_uint64()) return static_cast<double>(x->as_uint64());
        if (x->is_double()) return x->as_double();
        return 0;
      };
      return dim("width") * dim("height");
    }
    return static_cast<double>(v.Filesize);
  };
  const double a = measure(*this);
  const double b = measure(other);
  if (a == b) return 0;
  return a > b ? 1 : -1;
}

std::vector<std::string> NamesBySizeDescending(const FileApiVersionMap& versions) {
  std::vector<std::string> names;
  names.reserve(versions.size());
  for (const auto& [name, v] : versions) names.push_back(name);
  // std::sort needs a strict ordering, so the comparison must be false for two equal names,
  // "original" included. Since larger comes first, "video" versions precede "image" versions.
  // Versions that compare equal have no guaranteed order, as std::sort is not stable.
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    if (a == "original" || b == "original") return a == "original" && b != "original";
    return versions.at(a).Compare(versions.at(b)) > 0;
  });
  return names;
}

std::string CompileFilename(const File& file, const ApiFlags& flags) {
  VersionReplacer fresh;
  // A replacer supplied in the flags is used directly and not copied, although flags is const. It
  // is therefore shared by every file converted with these flags, and concurrent conversions need
  // separate ones. The local one is declared outside the condition so that the reference stays
  // valid.
  VersionReplacer& repl = flags.VersionReplacer ? *flags.VersionReplacer : fresh;
  AddToVersionReplacer(file, repl);
  return repl.Replace(flags.FilenameTemplate);
}

// Builds the form from the record alone. The deep link is missing here because it needs the id of
// the enclosing file; ObjectToApi adds it afterwards.
FileApiVersion ToFileApiVersion(const File& file, const ApiFlags& flags) {
  FileApiVersion v;
  const auto& parsed = file.TechnicalMetadata.Parsed;
  v.Id = file.Id;
  v.Status = APIStatus(file.Status);
  v.LastStatusAt = file.LastStatusAt;
  // Without metadata the value stays null, and the key is still written since it has no omitempty.
  if (!file.TechnicalMetadata.Metadata.Empty()) {
    v.TechnicalMetadata = file.TechnicalMetadata.Metadata.ToJson();
  }
  v.PercentDone = file.StatusPercentDone;
  v.Filesize = file.Filesize;
  v.Height = parsed.Height;
  v.Width = parsed.Width;
  v.Orientation = parsed.Orientation;
  v.DPI = parsed.DPI;
  v.Class = file.Class;
  v.Extension = file.Extension;
  v.Hash = file.Hash;
  v.Blurhash = parsed.Blurhash;
  v.BlurhashImg = BlurhashImg(parsed.Blurhash);
  v.Watermark = file.Watermark;
  v.UploadUser = file.UploadWhoApi;
  // The clock's epoch stands for "not set"; DateCreated then stays empty and is left out of the
  // JSON.
  if (file.CreatedAt != std::chrono::system_clock::time_point{}) {
    v.DateCreated = FileApiTime(file.CreatedAt);
  }
  v.ClassExtension = file.ClassExtension();
  v.LargestDimension = std::max(parsed.Width, parsed.Height);
  if (flags.ForIndex) v.ClassVersionStatus = file.ClassVersionStatuses();
  if (!flags.HasRightFunc) {
    v.DownloadAllowed = true;
  } else {
    // The download right is asked of the original but for this version's class version. A version
    // whose parent is not linked has no original to ask about and is refused.
    const File* original = file.IsOriginal ? &file : file.Parent.get();
    v.DownloadAllowed =
        original != nullptr && flags.HasRightFunc(*original, file.ClassVersion(), "asset_download");
  }
  // With RealUrl, the file name template and the export path are not applied, and a file without a
  // remote URL gets an empty URL; there is no fallback to the local one.
  if (flags.RealUrl) {
    if (file.RemoteUrl) v.URL = file.RemoteUrl->String();
  } else if (file.LocalUrl) {
    std::map<std::string, std::string> query;
    if (!flags.FilenameTemplate.empty()) {
      v.FileName = CompileFilename(file, flags);
      query["filename"] = v.FileName;
    }
    v.Path = flags.FilenameInExport.Get(file.Id, "");
    std::string u = *file.LocalUrl;
    if (!query.empty()) {
      // The local URL may already carry a query: "/f/7?x=1" is continued with "&filename=...",
      // while "/f/7" gets "?filename=...".
      u += u.find('?') == std::string::npos ? '?' : '&';
      bool first = true;
      for (const auto& [k, val] : query) {
        if (!first) u += '&';
        first = false;
        base::AppendQueryEscaped(u, k);
        u += '=';
        // Escaping keeps a "&" or "=" in a file name from being read as the start of another
        // parameter.
        base::AppendQueryEscaped(u, val);
      }
    }
    v.URL = std::move(u);
  }
  // Other extensions leave both URLs empty even if the record has them, and GetIIIFUrl inherits
  // this.
  if (file.Extension == "jp2" || file.Extension == "jpg" || file.Extension == "png") {
    v.ZoomURL = file.ZoomUrl.value_or("");
    v.IIIFURL = file.IIIFUrl.value_or("");
  }
  // A non-owning handle: the form lives no longer than the records it was made from.
  v.File = std::shared_ptr<File>(std::shared_ptr<File>{}, const_cast<File*>(&file));
  return v;
}

FileApi ObjectToApi(const File& file, const ApiFlags& flags) {
  FileApi out;
  // 1. the lookup form
  if (file.Reference) out.Reference = *file.Reference;
  // The short form ends here with nothing but the reference and the lookup. The id is left out, so
  // the receiver has to find the file by its reference.
  if (flags.LookupByReference && file.Reference && !file.Reference->empty()) {
    out.LookupID = FileLookup(*file.Reference);
    return out;
  }
  // 2. the record's own keys
  out.Id = file.Id;
  out.ClassExtension = file.ClassExtension();
  out.Compiled = file.CompileInfo();
  out.Extension = file.Extension;
  out.Class = file.Class;
  out.OriginalFilename = file.BaseFilename();
  out.OriginalFilepath = file.Filename;
  out.OriginalFilenameBasename = file.BaseFilenameWithoutExt();
  out.UxoParentID = file.IdParent.value_or(0);
  out.IsOriginal = file.IsOriginal;
  out.Hash = file.Hash;
  out.DateUploaded = FileApiTime(file.CreatedAt);
  out.UploadUser = file.UploadWhoApi;
  out.Filesize = file.Filesize;
  out.Status = APIStatus(file.Status);
  out.LastStatusAt = file.LastStatusAt;
  out.Watermark = file.Watermark;
  // 3. the preview image joins the technical metadata
  metadata::MetadataGroup technical = file.TechnicalMetadata.Metadata;
  if (std::string img = BlurhashImg(file.TechnicalMetadata.Parsed.Blurhash); !img.empty()) {
    // Goes into a copy of the group, so the record's own metadata does not pick up the image.
    technical.Set("blurhash_img", boost::json::string(img));
  }
  out.TechnicalMetadata = technical.ToJson();
  // 4. pages
  for (const auto& c : file.Versions) {
    if (!c || c->Extension != "pages.zip" || c->Status != "done") continue;
    // Set as soon as a finished archive exists, even if its page information then fails to read.
    out.PagesAllowed = true;
    for (int64_t i = 0; i < c->TechnicalMetadata.Parsed.Pages; ++i) {
      // One entry per page, counted from 0: file 12 with two pages gives "12/0" and "12/1".
      out.Children.push_back(base::Sprintf("%d/%d", file.Id, i));
    }
    // The first archive whose page information reads ends the search; after a failure the next one
    // is tried.
    if (AddPages(file, *c, out)) break;
  }
  // 5. stored statuses
  out.ClassVersionStatus = file.ClassVersionStatuses();
  // 6. versions
  if (flags.Versions) {
    // Copied in first, so the versions built below replace custom entries of the same name while
    // other custom entries remain.
    if (auto it = flags.CustomVersions.find(file.Id); it != flags.CustomVersions.end()) {
      out.Versions = it->second;
    }
    const bool deepLinks = !flags.RealUrl && !flags.ObjectUUID.empty();
    // A refusal hides only the file's own entry. The versions below are checked one by one and may
    // still appear.
    if (Allowed(flags, file, file.ClassVersion(), "asset_show")) {
      FileApiVersion self = ToFileApiVersion(file, flags);
      if (deepLinks) {
        self.DeepLinkURL = base::Sprintf(kDeepLinkOriginal, "/api/v1", flags.ObjectUUID, file.Id);
      }
      // A file that is itself a version appears under its version name, so "original" is not
      // claimed for it.
      out.Versions[file.IsVersion() ? file.VersionName : std::string("original")] = std::move(self);
    }
    for (const auto& c : file.Versions) {
      // The version name is the map key, so a nameless version cannot be listed. A version must
      // also be tied to a parent, by link or by id.
      if (!c || c->VersionName.empty() || !(c->Parent || c->IdParent)) continue;
      // A version without object ids belongs to no particular object and passes any filter.
      if (flags.FilterObjectID != 0 && !c->ObjectIds.empty() &&
          !c->ObjectIds.Contains(flags.FilterObjectID)) {
        continue;
      }
      // The right is asked of the enclosing file together with the version's class version, so a
      // rights function sees the same file throughout this loop.
      if (!Allowed(flags, file, c->ClassVersion(), "asset_show")) continue;
      FileApiVersion v = ToFileApiVersion(*c, flags);
      if (deepLinks) {
        v.DeepLinkURL = base::Sprintf(kDeepLinkVersion, "/api/v1", flags.ObjectUUID, file.Id,
                                      c->VersionName);
      }
      out.Versions[c->VersionName] = std::move(v);
    }
  }
  // 7. metadata groups
  if (flags.Metadata) {
    FileApiMetadata md;
    for (const auto& [group, values] : file.Metadata.Groups()) {
      // Groupnames keeps the order in which the groups are met, which the sorted map Groups
      // cannot. The search keeps a name from being listed twice.
      if (std::find(md.Groupnames.begin(), md.Groupnames.end(), group) == md.Groupnames.end()) {
        md.Groupnames.push_back(group);
      }
      // Creates the entry even for a group without values, so every listed name has a key in
      // Groups.
      auto& entries = md.Groups[group];
      for (const auto& kv : values.Values()) {
        FileApiMetadataValue e;
        e.Value = kv.value();
        // Strings are taken as they are; written as JSON they would gain quotes and escapes.
        if (kv.value().is_string()) {
          e.Print = std::string(kv.value().as_string());
        } else if (PlainPrint(kv.value())) {
          e.Print = json::Write(kv.value());
        } else {
          e.Print = json::Write(kv.value(), json::WriteOptions{.Indent = "    "});
        }
        e.Group = group;
        e.Name = std::string(kv.key());
        entries.push_back(std::move(e));
      }
    }
    out.Metadata = std::move(md);
  }
  return out;
}

FileApiList ObjectToApi(const FileList& files, const ApiFlags& flags) {
  FileApiList out;
  out.reserve(files.size());
  // The list must not contain null entries, since the pointers are followed unchecked. Results
  // keep the order of the input.
  for (const auto& f : files) out.push_back(ObjectToApi(*f, flags));
  return out;
}

boost::json::value ObjectToApiDump(const File& file) {
  // No rights function is set, so the dump shows versions regardless of rights and marks them as
  // downloadable.
  ApiFlags flags;
  flags.Versions = true;
  flags.Metadata = true;
  return json::Encode(ObjectToApi(file, flags));
}

std::string DebugApi(const File& file) {
  return json::Write(ObjectToApiDump(file), json::WriteOptions{.Indent = "    "});
}

// Builds a complete version form for one field, including the decoding of a preview image, so it
// is not a cheap getter for a loop.
std::string GetIIIFUrl(const File& file) { return ToFileApiVersion(file, ApiFlags{}).IIIFURL; }

namespace {

std::chrono::system_clock::time_point ParseUploaded(const std::string& text) {
  const base::ZonedTime t =
      base::WithContext("ApiToObject failed to parse time", [&] { return base::ParseTime(text); });
  // The offset in the text has served to find the instant and is not kept; FileApiTime later
  // prints in the server's zone.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.Time);
}

}  // namespace

std::shared_ptr<File> ApiToObject(const FileApi& api, FileLookups* lookups) {
  auto file = std::make_shared<File>();
  file->Id = api.Id;
  // 0 means "no parent" in the form. Keeping the optional empty mirrors ObjectToApi, which writes
  // 0 for an empty one.
  if (api.UxoParentID != 0) file->IdParent = api.UxoParentID;
  if (!api.Reference.empty()) file->Reference = api.Reference;
  file->Filename = api.OriginalFilepath;
  file->Extension = api.Extension;
  file->Filesize = api.Filesize;
  file->Class = api.Class;
  file->Status = api.Status;
  file->LastStatusAt = api.LastStatusAt;
  if (api.TechnicalMetadata.is_object()) {
    file->Metadata.Set(metadata::kGroupTechnical,
                       metadata::MetadataGroup(api.TechnicalMetadata.as_object()));
  }
  // Must follow the assignment of Extension and of the technical group, because it reads both. Its
  // result is ignored: a group that does not parse still leaves a usable record.
  file->CompileTechnicalMetadata();
  if (!api.DateUploaded.empty()) file->CreatedAt = ParseUploaded(api.DateUploaded);
  file->IsOriginal = true;
  file->Hash = api.Hash;
  file->Watermark = api.Watermark;
  for (const auto& [name, v] : api.Versions) {
    std::optional<url::URL> remote;
    if (!v.URL.empty()) {
      // Parsed before the name is looked at, so a malformed URL fails the conversion for the
      // original as well as for a version.
      remote = base::WithContext("Could not parse version url", [&] { return url::URL::Parse(v.URL); });
    }
    // The original is the record itself, already filled from the outer form, so its entry
    // contributes only the remote URL and creates no child.
    if (name == "original") {
      file->RemoteUrl = remote;
      continue;
    }
    auto child = std::make_shared<File>();
    child->Parent.SetHolder(file);
    child->IdParent = file->Id;
    child->Class = v.Class;
    child->Extension = v.Extension;
    child->Filesize = v.Filesize;
    child->VersionName = name;
    child->IsOriginal = false;
    child->Status = v.Status;
    child->LastStatusAt = v.LastStatusAt;
    child->Hash = v.Hash;
    child->RemoteUrl = remote;
    boost::json::object entries;
    if (v.TechnicalMetadata.is_object() && !v.TechnicalMetadata.as_object().empty()) {
      entries = v.TechnicalMetadata.as_object();
    } else {
      base::WithContext("Could not parse technical metadata from version", [&] {
        metadata::TechnicalMetadata tm;
        // Without metadata of its own, the version's whole JSON form is read as technical
        // metadata, since it has keys such as "width" and "height" at its top level.
        tm.UnmarshalJSON(json::Encode(v));
        const boost::json::value parsedKeys = tm.Parsed.ToGroup().ToJson();
        if (!parsedKeys.is_object()) return;
        for (const auto& kv : parsedKeys.as_object()) {
          // Keeps only keys that the typed fields also produce, which filters out unrelated parts
          // of the version form. The value is the one from the input, not the typed copy.
          if (const auto* x = tm.Metadata.Find(kv.key())) entries[kv.key()] = *x;
        }
      });
    }
    child->Metadata.Set(metadata::kGroupTechnical, metadata::MetadataGroup(std::move(entries)));
    child->CompileTechnicalMetadata();
    file->Versions.push_back(std::move(child));
  }
  if (lookups != nullptr && api.LookupID) {
    // The lookup holds the record weakly, so a pending lookup does not keep it alive. If the
    // record is gone when the file is found, the callback does nothing.
    std::weak_ptr<File> target = file;
    lookups->push_back(std::make_shared<FileLookup>(
        api.LookupID->Reference, [target](const File& found) {
          if (auto f = target.lock()) {
            f->Id = found.Id;
            f->Filename = found.Filename;
          }
        }));
  }
  return file;
}

}  // namespace vyro::baseconfig
