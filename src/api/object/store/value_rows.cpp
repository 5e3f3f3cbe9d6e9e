#include "api/object/store/value_rows.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <unordered_map>

#include "api/datamodel/datamodel.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/custom_data.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/store/object_load.h"
#include "base/error.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "db/sequence/sequence.h"

namespace vyro::object {

using datamodel::types::ValueType;

void InsertValueRows(database::Tx& tx, const std::vector<std::shared_ptr<Value>>& rows) {
  if (rows.empty()) return;
  std::vector<int64_t> ids;
  base::WithContext("InsertValueRows", [&] {
    ids = sequence::GetNewIds(tx, "value.id", static_cast<int64_t>(rows.size()), 0);
  });
  InsertValueRows(tx, rows, ids);
}

void InsertValueRows(database::Tx& tx, const std::vector<std::shared_ptr<Value>>& rows,
                     std::span<const int64_t> ids) {
  if (ids.size() != rows.size()) {
    throw base::Panic("InsertValueRows: " + std::to_string(ids.size()) + " ids for " +
                      std::to_string(rows.size()) + " rows");
  }
  if (rows.empty()) return;
  base::WithContext("InsertValueRows", [&] {
    std::vector<Value*> data;
    data.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i]->Id = ids[i];
      rows[i]->SyncLinked();
      data.push_back(rows[i].get());
    }
    tx.InsertBulk("value", data);
  });
}

std::vector<Value> LoadValueRows(database::Tx& tx, const std::vector<int64_t>& objectIds,
                                 const std::vector<int64_t>& columnApiIds) {
  std::vector<Value> rows;
  if (objectIds.empty()) return rows;
  base::WithContext("ObjectList.Load: Error loading values", [&] {
    if (columnApiIds.empty()) {
      tx.Query(rows, "SELECT * FROM \"value\" WHERE object_id IN ? ORDER BY id ASC", {objectIds});
    } else {
      tx.Query(rows,
               "SELECT * FROM \"value\" WHERE object_id IN ? AND (column_api_id IS NULL OR "
               "column_api_id IN ?) ORDER BY id ASC",
               {objectIds, columnApiIds});
    }
  });
  return rows;
}

namespace {

// The reading state of one entry: the record being filled per depth.
struct EntryState {
  Object* object = nullptr;
  const datamodel::Mask* allFields = nullptr;
  std::vector<Record*> depth;
};

const datamodel::Mask* AllFieldsMask(const global::Context& ctx, const Object& o) {
  const datamodel::Mask* m = o.Mask();
  if (m == nullptr || m->Table == nullptr) return nullptr;
  const datamodel::Datamodel* dm = ctx.Find(datamodel::kCurrentKey);
  try {
    if (dm != nullptr) return dm->MaskByName(m->Table->Name, "_all_fields");
    return m->Table->MaskByName("_all_fields");
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The last value of the record, which a continuation row extends.
Value& Continued(const Record* rec, const Value& row, int64_t depth, const datamodel::Field& f) {
  if (rec == nullptr || rec->empty()) {
    throw base::Panic("types.TYPE_" + datamodel::types::String(row.Type) +
                      ": Unable to read ValueInt " + std::to_string(row.ValueInt.value_or(0)) +
                      ", Current record length is 0. Depth: " + std::to_string(depth) +
                      ". Field: " + f.FullApiName() +
                      ". Object-Id: " + std::to_string(row.ObjectId));
  }
  return *rec->back();
}

std::string FrontendPrefs(const Value& row) {
  boost::json::value j;
  try {
    j = boost::json::parse(row.ValueJson);
  } catch (const std::exception& e) {
    throw base::Panic("FILE row " + std::to_string(row.Id) + ": no JSON object: " + e.what());
  }
  const boost::json::object* o = j.if_object();
  const boost::json::value* p = o != nullptr ? o->if_contains("FrontendPrefs") : nullptr;
  if (p == nullptr) {
    throw base::Panic("FILE row " + std::to_string(row.Id) + ": no \"FrontendPrefs\" in " +
                      row.ValueJson);
  }
  return p->is_null() ? std::string("{}") : boost::json::serialize(*p);
}

// The equal object of the shared list, else o appended to it (and true).
std::pair<std::shared_ptr<Object>, bool> AppendUnique(std::shared_ptr<ObjectList>& list,
                                                      std::shared_ptr<Object> o) {
  if (list == nullptr) list = std::make_shared<ObjectList>();
  auto [have, found] = list->AppendUnique(std::move(o));
  return {std::move(have), !found};
}

}  // namespace

ReadValuesResult ReadValueRows(const global::Context& ctx, LoadContext& lc,
                               std::vector<Value>& rows, const std::vector<Object*>& entries) {
  ReadValuesResult out;
  const WantedFields wanted{lc};
  const bool standardOnly = lc.StandardOnly && !wanted.lists;
  std::unordered_map<int64_t, std::vector<EntryState>> byId;
  for (Object* o : entries) {
    if (o == nullptr) continue;
    o->Record = std::make_shared<Record>();
    EntryState s;
    s.object = o;
    s.allFields = AllFieldsMask(ctx, *o);
    byId[o->Id].push_back(std::move(s));
  }
  std::vector<Value*> toCast;
  std::vector<std::shared_ptr<ValueCustomData>> customData;
  int64_t previous = 0;
  bool first = true;
  for (Value& row : rows) {
    if (row.Type == ValueType::kFiles || row.Type == ValueType::kNested) {
      throw base::Error("Unsupported type: " + datamodel::types::String(row.Type));
    }
    auto found = byId.find(row.ObjectId);
    if (found == byId.end()) continue;
    if (first || row.ObjectId != previous) {
      for (EntryState& s : found->second) s.depth.assign(1, s.object->Record.get());
    }
    first = false;
    previous = row.ObjectId;
    for (EntryState& s : found->second) {
      // The last entry of the row takes it; the others copy it first.
      const bool takes = &s == &found->second.back();
      Object& o = *s.object;
      if (row.Type == ValueType::kIdParent) {
        if (row.ValueInt) o.ParentChildIdx = static_cast<int32_t>(*row.ValueInt);
        if (row.ValueText) o.ParentChildNumbering = *row.ValueText;
        const datamodel::Table* t = o.Mask() != nullptr ? o.Mask()->Table : nullptr;
        if (!row.ValueLinkedSystemObjectId || !row.ValueLinkedVersion || t == nullptr ||
            (!t->Hierarchical && !t->Polyhierarchical)) {
          continue;
        }
        auto p = std::make_shared<Object>();
        p->SystemObjectId = *row.ValueLinkedSystemObjectId;
        p->HasChildren = true;
        p->DatamodelId = o.DatamodelId;
        p->context_.datamodel = o.context_.datamodel;
        p->context_.field = o.context_.field;
        const datamodel::Mask* m = o.Mask();
        const datamodel::Field* pf = m->ParentField;
        const datamodel::Mask* parentMask = nullptr;
        if (pf != nullptr && pf->Column != nullptr &&
            (pf->Column->Type == "reverse_hierarchical" || pf->Column->Type == "reverse")) {
          parentMask = m;
        } else if (pf == nullptr) {
          parentMask = m->ParentMask;
        }
        if (parentMask == nullptr) {
          global::Log(ctx).Debug().Msgf("Load: table %s mask %s field %s without parent mask",
                                        t->Name, m->Name,
                                        pf != nullptr ? pf->FullApiName() : "<nil>");
          throw base::Panic("Load: Cannot use <nil> parent mask for object.");
        }
        p->SetMask(parentMask);
        if (lc.Parent) {
          if (o.context_.field != nullptr && wanted.lists &&
              !wanted(o.context_.field->FullApiName() + "._path")) {
            o.Parent = std::move(p);
            continue;
          }
          auto [shared, added] = AppendUnique(lc.parentObjects, p);
          if (added) out.Parents.push_back(shared);
          if (lc.Inheritance) out.ParentsInFull = true;
          p = std::move(shared);
        }
        if (t->Polyhierarchical) {
          o.PolyParents.push_back(std::move(p));
        } else {
          o.Parent = std::move(p);
        }
        continue;
      }
      if (!row.ColumnApiId) continue;
      const datamodel::Field* f =
          o.Mask() != nullptr ? o.Mask()->FieldByColumnApiIdDeep(*row.ColumnApiId) : nullptr;
      if (f == nullptr && s.allFields != nullptr) {
        f = s.allFields->FieldByColumnApiIdDeep(*row.ColumnApiId);
      }
      if (f == nullptr || f->Column == nullptr) continue;
      const int64_t depth = f->Column->Depth();
      if (depth >= static_cast<int64_t>(s.depth.size())) {
        throw base::Panic(String(row.Type) + " row " + std::to_string(row.Id) + " at depth " +
                          std::to_string(depth) +
                          " without its nested row. Object-Id: " + std::to_string(row.ObjectId));
      }
      Record* rec = s.depth[depth];
      const bool opens = row.ValueInt.value_or(0) == 0;
      auto bind = [&](Value& v) {
        v.context_.Field = f;
        v.context_.Mask = f->Mask;
        v.context_.Object = &o;
        v.context_.record = rec;
      };
      switch (row.Type) {
        case ValueType::kFile: {
          Value* files = nullptr;
          if (opens) {
            auto v = std::make_shared<Value>();
            v->Id = row.Id;
            v->ObjectId = row.ObjectId;
            v->DatamodelId = row.DatamodelId;
            v->ColumnApiId = row.ColumnApiId;
            v->Type = ValueType::kFiles;
            bind(*v);
            rec->push_back(v);
            files = v.get();
            toCast.push_back(files);
          } else {
            files = &Continued(rec, row, depth, *f);
          }
          auto file = std::make_shared<ValueFile>();
          file->Preferred = row.ValueBool.value_or(false);
          file->Name = row.ValueText.value_or("");
          file->Id = row.ValueFileId.value_or(0);
          file->FrontendPrefs = FrontendPrefs(row);
          out.Files.push_back(file);
          files->Files.push_back(std::move(file));
          out.FileIds.push_back(row.ValueFileId.value_or(0));
          break;
        }
        case ValueType::kTextLoca: {
          Value* loca = nullptr;
          if (opens) {
            auto v = std::make_shared<Value>(row);
            v->Id = 0;
            v->ValueInt.reset();
            v->ValueLang.reset();
            v->ValueText.reset();
            v->ValueLoca = loca::LocaValue();
            bind(*v);
            rec->push_back(v);
            loca = v.get();
            toCast.push_back(loca);
          } else {
            loca = &Continued(rec, row, depth, *f);
          }
          loca->ValueLoca.Set(row.ValueLang.value_or(""), row.ValueText.value_or(""));
          break;
        }
        case ValueType::kRecord: {
          Value* nested = nullptr;
          if (opens) {
            auto v = std::make_shared<Value>(row);
            v->Type = ValueType::kNested;
            bind(*v);
            rec->push_back(v);
            nested = v.get();
          } else {
            nested = &Continued(rec, row, depth, *f);
          }
          auto r = std::make_shared<Record>();
          nested->Nested.push_back(r);
          s.depth.resize(depth + 1);
          s.depth.push_back(r.get());
          break;
        }
        default: {
          auto v = takes ? std::make_shared<Value>(std::move(row)) : std::make_shared<Value>(row);
          bind(*v);
          rec->push_back(v);
          switch (v->Type) {
            case ValueType::kLinked: {
              if (lc.depth > 100) throw base::Panic("*** Object.Load: recursion protection ***");
              const bool allFieldsMask = o.Mask() != nullptr && o.Mask()->IsAllFieldsMask;
              auto l = std::make_shared<Object>();
              l->SystemObjectId = v->ValueLinkedSystemObjectId.value_or(0);
              l->context_.datamodel = o.context_.datamodel;
              l->context_.field = f;
              l->context_.linkedParent = &o;
              l->SetMask(allFieldsMask && f->Column->OtherTable != nullptr
                             ? &f->Column->OtherTable->AllFieldsMask()
                             : f->LinkMask);
              l->context_.deferred = !v->ValueLinkedVersion;
              const bool onlyInAllFields =
                  o.Mask() == nullptr || o.Mask()->FieldByColumnApiIdDeep(*v->ColumnApiId) != f;
              const bool needed = f->NeededForStandard() ||
                                  ((allFieldsMask || onlyInAllFields) && f->NeededForAnyStandard());
              bool full = false;
              if (!l->context_.deferred) {
                if (lc.depth < lc.MaxDepth) {
                  full = (!standardOnly || needed) &&
                         (!wanted.lists || wanted(f->FullApiName()) || needed);
                } else {
                  full = needed || (f->Column->Bidirectional && lc.depth < lc.MaxDepth + 2);
                }
              }
              if (v->ValueInt) v->LinkedObjectChildIdx = v->ValueInt;
              if (full) {
                auto [shared, added] = AppendUnique(lc.linkedObjects, l);
                if (added) out.Linked.push_back(shared);
                v->LinkedObject = std::move(shared);
              } else {
                v->LinkedObject = std::move(l);
              }
              break;
            }
            case ValueType::kCustom:
              v->ValueCustomData = std::make_shared<ValueCustomData>();
              v->ValueCustomData->Id = v->ValueCustomDataId.value_or(0);
              customData.push_back(v->ValueCustomData);
              break;
            case ValueType::kDaterange:
              base::WithContext("Unable to unmarshal DateRange: " + v->ValueJson,
                                [&] { unmarshalDateRange(*v, ctx); });
              break;
            case ValueType::kDate:
            case ValueType::kDatetime:
              base::WithContext("Unable to unmarshal Time: " + v->ValueText.value_or(""),
                                [&] { setValueTime(*v, v->ValueText.value_or("")); });
              break;
            default:
              break;
          }
          CastType(*v, ctx);
        }
      }
    }
  }
  for (Value* v : toCast) CastType(*v, ctx);
  out.CustomData = std::move(customData);
  return out;
}

}  // namespace vyro::object
