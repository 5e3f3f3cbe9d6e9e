#include "api/object/store/object_load.h"

#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "api/acl/right_store.h"
#include "api/baseconfig/file.h"
#include "api/collection/collection.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/store.h"
#include "api/object/codec/custom_data.h"
#include "api/object/codec/nested_sort.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object_tags.h"
#include "api/object/model/publish.h"
#include "api/object/model/who_names.h"
#include "api/object/rights/file_rights.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/object_files.h"
#include "api/object/store/object_list.h"
#include "api/object/store/object_save.h"
#include "api/object/store/value_rows.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/pool/pool_store.h"
#include "api/tag/tag.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/recover.h"
#include "base/with_context.h"
#include "core/database/db.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "db/systemconfig/systemconfig.h"

namespace vyro::object {

namespace {

using datamodel::types::ValueType;

// A row of appendChildren: the child's object row and the link it holds.
struct ScanObject {
  Object o;
  std::optional<int64_t> ColumnApiId;
  int64_t LinkedSystemObjectId = 0;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(record::Embed(&ScanObject::o),
                            Field("ColumnApiId", &ScanObject::ColumnApiId).Column("column_api_id"),
                            Field("LinkedSystemObjectId", &ScanObject::LinkedSystemObjectId)
                                .Column("linked_system_object_id"));
  }
};

// A member row of a collection, as the load reads it.
struct CollectionMember {
  int64_t CollectionId = 0;
  int64_t SystemObjectId = 0;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("CollectionId", &CollectionMember::CollectionId).Column("collection_id"),
        Field("SystemObjectId", &CollectionMember::SystemObjectId).Column("system_object_id"));
  }
};

// The parent an object of a hierarchical table names in its value rows.
struct ParentLink {
  int64_t ObjectId = 0;
  int64_t LinkedSystemObjectId = 0;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("ObjectId", &ParentLink::ObjectId).Column("object_id"),
                            Field("LinkedSystemObjectId", &ParentLink::LinkedSystemObjectId)
                                .Column("linked_system_object_id"));
  }
};

using ByIdMap = std::unordered_map<int64_t, std::vector<std::shared_ptr<Object>>>;

// The most ids rowsmith binds one by one (MaxPlaceholder); it writes
// longer lists as literals.
constexpr size_t kBoundIds = 100;

// One clause of the object-row selection with the values of its
// placeholders.
struct LoadClause {
  std::string text;
  rowsmith::Args args;
};

void TakeObjectRow(Object& o, const Object& row) {
  o.Id = row.Id;
  o.DatamodelId = row.DatamodelId;
  o.TableApiId = row.TableApiId;
  o.PoolId = row.PoolId;
  o.SystemObjectId = row.SystemObjectId;
  o.Version = row.Version;
  o.LatestVersion = row.LatestVersion;
  o.ObjectId = row.ObjectId;
  o.CreatedAt = row.CreatedAt;
  o.UpdatedAt = row.UpdatedAt;
  o.DeletedAt = row.DeletedAt;
  o.OwnerGroupId = row.OwnerGroupId;
  o.OwnerUserId = row.OwnerUserId;
  o.CreateUserId = row.CreateUserId;
  o.DeleteUserId = row.DeleteUserId;
  o.UpdateUserId = row.UpdateUserId;
  o.Uuid = row.Uuid;
  o.PrivateAcl = row.PrivateAcl;
  o.Comment = row.Comment;
  o.CommentDeleted = row.CommentDeleted;
}

template <class T>
void AddOnce(std::vector<T>& out, std::unordered_set<T>& seen, const T& v) {
  if (seen.insert(v).second) out.push_back(v);
}

// The entry of a tag row, with one tag record per tag id; a record made
// here joins tags, for the cache to fill.
using TagsById = std::unordered_map<int64_t, std::shared_ptr<tag::Tag>>;
std::shared_ptr<ObjectTag> TagEntry(const ObjectTag& r, TagsById& byId, tag::TagList& tags) {
  auto& t = byId[r.TagId];
  if (t == nullptr) {
    t = std::make_shared<tag::Tag>();
    t->Id = r.TagId;
    tags.push_back(t);
  }
  auto entry = std::make_shared<ObjectTag>(r);
  entry->tag = t;
  return entry;
}

// The object columns a load of RightsOnly reads: what identifies a row,
// and its owner, pool, type and private ACL.
constexpr const char* kRightsOnlySelect =
    "SELECT id, object_id, table_api_id, datamodel_id, system_object_id, version, "
    "latest_version, uuid, pool_id, owner_user_id, owner_group_id, private_acl FROM \"object\" "
    "WHERE ";

// Whether objects of the table may show files to a load of FilesOnly: a
// files column in the table or its nested tables, or a reverse field that
// may lead to objects holding one.
bool MayHoldFiles(const datamodel::Table& t) {
  bool any = false;
  t.AllFieldsMask().CrawlFields([&any](const datamodel::Field& f, int64_t) {
    const std::string_view type = f.Column != nullptr ? f.Column->Type : "";
    if (type == "files" || type == "reverse" || type == "reverse_hierarchical") {
      any = true;
      return datamodel::Walk::kStop;
    }
    return datamodel::Walk::kContinue;
  });
  return any;
}

// Runs one step of a load: its failures are wrapped with the step's text;
// programming faults pass unchanged to the guard of the call.
template <class Fn>
void LoadStep(const char* context, Fn&& fn) {
  base::WithContext(context, [&] { fn(); });
}

// The state of one call, freed at its end.
class Loader {
 public:
  Loader(database::Tx& tx, ObjectList& list, LoadContext lc)
      : ctx_(tx.Ctx()), tx_(tx), list_(list), lc_(std::move(lc)), wanted_{lc_} {}

  void Run();

 private:
  bool Select();
  void ReadRows();
  void Complete(Object& o);
  void SecondPass();
  void WalkMask(Object& o, bool& children, bool& reverse);
  void LoadHasChildren();
  void AppendChildren(ValueType type, const std::vector<int64_t>& ids, ObjectList* collect,
                      ObjectList* met);
  void SideData();
  void Values();
  void NestedLoads();
  void FillRecords();
  void FillFiles();
  void Versions();
  void RunRightsOnly();
  void RightsOnlyParents();
  void Collections();

  struct Typed {
    std::shared_ptr<const objecttype::Objecttype> objecttype;
    std::shared_ptr<const datamodel::Datamodel> datamodel;  // only for a table read here
  };
  const Typed& ObjecttypeOf(int64_t tableApiId);
  LoadClause InIds(std::string_view column, const std::vector<int64_t>& ids) const;
  void FileBoth(const std::shared_ptr<Object>& o) {
    bySystemId_[o->SystemObjectId].push_back(o);
    byRowId_[o->Id].push_back(o);
  }

  const global::Context& ctx_;
  database::Tx tx_;
  ObjectList& list_;
  LoadContext lc_;
  WantedFields wanted_;
  bool standardOnly_ = false;

  std::vector<LoadClause> clauses_;
  std::vector<Object> rows_;
  ByIdMap bySystemId_;
  ByIdMap byRowId_;
  std::vector<int64_t> rowIds_;
  std::unordered_set<int64_t> rowIdSeen_;
  std::vector<int64_t> systemIds_;  // of the by-system-id map, first seen first
  std::vector<int64_t> columns_;
  std::unordered_set<int64_t> columnSeen_;
  std::vector<int64_t> childIds_, childCheckIds_, reverseIds_;
  std::vector<std::shared_ptr<Object>> valuesDue_;
  ObjectList found_;  // children and reverse-linked objects
  ReadValuesResult read_;
  bool anyLoaded_ = false;
  bool valuesRead_ = false;

  std::unordered_map<int64_t, Typed> objecttypes_;
  std::unordered_map<const datamodel::Table*, bool> holdsFiles_;  // MayHoldFiles
  std::unordered_map<int64_t, std::shared_ptr<pool::Pool>> poolById_;
  pool::PoolList pools_;
  TagsById tagById_;
  tag::TagList tags_;
  acl::WhoList whos_;
};

void Loader::Run() {
  if (lc_.linkedObjects == nullptr) lc_.linkedObjects = std::make_shared<ObjectList>();
  if (lc_.parentObjects == nullptr) lc_.parentObjects = std::make_shared<ObjectList>();
  if (lc_.childObjects == nullptr) lc_.childObjects = std::make_shared<ObjectList>();
  standardOnly_ = lc_.StandardOnly && !wanted_.lists;

  if (!Select()) return;
  ReadRows();
  SecondPass();
  if (lc_.RightsOnly) {
    RunRightsOnly();
    return;
  }
  if (!childCheckIds_.empty()) {
    LoadStep("ObjectList.Load: Error loading has children", [&] { LoadHasChildren(); });
  }
  if (!childIds_.empty()) {
    LoadStep("ObjectList.Load: Error loading children", [&] {
      AppendChildren(ValueType::kIdParent, childIds_, &found_, lc_.childObjects.get());
    });
  }
  if (!reverseIds_.empty()) {
    const bool collect = lc_.callDepth < kReverseCollectCallDepth;
    AppendChildren(ValueType::kLinked, reverseIds_, collect ? &found_ : nullptr,
                   collect ? lc_.childObjects.get() : nullptr);
  }
  if (anyLoaded_) SideData();
  Values();
  NestedLoads();
  FillRecords();
  Versions();
  LoadStep("ObjectList.Load sort nested failed", [&] { SortNested(ctx_, list_); });
  if (lc_.FilesOnly) {
    // The checks read the compiled ACL; the generated rights are output.
    for (const auto& o : list_) {
      if (!o->context_.deferred) o->CompiledRightList = CompileRightList(ctx_, *o);
    }
  } else {
    CompileRights(ctx_, list_);
  }
  // Objects loaded because of others keep whether the user may read them.
  if (lc_.callDepth > 0) {
    ObjectList loaded = Filter(list_, [](const Object& o) { return o.context_.loaded; });
    std::unordered_set<const Object*> readable;
    for (const auto& o : FilterReadRight(ctx_, loaded, nullptr)) readable.insert(o.get());
    const user::Session* session = user::SessionFromContext(ctx_);
    const bool byUser = session != nullptr && session->User != nullptr;
    for (const auto& o : loaded) {
      o->context_.mayRead = readable.contains(o.get());
      o->context_.valuesHidden = byUser && !o->context_.mayRead;
    }
  }
}

// The rest of a load of RightsOnly: the rows the compiled ACL reads and the
// compiled ACL itself.
void Loader::RunRightsOnly() {
  if (anyLoaded_) SideData();
  FillRecords();
  if (anyLoaded_) {
    LoadStep("ObjectList.Load: Error loading parents", [&] { RightsOnlyParents(); });
  }
  for (const auto& o : list_) {
    if (!o->context_.deferred) o->CompiledRightList = CompileRightList(ctx_, *o);
  }
}

// An object of a hierarchical table takes the ACL rows of its ancestors
// (CompileObjectRightList walks its path): the parents are read as lean as
// the objects, each level in one load, up to the top.
void Loader::RightsOnlyParents() {
  std::unordered_map<int64_t, std::vector<Object*>> byRowId;
  std::vector<int64_t> rowIds;
  for (const auto& o : list_) {
    if (!o->context_.loaded || o->context_.deferred || o->Objecttype == nullptr ||
        o->Objecttype->Table == nullptr || !o->Objecttype->Table->Hierarchical) {
      continue;
    }
    o->Parent.reset();
    auto& entries = byRowId[o->Id];
    if (entries.empty()) rowIds.push_back(o->Id);
    entries.push_back(o.get());
  }
  if (rowIds.empty()) return;
  if (lc_.depth > kMaxLinkDepth) throw base::Panic("*** Object.Load: recursion protection ***");
  std::vector<ParentLink> links;
  tx_.Query(links,
            "SELECT object_id, linked_system_object_id FROM \"value\" WHERE object_id IN ? AND "
            "type = ? AND linked_system_object_id IS NOT NULL AND linked_version IS NOT NULL",
            {rowIds, static_cast<int64_t>(ValueType::kIdParent)});
  if (links.empty()) return;
  std::unordered_map<int64_t, std::shared_ptr<Object>> bySystemId;
  ObjectList parents;
  for (const ParentLink& l : links) {
    auto& p = bySystemId[l.LinkedSystemObjectId];
    if (p == nullptr) {
      p = std::make_shared<Object>();
      p->SystemObjectId = l.LinkedSystemObjectId;
      p->context_.allowDefer = true;
      parents.push_back(p);
    }
  }
  LoadContext n;
  n.MaxDepth = 1;
  n.RightsOnly = true;
  n.depth = lc_.depth + 1;
  n.Debug = "parents";
  Load(tx_, parents, n);
  for (const ParentLink& l : links) {
    const auto& p = bySystemId.at(l.LinkedSystemObjectId);
    if (p->context_.deferred) continue;
    for (Object* o : byRowId.at(l.ObjectId)) o->Parent = p;
  }
}

// Step 4 and 5: the clauses of the entries to load; false when there is
// nothing to read.
bool Loader::Select() {
  std::vector<int64_t> rowIds, systemIds;
  std::map<int64_t, std::vector<int64_t>> byTable;
  std::vector<LoadClause> single;
  size_t counted = 0;
  for (const auto& o : list_) {
    if (o == nullptr) throw base::Panic("Unable to load <nil> object.");
    ObjectContext& c = o->context_;
    if (c.deferred) continue;
    if (c.loaded) {
      if (!lc_.ForceLoad) {
        c.alreadyLoaded = true;
        continue;
      }
      c.loaded = false;
    }
    c.alreadyLoaded = false;
    ++counted;
    if (c.rowRead) continue;  // completed from its row in place (ReadRows)
    const std::string version = std::to_string(o->Version);
    if (o->Id >= 1) {
      rowIds.push_back(o->Id);
    } else if (o->SystemObjectId >= 1) {
      if (o->Version != 0) {
        single.push_back({"(system_object_id = " + std::to_string(o->SystemObjectId) +
                              " AND version = " + version + ")",
                          {}});
      } else {
        o->LatestVersion = true;
        systemIds.push_back(o->SystemObjectId);
      }
    } else if (!o->Uuid.empty()) {
      // The UUID may come from a posted "_uuid": it travels as a value,
      // never as text of the statement.
      if (o->Version != 0) {
        single.push_back({"(uuid = ? AND version = " + version + ")", {o->Uuid}});
      } else {
        // Marked latest, so that an older version another entry reads is
        // not taken for it.
        o->LatestVersion = true;
        single.push_back({"(uuid = ?) AND latest_version = TRUE", {o->Uuid}});
      }
    } else if (o->TableApiId >= 1 && o->ObjectId >= 1) {
      if (o->Version != 0) {
        single.push_back({"(table_api_id = " + std::to_string(o->TableApiId) + " AND object_id = " +
                              std::to_string(o->ObjectId) + " AND version = " + version + ")",
                          {}});
      } else {
        o->LatestVersion = true;
        byTable[o->TableApiId].push_back(o->ObjectId);
      }
    } else {
      throw base::Error("ObjectList.Load: Unable to load object " + o->String() +
                        ". Not enough information to build select clause.");
    }
  }
  if (!rowIds.empty()) {
    LoadClause in = InIds("id", rowIds);
    clauses_.push_back({"(" + in.text + ")", std::move(in.args)});
  }
  if (!systemIds.empty()) {
    clauses_.push_back({"(system_object_id IN ? AND latest_version = TRUE)", {systemIds}});
  }
  for (LoadClause& c : single) clauses_.push_back(std::move(c));
  for (auto& [table, ids] : byTable) {
    clauses_.push_back(
        {"(table_api_id = ? AND object_id IN ? AND latest_version = TRUE)", {table, ids}});
  }
  if (!lc_.Where.empty()) {
    clauses_.push_back({std::string(lc_.Where.Text()), lc_.WhereArgs});
  } else if (counted == 0) {
    return false;
  }
  return true;
}

// Steps 6 to 8: the rows, and the entries completed from them.
void Loader::ReadRows() {
  // Rows are large: room for one per entry saves moving them while the
  // list grows.
  rows_.reserve(list_.size());
  for (size_t from = 0; from < clauses_.size(); from += kMaxLoadClauses) {
    const size_t to = std::min(clauses_.size(), from + kMaxLoadClauses);
    std::string stmt = lc_.RightsOnly && !lc_.RightsOnlyFullRows
                           ? kRightsOnlySelect
                           : "SELECT * FROM \"object\" WHERE ";
    rowsmith::Args args;
    for (size_t i = from; i < to; ++i) {
      if (i > from) stmt += " OR ";
      stmt += clauses_[i].text;
      args.insert(args.end(), clauses_[i].args.begin(), clauses_[i].args.end());
    }
    LoadStep("ObjectList.Load", [&] { tx_.Query(rows_, stmt, args); });
  }
  if (!lc_.Where.empty() && lc_.RightsOnly) {
    // The rows become the objects, in one allocation that each of them
    // keeps: objects this large cost the allocator dearly one by one.
    auto block = std::make_shared<std::vector<Object>>(std::move(rows_));
    rows_.clear();
    for (Object& row : *block) {
      std::shared_ptr<Object> o(block, &row);
      list_.push_back(o);
      Complete(*o);
    }
    return;
  }
  if (!lc_.Where.empty()) {
    for (const Object& row : rows_) {
      auto o = std::make_shared<Object>();
      TakeObjectRow(*o, row);
      list_.push_back(o);
      Complete(*o);
    }
    return;
  }
  // The entries still to load, looked up by the identity of each row.
  ObjectList pending = Filter(list_, [](const Object& o) {
    return !o.context_.loaded && !o.context_.deferred && !o.context_.alreadyLoaded;
  });
  for (const auto& o : pending) {
    if (!o->context_.rowRead) continue;
    o->context_.rowRead = false;
    Complete(*o);
  }
  for (const Object& row : rows_) {
    for (const auto& o : pending.Find(row)) {
      if (o->context_.loaded) continue;
      TakeObjectRow(*o, row);
      Complete(*o);
    }
  }
}

// The request's cached object type of the table, else one that carries
// only the table of the newest data model version holding it.
const Loader::Typed& Loader::ObjecttypeOf(int64_t tableApiId) {
  auto it = objecttypes_.find(tableApiId);
  if (it != objecttypes_.end()) return it->second;
  Typed t;
  if (tableApiId > 0) {
    if (const auto* cached = ctx_.Find(objecttype::kObjecttypeListKey)) {
      t.objecttype = cached->ByApiId(tableApiId);
    }
  }
  if (t.objecttype == nullptr) {
    const auto dmId = tx_.Get<int64_t>(
        "SELECT MAX(\"datamodel_id\") FROM \"table\" WHERE \"api_id\" = ?", {tableApiId});
    const datamodel::Table* table = nullptr;
    if (dmId) {
      auto dm = datamodel::LoadById(tx_, *dmId);
      if (dm != nullptr) table = dm->TableByApiId(tableApiId);
      t.datamodel = std::move(dm);
    }
    if (table == nullptr) {
      throw base::Error("Unable to load object, objecttype " + std::to_string(tableApiId) +
                        " not found");
    }
    auto made = std::make_shared<objecttype::Objecttype>();
    made->ApiId = tableApiId;
    made->Table = table;
    t.objecttype = std::move(made);
  }
  return objecttypes_.emplace(tableApiId, std::move(t)).first->second;
}

// Step 8.
void Loader::Complete(Object& o) {
  const Typed& t = ObjecttypeOf(o.TableApiId);
  o.Objecttype = t.objecttype;
  if (o.context_.datamodel == nullptr && t.datamodel != nullptr) o.context_.datamodel = t.datamodel;
  const datamodel::Table* table = o.Objecttype->Table;
  o.Pool.reset();
  if (table != nullptr && table->Pool) {
    if (o.PoolId) {
      auto& p = poolById_[*o.PoolId];
      if (p == nullptr) {
        p = std::make_shared<pool::Pool>();
        p->Id = *o.PoolId;
        pools_.push_back(p);
      }
      o.Pool = p;
    } else if (const auto* cached = ctx_.Find(pool::kPoolListKey)) {
      o.Pool = cached->ByReference(pool::kRefNone);
    }
  }
  if (const auto* sc = ctx_.Find(systemconfig::kSystemConfigKey)) {
    o.GlobalObjectId = std::to_string(o.SystemObjectId) + "@" + sc->UUID;
  } else {
    o.GlobalObjectId = std::to_string(o.SystemObjectId) + "@";
  }
  if (!lc_.RightsOnly) {
    o.CreateUser = whos_.AddUnique(acl::Who::NewWhoFromId(o.CreateUserId, std::nullopt));
    o.UpdateUser = whos_.AddUnique(acl::Who::NewWhoFromId(o.UpdateUserId, std::nullopt));
    o.DeleteUser = whos_.AddUnique(acl::Who::NewWhoFromId(o.DeleteUserId, std::nullopt));
  }
  o.Owner = whos_.AddUnique(acl::Who::NewWhoFromId(o.OwnerUserId, o.OwnerGroupId));
  if (!o.context_.rightsAndTagsRead) o.Tags.clear();
  o.SystemTags.clear();
  o.Collections.reset();
  o.PublishList.clear();
  o.context_.loaded = true;
  // The load tree's shared lists find it by the ids it has now.
  lc_.linkedObjects->Reindex(o);
  lc_.parentObjects->Reindex(o);
  lc_.childObjects->Reindex(o);
}

// Step 9.
void Loader::SecondPass() {
  for (const auto& o : list_) {
    ObjectContext& c = o->context_;
    if (c.deferred || c.alreadyLoaded) continue;
    if (!c.loaded) {
      if (c.allowDefer) {
        c.deferred = true;
        continue;
      }
      throw base::Error("ObjectList.Load: Object not found: " + o->String() +
                        " with allow_defer: false.");
    }
    anyLoaded_ = true;
    AddOnce(rowIds_, rowIdSeen_, o->Id);
    if (lc_.Values || lc_.Parent) {
      o->Record = std::make_shared<Record>();
      o->PolyParents = ObjectList();
      valuesDue_.push_back(o);
    }
    if (!bySystemId_.contains(o->SystemObjectId)) systemIds_.push_back(o->SystemObjectId);
    FileBoth(o);
    if (lc_.RightsOnly) continue;
    if (lc_.Mask != nullptr) {
      o->SetMask(lc_.Mask);
    } else if (o->Mask() == nullptr && o->Objecttype->Table != nullptr) {
      o->SetMask(&o->Objecttype->Table->AllFieldsMask());
    }
    bool children = false;
    bool reverse = false;
    LoadStep("Error crawling mask fields", [&] { WalkMask(*o, children, reverse); });
    if (children) {
      childIds_.push_back(o->SystemObjectId);
    } else if (lc_.HasChildren) {
      childCheckIds_.push_back(o->SystemObjectId);
    }
    if (reverse) reverseIds_.push_back(o->SystemObjectId);
  }
}

void Loader::WalkMask(Object& o, bool& children, bool& reverse) {
  const datamodel::Mask* mask = o.Mask();
  if (mask == nullptr) return;
  const bool allFields = mask->IsAllFieldsMask;
  auto addColumn = [this](const datamodel::Field& f) {
    if (f.Column != nullptr) AddOnce(columns_, columnSeen_, f.Column->ApiId);
  };
  mask->CrawlFields([&](const datamodel::Field& f, int64_t) {
    if (f.Splitter || f.Column == nullptr) return datamodel::Walk::kContinue;
    const bool needed = allFields ? f.NeededForAnyStandard() : f.NeededForStandard();
    if (standardOnly_) {
      if (!needed) return datamodel::Walk::kContinue;
      addColumn(f);
    } else if (wanted_.lists) {
      if (!wanted_(f.FullApiName()) && (lc_.NoStandard || !needed)) {
        return datamodel::Walk::kSkipNested;
      }
      for (const datamodel::Field* p : f.Path()) addColumn(*p);
    }
    const std::string& type = f.Column->Type;
    if (lc_.FilesOnly && type == "files") {
      for (const datamodel::Field* p : f.Path()) addColumn(*p);
    }
    if (type == "reverse" && lc_.FilesOnly) {
      const datamodel::Table* other = f.Column->OtherTable;
      if (other != nullptr) {
        const auto [at, fresh] = holdsFiles_.try_emplace(other, false);
        if (fresh) at->second = MayHoldFiles(*other);
        if (at->second) reverse = true;
      }
      return datamodel::Walk::kSkipNested;
    }
    if (type == "reverse") {
      if (lc_.Reverse || needed) reverse = true;
      return datamodel::Walk::kSkipNested;
    }
    if (type == "reverse_hierarchical") {
      if (lc_.Children || needed) children = true;
      return datamodel::Walk::kSkipNested;
    }
    return datamodel::Walk::kContinue;
  });
}

// Step 10.
void Loader::LoadHasChildren() {
  std::vector<int64_t> parents;
  base::WithContext("ObjectList.Load: Error loading reverse", [&] {
    tx_.Query(parents,
              "SELECT a.linked_system_object_id FROM \"value\" a JOIN \"object\" o ON a.object_id "
              "= o.id WHERE a.linked_system_object_id IN ? AND a.type = ? AND a.linked_version IS "
              "NOT NULL AND o.latest_version = TRUE AND o.deleted_at IS NULL",
              {childCheckIds_, static_cast<int64_t>(ValueType::kIdParent)});
  });
  for (int64_t id : parents) {
    auto it = bySystemId_.find(id);
    if (it == bySystemId_.end()) continue;
    for (const auto& o : it->second) o->HasChildren = true;
  }
}

// Steps 11 and 12: the objects that link to (or have as parent) the
// entries of the ids, attached to the entries' reverse fields.
void Loader::AppendChildren(ValueType type, const std::vector<int64_t>& ids, ObjectList* collect,
                            ObjectList* met) {
  std::vector<ScanObject> rows;
  base::WithContext("ObjectList.Load: Error loading reverse", [&] {
    tx_.Query(rows,
              "SELECT a.column_api_id, a.linked_system_object_id, o.* FROM \"value\" a JOIN "
              "\"object\" o ON a.object_id = o.id WHERE a.linked_system_object_id IN ? AND a.type "
              "= ? AND a.linked_version IS NOT NULL AND o.latest_version = TRUE AND o.deleted_at "
              "IS NULL ORDER BY a.\"int\" IS NULL, a.\"int\", a.id",
              {ids, static_cast<int64_t>(type)});
  });
  const bool hierarchy = type == ValueType::kIdParent;
  for (const ScanObject& row : rows) {
    auto it = bySystemId_.find(row.LinkedSystemObjectId);
    if (it == bySystemId_.end()) continue;
    for (const auto& entry : it->second) {
      if (hierarchy) entry->HasChildren = true;
      const datamodel::Field* field = nullptr;
      if (const datamodel::Mask* m = entry->Mask()) {
        for (const auto& fp : m->Fields) {
          const datamodel::Field& f = *fp;
          if (f.Splitter || f.Column == nullptr) continue;
          if (hierarchy) {
            if (f.Column->Type == "reverse_hierarchical" && !row.ColumnApiId) field = &f;
          } else if (f.Column->Type == "reverse" && row.ColumnApiId &&
                     f.Column->OtherColumn != nullptr &&
                     f.Column->OtherColumn->ApiId == *row.ColumnApiId) {
            field = &f;
          }
          if (field != nullptr) break;
        }
      }
      if (field == nullptr) continue;
      auto child = std::make_shared<Object>(row.o);
      child->context_.datamodel = entry->context_.datamodel;
      if (collect != nullptr) {
        std::shared_ptr<Object> same;
        for (const auto& have : met->Find(*child)) {
          if (have->context_.field == field) {
            same = have;
            break;
          }
        }
        if (same != nullptr) {
          child = std::move(same);
        } else {
          met->push_back(child);
          collect->push_back(child);
        }
      }
      entry->AppendReverseChild(*field, child);
    }
  }
}

// The condition that column is one of ids, with its argument. On
// PostgreSQL a list longer than rowsmith binds goes as one array
// parameter: written as a list of values, the database would parse it
// anew with every statement.
LoadClause Loader::InIds(std::string_view column, const std::vector<int64_t>& ids) const {
  if (tx_.Dialect() == database::Dialect::kPostgres && ids.size() > kBoundIds) {
    database::IdsParam p = database::IdsParamOf(tx_.Dialect(), ids);
    return {std::string(column) + " " + std::string(p.In), {std::move(p.Arg)}};
  }
  return {std::string(column) + " IN ?", {ids}};
}

// Step 13: rights rows, collections, tags, system tags, publications.
void Loader::SideData() {
  // A load of RightsOnly by a Where passes the row ids it read as one
  // parameter, so that no statement carries them as a list of values (which
  // the database parses anew every time). Naming the rows by the condition
  // again would let PostgreSQL join the side table in full: for the tags of
  // a page of 1,000 rows it scanned every row of object_tag.
  const bool byIdsParam = lc_.RightsOnly && !lc_.Where.empty();
  const database::IdsParam ids =
      byIdsParam ? database::IdsParamOf(tx_.Dialect(), rowIds_) : database::IdsParam{};
  const std::string rowsIn = "object_id " + std::string(ids.In);
  // The rows whose ACL rows and tags an earlier load did not read for
  // every entry.
  std::vector<int64_t> unread;
  for (int64_t id : rowIds_) {
    const auto& entries = byRowId_[id];
    if (!std::all_of(entries.begin(), entries.end(),
                     [](const auto& o) { return o->context_.rightsAndTagsRead; })) {
      unread.push_back(id);
    }
  }
  if (ReadsAcl(lc_) && !unread.empty()) {
    acl::RightListMap rights;
    base::WithContext("ObjectList.Load: ACL", [&] {
      if (byIdsParam) {
        for (auto& row : acl::loadRights(tx_, "WHERE " + rowsIn, {ids.Arg})) {
          if (row->ObjectId) rights[*row->ObjectId].push_back(std::move(row));
        }
      } else {
        const LoadClause in = InIds("object_id", unread);
        for (auto& row : acl::loadRights(tx_, "WHERE " + in.text, in.args)) {
          if (row->ObjectId) rights[*row->ObjectId].push_back(std::move(row));
        }
      }
    });
    for (int64_t id : unread) {
      acl::RightList rl = rights.Get(id);
      for (const auto& o : byRowId_[id]) {
        if (!o->context_.rightsAndTagsRead) o->RightList = rl;
      }
    }
  }
  // The collections' rows reach the compiled ACL: a load for the rights
  // reads them too.
  Collections();
  if (!unread.empty()) {
    LoadStep("ObjectList.Load: Tags", [&] {
      std::vector<ObjectTag> rows;
      if (byIdsParam) {
        tx_.Query(rows, "SELECT * FROM object_tag WHERE " + rowsIn, {ids.Arg});
      } else {
        const LoadClause in = InIds("object_id", unread);
        tx_.Query(rows, "SELECT * FROM object_tag WHERE " + in.text, in.args);
      }
      for (const ObjectTag& r : rows) {
        const std::shared_ptr<ObjectTag> entry = TagEntry(r, tagById_, tags_);
        for (const auto& o : byRowId_[r.ObjectId]) {
          if (!o->context_.rightsAndTagsRead) o->Tags.push_back(entry);
        }
      }
    });
  }
  for (const auto& [id, entries] : byRowId_) {
    for (const auto& o : entries) o->context_.rightsAndTagsRead = false;
  }
  if (lc_.RightsOnly || lc_.FilesOnly) return;
  for (const auto& st : LoadSystemTags(tx_, systemIds_)) {
    for (const auto& o : bySystemId_[st->SystemObjectID]) {
      if (o->LatestVersion) o->SystemTags.push_back(st);
    }
  }
  LoadStep("ObjectList.Load: PUBLISH failed", [&] {
    std::vector<Publish> rows;
    const LoadClause in = InIds("system_object_id", systemIds_);
    tx_.Query(rows, "SELECT * FROM object_publish WHERE " + in.text, in.args);
    for (const Publish& r : rows) {
      for (const auto& o : bySystemId_[r.SystemObjectId]) {
        auto p = std::make_shared<Publish>(r);
        p->Object = o;
        o->PublishList.push_back(std::move(p));
      }
    }
  });
}

// The collections that hold the entries, one record per collection shared
// by its members. The records are loaded (owner, ancestors, compiled ACL,
// so that the collections' rows reach the members' rights) when the caller
// shows them or generates the rights. Otherwise each carries its id alone:
// the index document names the collections by id and the read filter asks
// for them so, which keeps a change of a collection's ACL from needing its
// members indexed again. A load of RightsOnly skips the step.
void Loader::Collections() {
  LoadStep("ObjectList.Load: Collections", [&] {
    std::vector<CollectionMember> rows;
    const LoadClause in = InIds("system_object_id", systemIds_);
    tx_.Query(rows,
              "SELECT collection_id, system_object_id FROM collection_object WHERE " + in.text +
                  " ORDER BY collection_id",
              in.args);
    if (rows.empty()) return;
    std::unordered_map<int64_t, std::shared_ptr<collection::Collection>> byId;
    collection::CollectionList records;
    for (const CollectionMember& r : rows) {
      auto& c = byId[r.CollectionId];
      if (c == nullptr) {
        c = std::make_shared<collection::Collection>();
        c->Id = r.CollectionId;
        records.push_back(c);
      }
      for (const auto& o : bySystemId_[r.SystemObjectId]) {
        if (o->Collections == nullptr) {
          o->Collections = std::make_shared<collection::CollectionList>();
        }
        o->Collections->push_back(c);
      }
    }
    // The collections' rights reach the object's compiled ACL: every load
    // reads them, or a check after it would miss what a collection grants.
    records.Load(tx_);
  });
}

// Step 14. Reading the rows gives each entry a new record: the reverse
// values attached before are carried over into it.
void Loader::Values() {
  if (valuesDue_.empty()) return;
  std::vector<int64_t> ids;
  std::unordered_set<int64_t> seen;
  std::vector<Object*> entries;
  std::vector<std::shared_ptr<Record>> before;
  for (const auto& o : valuesDue_) {
    AddOnce(ids, seen, o->Id);
    entries.push_back(o.get());
    before.push_back(o->Record);
  }
  // A load of FilesOnly without files columns reads only the rows without
  // a column (the parents'): no column has the API id 0.
  static const std::vector<int64_t> kNoColumn{0};
  std::vector<Value> rows =
      LoadValueRows(tx_, ids, lc_.FilesOnly && columns_.empty() ? kNoColumn : columns_);
  read_ = ReadValueRows(ctx_, lc_, rows, entries);
  if (!read_.CustomData.empty()) LoadCustomValues(tx_, read_.CustomData);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (before[i] == nullptr) continue;
    for (auto& v : *before[i]) entries[i]->Record->push_back(std::move(v));
  }
  valuesRead_ = true;
}

// Step 15. The link depth is checked before a nested load, so that no
// chain of links can outgrow the stack.
void Loader::NestedLoads() {
  auto nested = [this](int32_t depth) {
    if (depth > kMaxLinkDepth) throw base::Panic("*** Object.Load: recursion protection ***");
    LoadContext n;
    n.linkedObjects = lc_.linkedObjects;
    n.parentObjects = lc_.parentObjects;
    n.childObjects = lc_.childObjects;
    n.callDepth = lc_.callDepth + 1;
    n.MaxDepth = lc_.MaxDepth;
    n.depth = depth;
    return n;
  };
  if (!found_.empty()) {
    LoadContext n = nested(lc_.depth);
    n.Values = n.Reverse = n.Children = true;
    n.FilesOnly = lc_.FilesOnly;
    n.StandardOnly = lc_.StandardOnly;
    n.ExcludeFields = lc_.ExcludeFields;
    n.IncludeFields = lc_.IncludeFields;
    n.Debug = "children";
    LoadStep("loading children", [&] { Load(tx_, found_, n); });
  }
  if (!read_.Parents.empty()) {
    LoadContext n = nested(lc_.depth);
    n.Parent = n.Values = true;
    n.Inheritance = lc_.Inheritance;
    n.StandardOnly = !read_.ParentsInFull;
    n.Debug = "parents";
    ObjectList parents(read_.Parents);
    try {
      Load(tx_, parents, n);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      std::string ids;
      for (const std::string& id : DebugIds(parents)) ids += (ids.empty() ? "" : " ") + id;
      global::Log(ctx_).Error().Msgf("ObjectList.Load: Tried to load %d parents: [%s]",
                                     static_cast<int>(parents.size()), ids);
      throw base::Wrap(e, "Loading parents failed");
    }
  }
  if (!read_.Linked.empty()) {
    LoadContext n = nested(lc_.depth + 1);
    n.Parent = n.Values = n.Reverse = n.Children = true;
    n.StandardOnly = lc_.StandardOnly || lc_.depth + 1 >= lc_.MaxDepth;
    n.Debug = "linked";
    ObjectList linked(read_.Linked);
    LoadStep("loading linked", [&] { Load(tx_, linked, n); });
  }
}

// Step 16. The files get their stored records with their versions (one
// record per id; a file whose row is gone keeps none); the users and
// groups the principals name are read for their display records.
void Loader::FillRecords() {
  if (!read_.Files.empty()) {
    LoadStep("loading files", [&] { FillFiles(); });
  }
  if (!tags_.empty()) {
    LoadStep("loading tags", [&] { tags_.LoadFromCache(ctx_); });
  }
  if (!pools_.empty()) {
    LoadStep("loading pools", [&] { pool::LoadFromCache(ctx_, pools_); });
  }
  // The owners and creators collected while completing the rows, and the
  // principals of the ACL rows, read together for the whole list.
  acl::WhoList whos = whos_;
  for (const auto& o : list_) {
    if (o == nullptr || !o->context_.loaded) continue;
    for (const auto& row : o->RightList) {
      if (row != nullptr) whos.AddUnique(row->Who);
    }
  }
  if (lc_.FilesOnly) return;
  std::shared_ptr<const WhoNames> names;
  LoadStep("loading whos", [&] { names = LoadWhoNames(tx_, whos); });
  if (names == nullptr) return;
  for (const auto& o : list_) {
    if (o != nullptr && o->context_.loaded) o->PrincipalNames = names;
  }
}

void Loader::FillFiles() {
  baseconfig::FileList files;
  std::unordered_map<int64_t, std::shared_ptr<baseconfig::File>> byId;
  for (const auto& entry : read_.Files) {
    if (entry->Id <= 0) continue;
    auto [at, fresh] = byId.try_emplace(entry->Id);
    if (!fresh) continue;
    at->second = std::make_shared<baseconfig::File>();
    at->second->Id = entry->Id;
    files.push_back(at->second);
  }
  baseconfig::FileLoadContext options;
  options.Children = true;
  options.IgnoreMissing = true;
  baseconfig::Load(tx_, files, options);
  for (const auto& entry : read_.Files) {
    auto it = byId.find(entry->Id);
    if (it != byId.end() && it->second->Loaded) entry->File = it->second;
  }
}

// Gives each object of list its versions (oldest first) and, with
// allVersions, every version and the object the tags they show: their own
// without the "all_versions" ones, and those of the newest version.
void AttachVersions(const ObjectList& list, const ByIdMap& bySystemId, ObjectList versions,
                    bool allVersions) {
  std::stable_sort(versions.begin(), versions.end(),
                   [](const auto& a, const auto& b) { return a->Version < b->Version; });
  for (const auto& v : versions) {
    const auto it = bySystemId.find(v->SystemObjectId);
    if (it == bySystemId.end()) continue;
    for (const auto& o : it->second) o->AllVersions.push_back(v);
  }
  if (!allVersions) return;
  for (const auto& o : list) {
    if (o->AllVersions.empty()) {
      throw base::Panic("No version found for obj " + o->StringShort());
    }
    ObjectTagList allVersions;
    for (const auto& t : o->AllVersions.Items().back()->Tags) {
      if (t->tag != nullptr && t->tag->Type == "all_versions") allVersions.push_back(t);
    }
    auto combine = [&allVersions](Object& x) {
      ObjectTagList out;
      for (const auto& t : x.Tags) {
        if (t->tag == nullptr || t->tag->Type != "all_versions") out.push_back(t);
      }
      out.insert(out.end(), allVersions.begin(), allVersions.end());
      x.TagsAllVersions = std::move(out);
    };
    combine(*o);
    for (const auto& v : o->AllVersions) combine(*v);
  }
}

// Step 17.
void Loader::Versions() {
  if (!(lc_.AllVersions || lc_.FirstVersion) || !anyLoaded_) return;
  ObjectList versions;
  LoadContext n;
  n.MaxDepth = 1;
  if (lc_.FirstVersion && !lc_.AllVersions) {
    n.Where = "system_object_id IN ? AND version = 1 ORDER BY version";
  } else {
    n.Where = "system_object_id IN ? ORDER BY version";
  }
  n.WhereArgs = {systemIds_};
  LoadStep("Error loading versions", [&] { Load(tx_, versions, n); });
  AttachVersions(list_, bySystemId_, std::move(versions), lc_.AllVersions);
}

}  // namespace

void Load(database::Tx& tx, ObjectList& list, const LoadContext& lc) {
  if (lc.MaxDepth == 0) throw base::Panic("Unable to load objects with MaxDepth == 0");
  if (!lc.Where.empty() && !list.empty()) {
    throw base::Panic("ObjectList.Load: Unable to use LoadContext.Where on non-empty list.");
  }
  if (lc.RightsOnly && (lc.Values || lc.Parent || lc.HasChildren || lc.Reverse || lc.Children ||
                        lc.AllVersions || lc.FirstVersion || lc.callDepth > 0)) {
    throw base::Panic("ObjectList.Load: RightsOnly loads no related objects or values.");
  }
  if (lc.Where.empty() && list.empty()) return;
  try {
    Loader(tx, list, lc).Run();
  } catch (const base::Panic&) {
    // The recovery guard logs the fault with its stack; the caller gets
    // it as a failure of the load.
    std::shared_ptr<const base::Error> fault;
    base::Recover([] { throw; },
                  [&fault](const base::Error& err) {
                    fault = err.Parent() != nullptr ? err.Parent() : err.Clone();
                  });
    throw base::Wrap(fault, "Unable to load objects");
  }
}

ObjectList LoadReadable(database::Tx& tx, const LoadContext& lc, const datamodel::Mask* mask,
                        WhereCondition where,
                        const std::function<rowsmith::Args(int64_t offset)>& argsOf, int64_t limit,
                        int64_t offset) {
  const global::Context& ctx = tx.Ctx();
  const bool hierarchical =
      mask == nullptr || mask->Table == nullptr || mask->Table->AnyHierarchical();
  const size_t wanted = static_cast<size_t>(std::max<int64_t>(limit, 0));
  // The full load keeps the ACL rows and tags of the check where it would
  // read them as well.
  const bool readsAcl = ReadsAcl(lc);
  ObjectList kept;  // hierarchical: loaded in full; else the rows to load
  // The check of the first page reads its rows in full, which the full
  // load then keeps: a first page that fills the answer is read once. A
  // page after it is only read when too few were readable before, so the
  // check reads only the columns it needs there.
  bool firstPage = true;
  while (true) {
    ObjectList page;
    LoadContext pageLoad;
    size_t rows = 0;
    if (hierarchical) {
      pageLoad = lc;
      pageLoad.Where = where;
      pageLoad.WhereArgs = argsOf(offset);
    } else {
      // The check's side rows go by the page's row ids: by the page's own
      // condition each of them would step over every row before the page
      // again.
      std::vector<int64_t> ids;
      tx.Query(ids, "SELECT id FROM \"object\" WHERE " + std::string(where.Text()), argsOf(offset));
      pageLoad.MaxDepth = 1;
      pageLoad.RightsOnly = true;
      pageLoad.RightsOnlyFullRows = firstPage;
      if (tx.Dialect() == database::Dialect::kPostgres) {
        pageLoad.Where = "id = ANY (?::bigint[]) ORDER BY system_object_id, version";
      } else {
        pageLoad.Where =
            "id IN (SELECT value FROM json_each(?)) ORDER BY system_object_id, version";
      }
      pageLoad.WhereArgs = {database::IdsParamOf(tx.Dialect(), ids).Arg};
      rows = ids.size();
      if (ids.empty()) break;
    }
    Load(tx, page, pageLoad);
    if (hierarchical) rows = page.size();
    for (auto& o : FilterReadRight(ctx, page, mask)) {
      if (kept.size() >= wanted) break;
      if (hierarchical) {
        kept.push_back(std::move(o));
        continue;
      }
      auto entry = std::make_shared<Object>();
      if (pageLoad.RightsOnlyFullRows) {
        TakeObjectRow(*entry, *o);
        entry->context_.rowRead = true;
      } else {
        entry->Id = o->Id;
      }
      if (readsAcl) {
        entry->RightList = o->RightList;
        entry->Tags = o->Tags;
        entry->context_.rightsAndTagsRead = true;
      }
      // A row that a concurrent delete removed since its page drops out.
      entry->context_.allowDefer = true;
      kept.push_back(std::move(entry));
    }
    if (kept.size() >= wanted || static_cast<int64_t>(rows) < limit) break;
    offset += limit;
    firstPage = false;
  }
  if (hierarchical || kept.empty()) return kept;
  Load(tx, kept, lc);
  // Checked again on the loaded objects: the answer holds only what the
  // full load lets the user read.
  ObjectList loaded = Filter(kept, [](const Object& o) { return !o.context_.deferred; });
  return FilterReadRight(ctx, loaded, mask);
}

namespace {

// Whether the loaded entry is the only version of its object: the first
// version is the latest, and versions count up from 1 (unique by system
// object id and version).
bool OnlyVersion(const Object& o) {
  return o.context_.loaded && !o.context_.deferred && o.Id > 0 && o.Version == 1 && o.LatestVersion;
}

}  // namespace

void LoadChangelogVersions(database::Tx& tx, const ObjectList& list) {
  ByIdMap bySystemId;
  std::vector<int64_t> systemIds;
  for (const auto& o : list) {
    if (o == nullptr || o->SystemObjectId <= 0) continue;
    auto& entries = bySystemId[o->SystemObjectId];
    if (entries.empty()) systemIds.push_back(o->SystemObjectId);
    entries.push_back(o);
  }
  if (systemIds.empty()) return;
  // An object that is its only version has that version in its loaded
  // row and tags already: only the others are read.
  std::vector<int64_t> toRead;
  std::vector<const Object*> single;
  for (int64_t id : systemIds) {
    const auto& entries = bySystemId[id];
    if (std::all_of(entries.begin(), entries.end(),
                    [](const auto& o) { return OnlyVersion(*o); })) {
      single.push_back(entries.front().get());
    } else {
      toRead.push_back(id);
    }
  }
  LoadStep("ObjectList.Load: Error loading versions", [&] {
    // The rows become the versions, in one allocation that each of them
    // keeps: many small objects cost the allocator dearly one by one.
    auto block = std::make_shared<std::vector<Object>>();
    ForIdChunks(tx, toRead, [&](const std::vector<int64_t>& part) {
      std::vector<Object> rows;
      tx.Query(rows, "SELECT * FROM \"object\" WHERE system_object_id IN ? ORDER BY version",
               {part});
      block->insert(block->end(), std::make_move_iterator(rows.begin()),
                    std::make_move_iterator(rows.end()));
    });
    const size_t read = block->size();
    block->resize(read + single.size());
    for (size_t i = 0; i < single.size(); ++i) {
      Object& v = (*block)[read + i];
      TakeObjectRow(v, *single[i]);
      v.Tags = single[i]->Tags;
    }
    acl::WhoList whos;
    ObjectList versions;
    std::unordered_map<int64_t, Object*> byRowId;
    std::vector<int64_t> rowIds;
    for (size_t i = 0; i < block->size(); ++i) {
      Object& v = (*block)[i];
      v.CreateUser = whos.AddUnique(acl::Who::NewWhoFromId(v.CreateUserId, std::nullopt));
      v.UpdateUser = whos.AddUnique(acl::Who::NewWhoFromId(v.UpdateUserId, std::nullopt));
      v.DeleteUser = whos.AddUnique(acl::Who::NewWhoFromId(v.DeleteUserId, std::nullopt));
      v.Owner = whos.AddUnique(acl::Who::NewWhoFromId(v.OwnerUserId, v.OwnerGroupId));
      v.context_.loaded = true;
      if (i < read) {
        byRowId[v.Id] = &v;
        rowIds.push_back(v.Id);
      }
      versions.push_back(std::shared_ptr<Object>(block, &v));
    }
    TagsById tagById;
    tag::TagList tags;
    ForIdChunks(tx, rowIds, [&](const std::vector<int64_t>& part) {
      std::vector<ObjectTag> rows;
      tx.Query(rows, "SELECT * FROM object_tag WHERE object_id IN ?", {part});
      for (const ObjectTag& r : rows) {
        byRowId.at(r.ObjectId)->Tags.push_back(TagEntry(r, tagById, tags));
      }
    });
    if (!tags.empty()) tags.LoadFromCache(tx.Ctx());
    AttachVersions(list, bySystemId, std::move(versions), true);
  });
}

namespace {

// The file rights ask the store for the objects that hold a file and those
// that show it through a link.
const bool fileHoldersInstalled =
    (SetFileHolders([](database::Tx& tx, const baseconfig::File& file) {
       baseconfig::FileList list;
       auto f = std::make_shared<baseconfig::File>();
       f->Id = file.Id;
       list.push_back(std::move(f));
       return ObjectsForFiles(tx, list, true, false);
     }),
     true);

}  // namespace

}  // namespace vyro::object
