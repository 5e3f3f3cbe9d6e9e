#include "api/acl/right_store.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "db/sequence/sequence.h"
#include "json/codec.h"
#include "json/json.h"
#include "record/record.h"

namespace vyro::acl {

namespace {

// What a save reads of the stored rows of its targets.
struct StoredRow {
  int64_t Id = 0;
  int64_t Target = 0;
  Right::Time CreatedAt{};

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Id", &StoredRow::Id).Column("id"),
                            Field("Target", &StoredRow::Target).Column("target"),
                            Field("CreatedAt", &StoredRow::CreatedAt).Column("created_at"));
  }
};

std::vector<int64_t> Ids(std::span<const int64_t> ids) { return {ids.begin(), ids.end()}; }

// A stored ACL row with its item table still as text: many rows share one
// text (the same grant on many objects), which is then decoded once.
struct ScannedRight {
  Right Row;
  std::optional<std::string> RightsText;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(record::Embed(&ScannedRight::Row),
                            Field("RightsText", &ScannedRight::RightsText).Column("rights_text"));
  }
};

// Every column of "right" but the item table, which comes as text.
constexpr const char* kSelectScanned =
    "SELECT id, created_at, updated_at, position, objecttype_id, pool_id, tag_id, user_id, "
    "group_id, object_id, collection_id, sticky, active, preset_id, who_user_id, who_group_id, "
    "rights AS rights_text FROM \"right\" ";

// The item table of a row, each item a copy of its own: loaded rows may be
// changed in place, the decoded table is only the template.
AclItemRights CopyItems(const AclItemRights& decoded) {
  AclItemRights out;
  for (const auto& [name, item] : decoded) {
    out.emplace(name, item != nullptr ? std::make_shared<RightItemApi>(*item) : nullptr);
  }
  return out;
}

}  // namespace

RightList RightListMap::Get(int64_t id) const {
  auto it = find(id);
  return it == end() ? RightList() : it->second;
}

void RightListMap::SaveForCollection(database::Tx& tx) { saveType(tx, kTargetCollection); }
void RightListMap::SaveForGroup(database::Tx& tx) { saveType(tx, kTargetGroup); }
void RightListMap::SaveForObject(database::Tx& tx) { saveType(tx, kTargetObject); }
void RightListMap::SaveForObjecttype(database::Tx& tx) { saveType(tx, kTargetObjecttype); }
void RightListMap::SaveForPool(database::Tx& tx) { saveType(tx, kTargetPool); }
void RightListMap::SaveForTag(database::Tx& tx) { saveType(tx, kTargetTag); }
void RightListMap::SaveForUser(database::Tx& tx) { saveType(tx, kTargetUser); }

void RightListMap::saveType(database::Tx& tx, const RightTarget& target) {
  std::vector<int64_t> ids;
  RightList rows;
  for (const auto& [id, list] : *this) {
    ids.push_back(id);
    for (const auto& row : list) {
      target.SetTarget(*row, id);
      rows.push_back(row);
    }
  }
  save(tx, rows, target, ids);
}

RightListMap byTypeId(database::Tx& tx, const RightTarget& target, std::span<const int64_t> ids) {
  RightListMap out;
  if (ids.empty()) return out;
  const RightList rows =
      loadRights(tx, "WHERE " + std::string(target.TargetColumn) + " IN ?", {Ids(ids)});
  for (const auto& row : rows) {
    if (auto id = target.GetTarget(*row)) out[*id].push_back(row);
  }
  for (int64_t id : ids) out.try_emplace(id);
  return out;
}

RightListMap ByGroupId(database::Tx& tx, std::span<const int64_t> ids) {
  return byTypeId(tx, kTargetGroup, ids);
}

RightListMap ByUserId(database::Tx& tx, std::span<const int64_t> ids) {
  return byTypeId(tx, kTargetUser, ids);
}

RightList loadRights(database::Tx& tx, std::string_view condition, const rowsmith::Args& args) {
  std::vector<ScannedRight> loaded;
  std::unordered_map<std::string_view, std::optional<AclItemRights>> decoded;
  base::WithContext("RightList.Load", [&] {
    tx.Query(loaded, kSelectScanned + std::string(condition) + " ORDER BY position", args);
    for (ScannedRight& r : loaded) {
      if (!r.RightsText || r.RightsText->empty()) continue;
      auto [it, fresh] = decoded.try_emplace(*r.RightsText);
      if (fresh) json::Decode(json::ParseStrict(*r.RightsText), it->second);
      if (it->second) r.Row.Rights = CopyItems(*it->second);
    }
  });
  RightList rows;
  rows.reserve(loaded.size());
  PresetList presets;
  std::map<int64_t, Right*> byId;
  for (ScannedRight& scanned : loaded) {
    auto row = std::make_shared<Right>(std::move(scanned.Row));
    row->Who = Who::NewWhoFromId(row->WhoUserId, row->WhoGroupId);
    if (row->PresetId) {
      auto preset = std::make_shared<Preset>();
      preset->Id = *row->PresetId;
      presets.push_back(preset);
      row->Preset = std::move(preset);
    }
    byId[row->Id] = row.get();
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return rows;
  base::WithContext("RightList.Load presets", [&] { presets.Load(tx); });
  // By the ids just read, as the condition may be costly (a subquery of a
  // subquery). They go as one array value, so that the statement stays the
  // same for any number of rows and is not parsed anew each time.
  std::vector<int64_t> rightIds;
  rightIds.reserve(rows.size());
  for (const auto& row : rows) rightIds.push_back(row->Id);
  const database::IdsParam ids = database::IdsParamOf(tx.Dialect(), rightIds);
  std::vector<tagfilter::Tagfilter> tfs;
  base::WithContext("RightList.Load tagfilter", [&] {
    tx.Query(tfs, "SELECT * FROM right_tagfilter WHERE right_id " + std::string(ids.In), {ids.Arg});
  });
  for (const tagfilter::Tagfilter& tf : tfs) {
    auto it = byId.find(tf.RightId.value_or(0));
    if (it != byId.end()) {
      it->second->TagfilterList.push_back(std::make_shared<tagfilter::Tagfilter>(tf));
    }
  }
  return rows;
}

void save(database::Tx& tx, const RightList& rows, const RightTarget& target,
          std::span<const int64_t> targetIds) {
  if (targetIds.empty()) return;
  const std::vector<int64_t> targets = Ids(targetIds);
  const std::string column(target.TargetColumn);

  // A row is updated only when its id is a stored row of its own target; an
  // id of another thing's row (or of no row) makes it a new row, so that one
  // thing's ACL can never move or overwrite another's.
  std::vector<StoredRow> stored;
  tx.Query(stored, "SELECT id, @ AS target, created_at FROM \"right\" WHERE @ IN ?",
           {column, column, targets});
  std::map<int64_t, const StoredRow*> storedById;
  for (const StoredRow& s : stored) storedById[s.Id] = &s;
  int64_t count = 0;
  for (const auto& row : rows) {
    if (row->Id != 0) {
      auto it = storedById.find(row->Id);
      if (it == storedById.end() || target.GetTarget(*row) != it->second->Target) row->Id = 0;
    }
    if (row->Id == 0) ++count;
  }
  std::vector<int64_t> newIds;
  base::WithContext("RightList.save: Sequence failed",
                    [&] { newIds = sequence::GetNewIds(tx, "right.id", count, 0); });

  const Right::Time now =
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::vector<int64_t> keep{-1};
  std::vector<Right*> updates;
  std::vector<Right*> inserts;
  std::vector<tagfilter::Tagfilter> tfs;
  size_t next = 0;
  for (const auto& row : rows) {
    row->WhoUserId = row->Who ? row->Who->UserId : std::nullopt;
    row->WhoGroupId = row->Who ? row->Who->GroupId : std::nullopt;
    if (row->Id != 0) {
      row->UpdatedAt = now;
      if (row->CreatedAt == Right::Time{}) row->CreatedAt = storedById[row->Id]->CreatedAt;
      keep.push_back(row->Id);
      updates.push_back(row.get());
    } else {
      row->CreatedAt = now;
      row->Id = newIds.at(next++);
      inserts.push_back(row.get());
    }
    row->TagfilterList.SetRightId(row->Id);
    for (const auto& tf : row->TagfilterList) tfs.push_back(*tf);
  }
  base::WithContext("RightList.save: Delete of tagfilters failed", [&] {
    tx.Exec("DELETE FROM right_tagfilter WHERE right_id IN (SELECT id FROM \"right\" WHERE @ IN ?)",
            {column, targets});
  });
  base::WithContext("RightList.save: Delete failed", [&] {
    tx.Exec("DELETE FROM \"right\" WHERE @ IN ? AND id NOT IN ?", {column, targets, keep});
  });
  if (!updates.empty()) {
    base::WithContext("RightList.save: Update failed", [&] { tx.UpdateBulk("right", updates); });
  }
  if (!inserts.empty()) {
    base::WithContext("RightList.save: Insert failed", [&] { tx.InsertBulk("right", inserts); });
  }
  if (!tfs.empty()) {
    base::WithContext("RightList.save: Insert tagfilters failed",
                      [&] { tx.InsertBulk("right_tagfilter", tfs); });
  }
}

}  // namespace vyro::acl
