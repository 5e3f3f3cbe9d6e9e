/*
 * Derives values from a stored file record: names cut from its path, its chain of parents, its
 * best viewable version, a short summary and the typed reading of its technical metadata. Path and
 * RootID build on Parents, and the base-name methods build on BaseFilename. CompileInfo reads the
 * parsed fields that CompileTechnicalMetadata fills, so after a change of Metadata the latter has
 * to run first. Load hands over to one process-wide loader when one is set and to LoadRows
 * otherwise.
 */
#include "api/baseconfig/file.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <boost/json/array.hpp>

#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "core/database/tx.h"
#include "http/util.h"
#include "json/codec.h"

namespace vyro::baseconfig {
namespace {

// Written once at start-up, read by every load afterwards.
FileLoader& Loader() {
  // Built on first use, so it exists however early SetFileLoader runs. The language guards only
  // the construction against races, not a later assignment.
  static FileLoader loader;
  return loader;
}

}  // namespace

void SetFileLoader(FileLoader loader) { Loader() = std::move(loader); }

namespace {

// Both separators count on every platform: "a/b\c.jpg" gives "c.jpg". A name ending in a separator
// gives an empty view, which BaseFilename turns into ".". The view points into the caller's text
// and must not outlive it.
std::string_view BaseOf(std::string_view name) {
  const size_t at = name.find_last_of("/\\");
  std::string_view base = at == std::string_view::npos ? name : name.substr(at + 1);
  return base;
}

// The text cut by the extension and its dot, counted in bytes; "" when
// shorter.
std::string CutExt(std::string_view text, std::string_view ext) {
  // Only the length of ext is used, so it must be the real ending of the text. This allows
  // extensions with a dot inside: "scan.pages.zip" with "pages.zip" loses 10 of its 14 bytes and
  // leaves "scan".
  const size_t cut = ext.size() + 1;
  if (text.size() < cut) return {};
  return std::string(text.substr(0, text.size() - cut));
}

}  // namespace

std::string File::BaseFilename() const {
  std::string_view base = BaseOf(Filename);
  if (base.empty()) return ".";
  return std::string(base);
}

std::string File::BaseFilenameWithoutExt() const { return CutExt(BaseFilename(), Extension); }

std::string File::FilenameWithoutExt() const { return CutExt(Filename, Extension); }

// Takes the ending from the name itself and not from Extension, so its spelling survives:
// "Photo.JPG" with Extension "jpg" gives "JPG". A name that is nothing but the ending, such as
// ".jpg", comes back whole.
std::string File::BaseFilenameExt() const {
  const std::string base = BaseFilename();
  const std::string without = BaseFilenameWithoutExt();
  if (without.empty()) return base;
  // The min keeps the start within the string; substr throws std::out_of_range for a start past
  // the end.
  return base.substr(std::min(base.size(), without.size() + 1));
}

// The stem comes from the parent and the ending from the version: parent "cat.tif", version name
// "small" and extension "jpg" give "cat-small.jpg".
std::string File::VersionFilename() const {
  if (!IsVersion() || !Parent) throw base::Panic("VersionFilename needs File to be a Version");
  std::string out = Parent->BaseFilenameWithoutExt() + "-" + VersionName;
  if (!Extension.empty()) out += "." + Extension;
  return out;
}

std::string File::GeneratedName() const {
  return BaseFilenameWithoutExt() + "-" + Hash + "." + Extension;
}

std::string File::String() const {
  return base::Sprintf("FILE: Id: %d Name: %q Ext: %s Size: %d Version: %s Status: %s", Id,
                       Filename, Extension, Filesize, VersionName, Status);
}

// The pointers do not own their records, so they hold only as long as the parent chain is kept
// alive.
std::vector<const File*> File::Parents() const {
  std::vector<const File*> chain;
  for (const File* p = Parent.get(); p != nullptr; p = p->Parent.get()) {
    // A tree built by hand could loop; a chain longer than the records
    // held is one.
    if (chain.size() > 1000) break;
    chain.push_back(p);
  }
  // The walk collects the nearest parent first. Callers get the root first, and RootID relies on
  // that when it takes front().
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::vector<const File*> File::Path() const {
  std::vector<const File*> path = Parents();
  path.push_back(this);
  return path;
}

int64_t File::RootID() const {
  const auto parents = Parents();
  return parents.empty() ? Id : parents.front()->Id;
}

// An empty id list on either side means no restriction, so the name alone decides. Otherwise one
// shared id is enough: {1,2} matches {2,3}, while {1} does not match {3}.
bool File::VersionMatches(std::string_view versionName,
                          const std::vector<int64_t>& objectIds) const {
  if (VersionName != versionName) return false;
  if (objectIds.empty() || ObjectIds.empty()) return true;
  for (int64_t id : objectIds) {
    for (int64_t own : ObjectIds) {
      if (id == own) return true;
    }
  }
  return false;
}

// Looks at the direct versions and not at the file itself. Returns nullptr when none can be
// displayed; otherwise the result belongs to Versions.
const File* File::BestBrowserVersion() const {
  const File* best = nullptr;
  for (const auto& c : Versions) {
    if (!c || !http::IsDisplayableInBrowser(c->Extension)) continue;
    // The strict comparison keeps the earlier version when two have the same size.
    if (best == nullptr || c->Filesize > best->Filesize) best = c.get();
  }
  return best;
}

bool File::BrowserDisplayable() const { return http::IsDisplayableInBrowser(Extension); }

std::vector<std::string> File::ClassVersionStatuses() const {
  // The file's own entry comes first, followed by its direct versions in their stored order.
  std::vector<std::string> out{ClassVersion() + "." + Status};
  for (const auto& c : Versions) {
    if (c) out.push_back(c->ClassVersion() + "." + c->Status);
  }
  return out;
}

std::string File::CompileInfo() const {
  std::vector<std::string> parts;
  std::string ext = Extension;
  // The cast to unsigned char is needed because toupper is undefined for negative char values,
  // which bytes above 127 can be.
  for (char& ch : ext) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  parts.push_back(ext);
  const auto& p = TechnicalMetadata.Parsed;
  if (p.Width > 0 && p.Height > 0) parts.push_back(base::Sprintf("%dx%d", p.Width, p.Height));
  double seconds = 0;
  if (!p.Duration.empty()) {
    auto [end, ec] =
        std::from_chars(p.Duration.data(), p.Duration.data() + p.Duration.size(), seconds);
    // from_chars also accepts "inf" and "nan", hence the isfinite test. The limit protects the
    // conversion below: 9e9 seconds are 9e18 nanoseconds, just under the int64_t maximum of about
    // 9.22e18.
    if (ec != std::errc{} || !std::isfinite(seconds) || std::fabs(seconds) > 9e9) seconds = 0;
  }
  if (seconds > 0) {
    parts.push_back(base::DurationString(
        std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)))));
  }
  // A negative size is shown as 0; cast directly to unsigned it would become an enormous number.
  parts.push_back(base::HumanByteSize(static_cast<uint64_t>(std::max<int64_t>(Filesize, 0))));
  std::string out;
  for (const auto& s : parts) {
    // Tests the text and not the position, so an empty extension leaves no leading space.
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// Works on a copy of the technical group, adds the extension and page count, and parses the result
// into typed fields. A false return means that the typed fields are empty, not that the raw group
// is lost.
bool File::CompileTechnicalMetadata() {
  metadata::MetadataGroup group;
  if (const auto* g = Metadata.Find(metadata::kGroupTechnical); g != nullptr && !g->Empty()) {
    group = *g;
  } else {
    group = Metadata.TechnicalMetadataCompat();
  }
  group.Set("extension", boost::json::value(Extension));
  if (const auto* pages = Metadata.Find(metadata::kGroupPages)) {
    const auto* count = pages->Find("PageCount");
    // A pages group without "PageCount" sets "pages" to null instead of keeping a count from an
    // earlier run.
    group.Set("pages", count == nullptr ? boost::json::value() : *count);
  }
  bool ok = true;
  try {
    TechnicalMetadata = metadata::TechnicalMetadata::FromGroup(group);
  } catch (const std::exception&) {
    // The raw group stays readable; its typed fields are left empty.
    TechnicalMetadata = metadata::TechnicalMetadata{};
    TechnicalMetadata.Metadata = group;
    ok = false;
  }
  // Runs after success and failure alike, so Metadata and TechnicalMetadata hold the same group.
  Metadata.Set(metadata::kGroupTechnical, TechnicalMetadata.Metadata);
  return ok;
}

metadata::PagesZipInfo File::PagesZipInfo() const {
  if (Extension != "pages.zip") {
    throw base::Error(base::Sprintf("PagesZipInfo: Wrong extension: %s", Extension));
  }
  const metadata::MetadataGroup* pages = Metadata.Find(metadata::kGroupPages);
  // Tolerates a missing pages group, so that a missing group, a missing key and a value of the
  // wrong type end in the same error.
  const boost::json::value* info = pages == nullptr ? nullptr : pages->Find("ZipInfo");
  if (info == nullptr || !info->is_string()) {
    throw base::Error("PagesZipInfo: No ZipInfo in Metadata of pages.zip");
  }
  return metadata::PagesZipInfo::Parse(info->get_string());
}

std::shared_ptr<File> FileFromApi(const boost::json::value& api) {
  if (!api.is_object()) {
    throw base::Error("json: cannot unmarshal " + std::string(to_string(api.kind())) +
                      " into a file record");
  }
  auto file = std::make_shared<File>();
  for (const auto& kv : api.get_object()) {
    if (kv.key() == "_id") {
      json::Decode(kv.value(), file->Id);
    } else if (kv.key() != "versions") {
      // "versions" is dropped here, so the record starts without child versions even if the form
      // lists some.
      file->Attributes[kv.key()] = kv.value();
    }
  }
  return file;
}

void Load(database::Tx& tx, FileList& files, const FileLoadContext& options) {
  if (Loader()) {
    Loader()(tx, files, options);
  } else {
    LoadRows(tx, files, options);
  }
}

void SystemFiles::Insert(database::Tx& tx) const {
  // An SQL INSERT with a VALUES list needs at least one row, so an empty list must not reach
  // InsertBulk.
  if (empty()) return;
  tx.InsertBulk("system_file", Items());
}

std::optional<SystemFile> LoadSystemFileByID(database::Tx& tx, int64_t fileId) {
  return tx.Get<SystemFile>("SELECT * FROM \"system_file\" WHERE \"file_id\" = ?", {fileId});
}

}  // namespace vyro::baseconfig
