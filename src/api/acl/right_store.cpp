#include "api/acl/right_store.h"

#include <chrono>
#include <map>
#include <vector>

#include "base/error.h"
#include "core/database/tx.h"
#include "db/sequence/sequence.h"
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

}  // namespace

RightList RightListMap::Get(int64_t id) const {
  auto it = find(id);
  return it == end() ? RightList() : it->second;
}

void RightListMap::SaveForCollection(const global::Context& ctx) {
  saveType(ctx, kTargetCollection);
}
void RightListMap::SaveForGroup(const global::Context& ctx) { saveType(ctx, kTargetGroup); }
void RightListMap::SaveForObject(const global::Context& ctx) { saveType(ctx, kTargetObject); }
void RightListMap::SaveForObjecttype(const global::Context& ctx) {
  saveType(ctx, kTargetObjecttype);
}
void RightListMap::SaveForPool(const global::Context& ctx) { saveType(ctx, kTargetPool); }
void RightListMap::SaveForTag(const global::Context& ctx) { saveType(ctx, kTargetTag); }
void RightListMap::SaveForUser(const global::Context& ctx) { saveType(ctx, kTargetUser); }

void RightListMap::saveType(const global::Context& ctx, const RightTarget& target) {
  std::vector<int64_t> ids;
  RightList rows;
  for (const auto& [id, list] : *this) {
    ids.push_back(id);
    for (const auto& row : list) {
      target.SetTarget(*row, id);
      rows.push_back(row);
    }
  }
  save(ctx, rows, target, ids);
}

RightListMap byTypeId(const global::Context& ctx, const RightTarget& target,
                      std::span<const int64_t> ids) {
  RightListMap out;
  if (ids.empty()) return out;
  const RightList rows =
      loadRights(ctx, "WHERE " + std::string(target.TargetColumn) + " IN ?", {Ids(ids)});
  for (const auto& row : rows) {
    if (auto id = target.GetTarget(*row)) out[*id].push_back(row);
  }
  for (int64_t id : ids) out.try_emplace(id);
  return out;
}

RightListMap ByGroupId(const global::Context& ctx, std::span<const int64_t> ids) {
  return byTypeId(ctx, kTargetGroup, ids);
}

RightListMap ByUserId(const global::Context& ctx, std::span<const int64_t> ids) {
  return byTypeId(ctx, kTargetUser, ids);
}

RightList loadRights(const global::Context& ctx, std::string_view condition,
                     const rowsmith::Args& args) {
  database::Tx tx = database::TX(ctx);
  std::vector<Right> loaded;
  try {
    tx.Query(loaded, "SELECT * FROM \"right\" " + std::string(condition) + " ORDER BY position",
             args);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "RightList.Load");
  }
  RightList rows;
  rows.reserve(loaded.size());
  PresetList presets;
  std::map<int64_t, Right*> byId;
  for (Right& r : loaded) {
    auto row = std::make_shared<Right>(std::move(r));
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
  try {
    presets.Load(ctx);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "RightList.Load presets");
  }
  std::vector<tagfilter::Tagfilter> tfs;
  try {
    tx.Query(tfs,
             "SELECT * FROM right_tagfilter WHERE right_id IN (SELECT id FROM \"right\" " +
                 std::string(condition) + ")",
             args);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "RightList.Load tagfilter");
  }
  for (const tagfilter::Tagfilter& tf : tfs) {
    auto it = byId.find(tf.RightId.value_or(0));
    if (it != byId.end()) {
      it->second->TagfilterList.push_back(std::make_shared<tagfilter::Tagfilter>(tf));
    }
  }
  return rows;
}

void save(const global::Context& ctx, const RightList& rows, const RightTarget& target,
          std::span<const int64_t> targetIds) {
  if (targetIds.empty()) return;
  database::Tx tx = database::TX(ctx);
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
  try {
    newIds = sequence::GetNewIds(ctx, "right.id", count, 0);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "RightList.save: Sequence failed");
  }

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
  try {
    tx.Exec("DELETE FROM right_tagfilter WHERE right_id IN (SELECT id FROM \"right\" WHERE @ IN ?)",
            {column, targets});
  } catch (const std::exception& e) {
    throw base::Wrap(e, "RightList.save: Delete of tagfilters failed");
  }
  try {
    tx.Exec("DELETE FROM \"right\" WHERE @ IN ? AND id NOT IN ?", {column, targets, keep});
  } catch (const std::exception& e) {
    throw base::Wrap(e, "RightList.save: Delete failed");
  }
  if (!updates.empty()) {
    try {
      tx.UpdateBulk("right", updates);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "RightList.save: Update failed");
    }
  }
  if (!inserts.empty()) {
    try {
      tx.InsertBulk("right", inserts);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "RightList.save: Insert failed");
    }
  }
  if (!tfs.empty()) {
    try {
      tx.InsertBulk("right_tagfilter", tfs);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "RightList.save: Insert tagfilters failed");
    }
  }
}

}  // namespace vyro::acl
