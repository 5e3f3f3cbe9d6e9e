// The rows of table "file" and the loads and saves of FileList.
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <ostream>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/baseconfig/file.h"
#include "api/baseconfig/file_row.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/config/config.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "db/sequence/sequence.h"
#include "json/codec.h"
#include "rowsmith/rowsmith.h"

namespace vyro::baseconfig {
namespace {

// A record with nothing but its id, to be filled by LoadRows.
std::shared_ptr<File> Bare(int64_t id) {
  auto f = std::make_shared<File>();
  f->Id = id;
  return f;
}

// The records that a load step names as parents or as sources, one per
// id, found through a map (a list search per row would make a load of many
// versions quadratic).
struct NamedList {
  // List is what LoadRows takes, in first-seen order; byId points to the same records.
  FileList List;
  std::unordered_map<int64_t, std::shared_ptr<File>> byId;

  // Returns the one shared record for an id and makes it on first use. The map's operator[]
  // creates an empty slot, which is filled through the reference. Versions 11 and 12 of file 10
  // thus share one parent record, and List holds it once.
  std::shared_ptr<File> Of(int64_t id) {
    auto& slot = byId[id];
    if (!slot) {
      slot = Bare(id);
      List.push_back(slot);
    }
    return slot;
  }
};
// Kept apart because parents and sources are loaded under separate options. An id that is both
// gets two records.
struct Named {
  NamedList Parents;
  NamedList Sources;
};

// The derived fields of a record filled from its row.
void LoadStep(const global::Context& ctx, File& f, Named& named) {
  // Children are appended after this step, so a record loaded again must start empty or it would
  // list them twice.
  f.Versions.clear();
  // Source and parent are bare records at this point. They stay so unless the caller asked for
  // Parent or Source, so a set pointer does not mean loaded fields.
  if (f.IdSource) f.Source = named.Sources.Of(*f.IdSource);
  if (f.IdParent) f.Parent = named.Parents.Of(*f.IdParent);
  const std::string tail = base::Sprintf("%d/%s/%s", f.Id, f.GetHash("nohash"), f.GetVersionName());
  std::string external = global::G().Config.Vyro.ExternalURL;
  while (!external.empty() && external.back() == '/') external.pop_back();
  f.LocalUrl = external + "/api/v1/uxo/download/" + tail;
  f.ZoomUrl = external + "/api/v1/uxo/zoom/" + tail;
  f.IIIFUrl = external + "/api/v1/uxo/iiif/" + tail;
  // The class is worked out from the file name at each load and replaces whatever the record held.
  f.Class = CompileClass(ctx, f.Filename);
  f.CompileTechnicalMetadata();
  f.Loaded = true;
  // Runs last, when the derived fields are set and Loaded is true, but before LoadRows attaches
  // children or fills parents and sources. An exception from the hook ends the whole load.
  if (f.LoadHook) base::WithContext("onLoad error", [&] { f.LoadHook(f); });
}

}  // namespace

// If the id is already listed, the given record is dropped and the listed one returned, so callers
// must go on with the result and not with their argument.
std::shared_ptr<File> FileList::AppendUnique(std::shared_ptr<File> file) {
  if (auto present = ById(file->Id)) return present;
  push_back(file);
  return file;
}

// Puts the deepest records first, so that a deletion in this order reaches versions before their
// parents. Depths 0, 1, 1 with ids 9, 3, 7 come out as 7, 3, 9. The parents should be loaded
// beforehand, since the depth is taken from the records.
void FileList::SortByDepthAndIdDESC() {
  std::vector<std::pair<int64_t, std::shared_ptr<File>>> keyed;
  keyed.reserve(size());
  // The depth is computed once per record instead of in each comparison. The list's pointers are
  // moved out here and stay null until the last loop puts them back.
  for (auto& f : MutableItems()) keyed.emplace_back(f->Depth(), std::move(f));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first > y.first;
    return x.second->Id > y.second->Id;
  });
  for (size_t i = 0; i < keyed.size(); ++i) MutableItems()[i] = std::move(keyed[i].second);
}

// Scans the list and gives null when the id is absent; LoadRows keeps its own map for repeated
// searches.
std::shared_ptr<File> FileList::ById(int64_t id) const {
  for (const auto& f : *this) {
    if (f->Id == id) return f;
  }
  return nullptr;
}

// Leaves the match to VersionMatches, which also considers the object ids, and can return several
// files.
FileList FileList::ByVersionName(std::string_view versionName,
                                 const std::vector<int64_t>& objectIds) const {
  return Filter([&](const File& f) { return f.VersionMatches(versionName, objectIds); });
}

// Compares the VersionName field alone, ignores object ids and returns the first match or null.
std::shared_ptr<File> FileList::ByVersionNameOnly(std::string_view versionName) const {
  for (const auto& f : *this) {
    if (f->VersionName == versionName) return f;
  }
  return nullptr;
}

std::shared_ptr<File> FileList::ByProduceHash(std::string_view produceHash) const {
  for (const auto& f : *this) {
    if (f->ProduceHash == produceHash) return f;
  }
  return nullptr;
}

// An empty predicate keeps everything. The result shares its File objects with this list, so
// changes show in both.
FileList FileList::Filter(const std::function<bool(const File&)>& pred) const {
  FileList out;
  for (const auto& f : *this) {
    if (!pred || pred(*f)) out.push_back(f);
  }
  return out;
}

std::vector<int64_t> FileList::Ids() const {
  std::vector<int64_t> ids;
  ids.reserve(size());
  for (const auto& f : *this) ids.push_back(f->Id);
  return ids;
}

base::IntArr FileList::FileIds() const { return base::IntArr(Ids()); }

std::vector<std::string> FileList::VersionNames() const {
  std::vector<std::string> names;
  names.reserve(size());
  for (const auto& f : *this) names.push_back(f->GetVersionName());
  return names;
}

// Prints an aligned text table. The rows are collected first, because a column's width is known
// only once its longest cell is. Cells are matched to headings by position, so both must change
// together.
void FileList::Dump(std::ostream& out) const {
  static constexpr std::array<std::string_view, 13> kHeads = {
      "id",  "id parent", "id source",    "reference", "version", "status",    "filename",
      "ids", "hash",      "produce hash", "url",       "ptr",     "parent ptr"};
  std::vector<std::array<std::string, 13>> rows;
  auto opt = [](const std::optional<int64_t>& v) {
    return v ? std::to_string(*v) : std::string("<nil>");
  };
  auto ptr = [](const void* p) {
    if (p == nullptr) return std::string("<nil>");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return std::string(buf);
  };
  for (const auto& f : *this) {
    std::string name = f->Filename;
    // Cuts to 20 bytes plus the dots: a name of 25 bytes prints as 23.
    if (name.size() > 20) name = name.substr(0, 20) + "...";
    std::string ids = "<nil>";
    if (!f->ObjectIds.empty()) {
      ids = "[";
      for (int64_t id : f->ObjectIds) {
        // The text is longer than the opening bracket only after the first id, so 7 and 8 give [7
        // 8].
        if (ids.size() > 1) ids += ' ';
        ids += std::to_string(id);
      }
      ids += "]";
    }
    rows.push_back({std::to_string(f->Id), opt(f->IdParent), opt(f->IdSource),
                    f->Reference.value_or("<nil>"), f->VersionName, f->Status, name, ids, f->Hash,
                    f->ProduceHash, "", ptr(f.get()), ptr(f->Parent.get())});
  }
  std::array<size_t, 13> widths{};
  for (size_t c = 0; c < kHeads.size(); ++c) {
    widths[c] = kHeads[c].size();
    for (const auto& r : rows) widths[c] = std::max(widths[c], r[c].size());
  }
  // Takes a function from column number to cell text, which lets headings, dashes and rows share
  // the padding. Widths are at least as long as each cell, so resize only ever adds blanks.
  auto line = [&](auto cell) {
    std::string text;
    for (size_t c = 0; c < kHeads.size(); ++c) {
      std::string v(cell(c));
      v.resize(widths[c], ' ');
      text += (c == 0 ? "" : " | ") + v;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out << text << '\n';
  };
  line([&](size_t c) { return kHeads[c]; });
  line([&](size_t c) { return std::string(widths[c], '-'); });
  for (const auto& r : rows) line([&](size_t c) { return r[c]; });
}

// Changes only the record in memory; UpdateStatus is the counterpart that writes the row.
void File::SetStatus(std::string_view status, std::string_view message) {
  Status = std::string(status);
  StatusMessage = std::string(message);
  LastStatusAt = std::chrono::system_clock::now();
}

// Works in two modes. Without Where it fills the records already listed, by id; with Where it
// needs an empty list and appends a record per row found. Afterwards both modes follow the same
// path to children, parents, sources and events.
void LoadRows(database::Tx& tx, FileList& files, const FileLoadContext& options) {
  const bool byId = options.Where.empty();
  if (byId && files.empty()) return;
  if (!byId && !files.empty()) {
    throw base::Error("FileList.Load: Unable to use LoadContext.Where on non-empty list");
  }
  // Every record carrying an id, and the ids in first-seen order.
  std::unordered_map<int64_t, std::vector<std::shared_ptr<File>>> byID;
  std::vector<int64_t> ids;
  for (size_t i = 0; i < files.size(); ++i) {
    const int64_t id = files[i]->Id;
    // An id of 0 marks a record not saved yet, which Save would insert, so there is no row to look
    // for.
    if (id == 0) {
      throw base::Error(base::Sprintf("Unable to load file #%d with ID 0.", int64_t(i)));
    }
    // The same id may be listed more than once. Ids 4, 4, 9 query only 4 and 9, yet both records
    // for 4 are filled.
    auto& holders = byID[id];
    if (holders.empty()) ids.push_back(id);
    holders.push_back(files[i]);
  }
  std::string stmt = "SELECT * FROM file WHERE ";
  rowsmith::Args args;
  if (byId) {
    stmt += "(id IN ?)";
    args.push_back(ids);
  } else {
    stmt += options.Where;
    args = options.WhereArgs;
  }
  if (options.ForUpdate) stmt += tx.ForUpdate();
  std::vector<FileRow> rows;
  base::WithContext("FileList.Load", [&] { tx.Query(rows, stmt, args); });
  // A condition that matches nothing is no error; the list simply stays empty.
  if (!byId && rows.empty()) return;

  Named named;
  // Counts filled records, not rows, so that duplicates still add up to the list's size.
  size_t loaded = 0;
  for (const FileRow& row : rows) {
    if (byId) {
      auto it = byID.find(row.Id);
      if (it == byID.end()) throw base::Panic("FileList: DB did not return request file id.");
      for (const auto& f : it->second) {
        FromRow(row, *f);
        LoadStep(tx.Ctx(), *f, named);
        ++loaded;
      }
    } else {
      auto f = std::make_shared<File>();
      FromRow(row, *f);
      files.push_back(f);
      LoadStep(tx.Ctx(), *f, named);
      ++loaded;
      // Children and events find their file through byID and ids, so records found by condition
      // must be entered here as well.
      byID[f->Id].push_back(f);
      ids.push_back(f->Id);
    }
  }
  // Can only fail when loading by id: with a condition, each row adds one record and one to the
  // count.
  if (loaded != files.size() && !options.IgnoreMissing) {
    throw base::Error(
        base::Sprintf("FileList.Load: Not all files found in DB. Loaded: %d, Expected: %d.",
                      int64_t(loaded), int64_t(files.size())));
  }

  // The children are loaded by a nested call in Where mode, in which ChildrenDeep takes the role
  // of Children and so decides whether their own versions follow.
  if (options.Children) {
    FileList children;
    base::WithContext("FileList.Load [children]", [&] {
      LoadRows(tx, children,
               FileLoadContext{.Children = options.ChildrenDeep,
                               .IgnoreMissing = options.IgnoreMissing,
                               .Where = "\"id_parent\" IN ?",
                               .WhereArgs = {ids}});
    });
    for (const auto& child : children) {
      auto it = byID.find(child->IdParent.value_or(0));
      if (it == byID.end()) continue;
      for (const auto& parent : it->second) {
        // LoadStep gave the child a bare parent record; this links it to the loaded one.
        child->Parent.SetHolder(parent);
        parent->Versions.push_back(child);
      }
    }
  }
  // Each parent is loaded with its own parent, so the call climbs until no record names one.
  // Because the parent's children are loaded too, its Versions hold a separate record for the file
  // we started from: same id, different pointer.
  const FileLoadContext upward{.Children = true, .Parent = true, .ForUpdate = options.ForUpdate};
  if (options.Parent && !named.Parents.List.empty()) LoadRows(tx, named.Parents.List, upward);
  if (options.Source && !named.Sources.List.empty()) LoadRows(tx, named.Sources.List, upward);

  if (ids.empty() || !options.Events) return;
  event::EventList events;
  base::WithContext("FileList.Load events failed", [&] {
    // Sorting by id fixes the order in which events are appended to each file.
    events.Load(tx, event::LoadContext{.Where = "basetype='file' AND object_id IN ? ORDER BY id",
                                       .WhereArgs = {ids}});
  });
  for (const auto& e : events) {
    auto it = byID.find(e->ObjectId);
    if (it == byID.end()) continue;
    for (const auto& f : it->second) f->Events.push_back(*e);
  }
}

void LoadRows(database::Tx& tx, const std::shared_ptr<File>& file, const FileLoadContext& options) {
  FileList one{file};
  LoadRows(tx, one, options);
}

// Throws if the row is missing. With IgnoreMissing it returns a record that holds only the id and
// was never marked Loaded.
std::shared_ptr<File> LoadByIdContext(database::Tx& tx, int64_t id,
                                      const FileLoadContext& options) {
  auto file = Bare(id);
  LoadRows(tx, file, options);
  return file;
}

// Updates records that have an id one by one, then inserts those with id 0 in a single bulk
// statement. An insert that fails does not undo the updates here; that is left to the caller's
// transaction.
void Save(database::Tx& tx, FileList& files) {
  std::vector<File*> fresh;
  for (const auto& f : files) {
    if (f->Id == 0) {
      fresh.push_back(f.get());
      continue;
    }
    base::WithContext(base::Sprintf("Could not update file: %s", f->String()),
                      [&] { tx.Update("file", ToRow(*f)); });
  }
  if (fresh.empty()) return;
  // Draws all new ids in one call; they are matched to the records by position.
  const std::vector<int64_t> newIds = base::WithContext(
      "Could not set NextInt64 for file sequence",
      [&] { return sequence::GetNewIds(tx, "file.id", int64_t(fresh.size()), 0); });
  std::vector<FileRow> rows;
  rows.reserve(fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    // The id must be set before ToRow, or the row would go out with id 0.
    fresh[i]->Id = newIds[i];
    rows.push_back(ToRow(*fresh[i]));
  }
  try {
    base::WithContext("Could not insert into file", [&] { tx.InsertBulk("file", rows); });
  } catch (...) {
    // The records keep no id of a row that was not written.
    for (File* f : fresh) f->Id = 0;
    throw;
  }
}

void Save(database::Tx& tx, const std::shared_ptr<File>& file) {
  FileList one{file};
  Save(tx, one);
}

// Logs a failure and passes it on, while a Panic goes through without this log entry.
void SaveOwnTx(const global::Context& ctx, const std::shared_ptr<File>& file) {
  base::WithContext("Unable to save file.", [&] {
    try {
      database::ExecWriteTX(ctx, [&](database::Tx& tx) { Save(tx, file); });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msg("file save");
      throw;
    }
  });
}

// Writes only the three status columns and leaves the given record as it was, so its Status is out
// of date until it is set or loaded again.
void UpdateStatus(database::Tx& tx, const File& file, std::string_view status,
                  std::string_view message) {
  tx.Exec(
      "UPDATE \"file\" SET \"status\" = ?, \"status_message\" = ?, \"last_status_at\" = ? WHERE "
      "\"id\" = ?",
      {std::string(status), std::string(message), rowsmith::Time(rowsmith::Clock::now()), file.Id});
}

// A failed update is only logged as a warning, so callers cannot tell whether the error status was
// stored. A Panic is still passed on.
void SetErrorOwnTX(const global::Context& ctx, const File& file, std::string_view error) {
  try {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) { UpdateStatus(tx, file, "error", error); });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Warn().Err(e).Msgf("file update status %d with error %q", file.Id,
                                        std::string(error));
  }
}

}  // namespace vyro::baseconfig
