/*
 * Turns posted column filters into objects and stored rows, and back. A save runs ApiToObject,
 * then SetObjecttypeId, then Update, which needs the object type and position already set;
 * LoadByObjecttypeId followed by ObjectToApi is the way back. An Id of 0 marks a filter as new and
 * decides between insert and update. The lists hold shared pointers, so ids and positions set
 * during a save are seen by every holder of the same filters.
 */
#include "api/columnfilter/columnfilter.h"

#include <map>

#include "api/acl/right_api.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/sequence/sequence.h"

namespace vyro::columnfilter {

namespace {

// ApiToObject uses this to refuse reverse columns, unless a splitter field carries them.
bool IsReverse(const datamodel::Column& c) {
  return c.Type == "reverse" || c.Type == "reverse_hierarchical";
}

}  // namespace

// The whole list gets one object type and positions 0, 1, 2 and so on, so filters of several types
// must not be mixed in one call.
void ColumnfilterList::SetObjecttypeId(int64_t objecttypeId) {
  for (size_t i = 0; i < size(); ++i) {
    (*this)[i]->ObjecttypeId = objecttypeId;
    (*this)[i]->Position = static_cast<int64_t>(i);
  }
}

// With no object types nothing is written, even when the list holds filters. An empty list with
// object types given deletes all their filters.
void ColumnfilterList::Update(database::Tx& tx, const std::vector<int64_t>& objecttypeIds) {
  if (objecttypeIds.empty()) return;
  // Starting with -1 keeps the IN and NOT IN lists below from being empty when every filter is new
  // or the list has none.
  std::vector<int64_t> remaining{-1};
  int64_t count = 0;
  for (const auto& f : *this) count += f->Id == 0 ? 1 : 0;
  std::vector<int64_t> newIds;
  base::WithContext("ColumnfilterList.Update: Sequence failed",
                    [&] { newIds = sequence::GetNewIds(tx, "columnfilter.id", count, 0); });
  std::vector<Columnfilter*> updates;
  std::vector<Columnfilter*> inserts;
  std::vector<ColumnfilterWho> whos;
  std::vector<ColumnfilterColumn> columns;
  size_t next = 0;
  for (const auto& f : *this) {
    if (f->Id != 0) {
      remaining.push_back(f->Id);
      updates.push_back(f.get());
    } else {
      // The count above covers exactly the filters with Id 0, so there is one new id for each. It
      // is assigned before the child rows are built, which need it as their columnfilter_id.
      f->Id = newIds.at(next++);
      inserts.push_back(f.get());
    }
    for (const auto& who : f->Whos) {
      ColumnfilterWho w;
      w.ColumnfilterId = f->Id;
      if (who != nullptr) {
        w.Owner = who->Owner;
        std::tie(w.UserId, w.GroupId) = who->DbValues();
      }
      whos.push_back(w);
    }
    for (const datamodel::Column* c : f->Columns) columns.push_back({f->Id, c->ApiId});
  }
  // The child rows of kept filters are not compared but cleared and written again from the list.
  // New ids are not in remaining, as they have no rows yet.
  base::WithContext("ColumnfilterList.Update: Delete of columns failed", [&] {
    tx.Exec("DELETE FROM columnfilter_column WHERE columnfilter_id IN ?", {remaining});
  });
  base::WithContext("ColumnfilterList.Update: Delete of who failed", [&] {
    tx.Exec("DELETE FROM columnfilter_who WHERE columnfilter_id IN ?", {remaining});
  });
  // The principal rows of the dropped filters go with them through their
  // reference (see the table).
  base::WithContext("ColumnfilterList.Update: Delete failed", [&] {
    // Runs before the updates and inserts so that the positions of dropped filters are free again.
    // With stored filters 5 and 6 and only 5 in the list, NOT IN (-1, 5) removes 6.
    tx.Exec("DELETE FROM columnfilter WHERE objecttype_id IN ? AND id NOT IN ?",
            {objecttypeIds, remaining});
  });
  base::WithContext("ColumnfilterList.Update: Update failed", [&] {
    // Positions may move between filters that stay; parking them below 0
    // first keeps (objecttype_id, position) unique while the rows are
    // written one at a time.
    if (!updates.empty()) {
      // Example: two filters swap positions 0 and 1. Parked they hold -1 and -2, so writing 1 to
      // the first no longer meets the second one still at 1.
      tx.Exec("UPDATE columnfilter SET position = -1 - position WHERE id IN ?", {remaining});
    }
    for (Columnfilter* f : updates) tx.Update("columnfilter", *f);
  });
  // Comes after the updates, since a new filter may take a position that a kept one has just left,
  // and before the child rows, which refer to the new ids.
  base::WithContext("ColumnfilterList.Update Insert failed",
                    [&] { tx.InsertBulk("columnfilter", inserts); });
  base::WithContext("ColumnfilterList.Update Insert who failed",
                    [&] { tx.InsertBulk("columnfilter_who", whos); });
  base::WithContext("ColumnfilterList.Update Insert columns failed",
                    [&] { tx.InsertBulk("columnfilter_column", columns); });
}

ColumnfilterApiList ColumnfilterList::ObjectToApi() const {
  ColumnfilterApiList out;
  out.reserve(size());
  // The qualified name is needed: inside the class the member of the same name hides the free
  // function.
  for (const auto& f : *this) out.push_back(columnfilter::ObjectToApi(*f));
  return out;
}

// Three queries, one per table, joined in memory by filter id. With no object types the first is
// skipped and the other two look for id -1 only.
ColumnfilterList LoadByObjecttypeId(database::Tx& tx, const std::vector<int64_t>& objecttypeIds) {
  const global::Context& ctx = tx.Ctx();
  std::vector<Columnfilter> rows;
  if (!objecttypeIds.empty()) {
    base::WithContext("LoadByObjecttypeId", [&] {
      tx.Query(rows,
               "SELECT * FROM columnfilter WHERE objecttype_id IN ? ORDER BY objecttype_id, "
               "position",
               {objecttypeIds});
    });
  }
  ColumnfilterList list;
  // The plain pointers stay valid because the list owns the filters; growing the list moves the
  // shared pointers, not the filters.
  std::map<int64_t, Columnfilter*> byId;
  std::vector<int64_t> ids{-1};
  for (const Columnfilter& row : rows) {
    auto f = std::make_shared<Columnfilter>(row);
    byId[f->Id] = f.get();
    ids.push_back(f->Id);
    list.push_back(std::move(f));
  }
  std::vector<ColumnfilterWho> whos;
  base::WithContext("LoadByObjecttypeId who", [&] {
    tx.Query(whos, "SELECT * FROM columnfilter_who WHERE columnfilter_id IN ?", {ids});
  });
  std::vector<ColumnfilterColumn> columns;
  base::WithContext("LoadByObjecttypeId column", [&] {
    tx.Query(columns, "SELECT * FROM columnfilter_column WHERE columnfilter_id IN ?", {ids});
  });
  for (const ColumnfilterWho& w : whos) {
    auto it = byId.find(w.ColumnfilterId);
    if (it == byId.end()) continue;
    std::shared_ptr<acl::Who> who;
    // An owner row is told by its flag alone, so the principal is built here instead of from user
    // and group id.
    if (w.Owner) {
      who = std::make_shared<acl::Who>();
      who->Owner = true;
    } else {
      who = acl::Who::NewWhoFromId(w.UserId, w.GroupId);
    }
    if (who != nullptr) it->second->Whos.push_back(std::move(who));
  }
  // Set before the columns are resolved, because the pointers stored in the filters lead into this
  // model. Without a model in the context the filters load with no columns.
  list.model = ctx.FindShared(datamodel::kCurrentKey);
  for (const ColumnfilterColumn& c : columns) {
    auto it = byId.find(c.ColumnfilterId);
    if (it == byId.end() || list.model == nullptr || c.ColumnApiId <= 0) continue;
    if (const datamodel::Column* col = list.model->ColumnByApiId(c.ColumnApiId)) {
      it->second->Columns.push_back(col);
    }
  }
  return list;
}

// The result keeps Id 0, so Update will insert it. One unknown column or null principal fails the
// whole conversion.
std::shared_ptr<Columnfilter> ColumnfilterApi::ApiToObject(const datamodel::Table& table) const {
  auto f = std::make_shared<Columnfilter>();
  f->Name = InternalName;
  f->SystemFieldOwner = SystemFields.Owner;
  f->SystemFieldParent = SystemFields.Parent;
  for (const boost::json::value& v : Who) {
    std::shared_ptr<acl::Who> who = acl::WhoFromApi(v);
    if (who == nullptr) throw base::Error("Who.ApiToObject: who must not be null");
    f->Whos.push_back(std::move(who));
  }
  for (int64_t apiId : Columns) {
    // Fields without a column are passed over. A reverse column that is refused here ends in the
    // same "not found" error as an unknown id.
    const datamodel::Field* field = table.FieldByFunc([apiId](const datamodel::Field& fd) {
      if (fd.Column == nullptr || fd.Column->ApiId != apiId) return false;
      return fd.Splitter || !IsReverse(*fd.Column);
    });
    if (field == nullptr) {
      throw base::Error(
          base::Sprintf("Column with id %d not found in table: %q", apiId, table.Name));
    }
    f->Columns.push_back(field->Column);
  }
  return f;
}

// An absent list and an empty one give the same result, and handing that to Update removes the
// stored filters.
ColumnfilterList ApiToObject(const std::optional<ColumnfilterApiList>& list,
                             const datamodel::Table& table) {
  ColumnfilterList out;
  if (!list) return out;
  out.reserve(list->size());
  for (const ColumnfilterApi& api : *list) out.push_back(api.ApiToObject(table));
  return out;
}

// The id, object type and position are left out, so a filter read this way and posted again is
// stored as a new one.
ColumnfilterApi ObjectToApi(const Columnfilter& f) {
  ColumnfilterApi api;
  api.InternalName = f.Name;
  for (const datamodel::Column* c : f.Columns) api.Columns.push_back(c->ApiId);
  for (const auto& who : f.Whos) api.Who.push_back(acl::WhoToApi(who.get()));
  api.SystemFields = {f.SystemFieldOwner, f.SystemFieldParent};
  return api;
}

}  // namespace vyro::columnfilter
