/*
 * Decides when two in-memory objects are the same, walks their parent and reverse-parent chains,
 * attaches reverse-nested children, resolves mappings and renders objects as text. Much of it
 * turns on the mask in the object's context: it limits equality, tells whether ancestors are
 * searched, starts the crawl and names the object in messages. AppendReverseChild sets the back
 * pointers that ReversePath later follows and fills the record values that the reverse child
 * getters read. Those links are plain pointers, so the parent object must stay at its address
 * while its children are in use.
 */
#include "api/object/model/object.h"

#include <ostream>

#include "api/datamodel/datamodel.h"
#include "api/object/model/crawl.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"

namespace vyro::object {

using datamodel::types::ValueType;

namespace {

// An ancestor matches the candidate by system object id or UUID.
bool Matches(const Object& p, const Object& c) {
  // Testing p alone is enough: once p's id is positive and equal, c's is too. Without the tests,
  // two unset ids (0 and 0) or two empty UUIDs would match.
  return (p.SystemObjectId > 0 && p.SystemObjectId == c.SystemObjectId) ||
         (!p.Uuid.empty() && p.Uuid == c.Uuid);
}

// The two member pointers select the kind of mapping, so the three public methods share one order
// of precedence. A mapping resolved by the pool wins before its word is looked at; with no
// mapping, the word "none" ends the search, and any other word falls through to the object type.
std::shared_ptr<const mapping::Mapping> CompileMapping(
    const Object& o, pool::ResolvedMapping (pool::Pool::*ofPool)() const,
    std::shared_ptr<mapping::Mapping> objecttype::Objecttype::*ofType) {
  if (o.Pool != nullptr) {
    pool::ResolvedMapping m = ((*o.Pool).*ofPool)();
    if (m.Mapping != nullptr) return m.Mapping;
    if (m.Word == "none") return nullptr;
  }
  return o.Objecttype != nullptr ? (*o.Objecttype).*ofType : nullptr;
}

}  // namespace

// ---- identity

bool Object::Equals(const Object& b) const {
  // The order matters: a shared row id wins even over different masks, while the vetoes below run
  // before the weaker ids. Id 7 version 2 and an unsaved Id 0 version 3 with the same system
  // object id are therefore not equal.
  if (Id > 0 && Id == b.Id) return true;
  if (Version > 0 && b.Version > 0 && Version != b.Version) return false;
  // Masks are compared by address, and a missing mask on either side vetoes nothing.
  if (Mask() != nullptr && b.Mask() != nullptr && Mask() != b.Mask()) return false;
  if (Version == 0 && LatestVersion && !b.LatestVersion) return false;
  if (b.Version == 0 && b.LatestVersion && !LatestVersion) return false;
  if (SystemObjectId > 0 && SystemObjectId == b.SystemObjectId) return true;
  if (!Uuid.empty() && Uuid == b.Uuid) return true;
  return ObjectId > 0 && TableApiId > 0 && ObjectId == b.ObjectId && TableApiId == b.TableApiId;
}

bool Object::IsLoadable() const {
  // ObjectId needs TableApiId beside it because it is a number within one object type only.
  return Id != 0 || SystemObjectId != 0 || (ObjectId != 0 && TableApiId != 0);
}

std::shared_ptr<Object> Object::LoadableCopy() const {
  if (!IsLoadable()) return nullptr;
  auto c = std::make_shared<Object>();
  c->Id = Id;
  c->SystemObjectId = SystemObjectId;
  c->TableApiId = TableApiId;
  c->DatamodelId = DatamodelId;
  c->ObjectId = ObjectId;
  // The whole context is copied, including flags such as loaded and the back pointers, which still
  // lead into the original tree. Its datamodel reference keeps the copied mask pointer valid.
  c->context_ = context_;
  return c;
}

void Object::SaveAsNewVersion() {
  // The copy must be taken before the ids change. Id 12 version 3 becomes CurrentObject, and this
  // object goes on as Id 0 version 4. Both share the same Record, so a value changed through one
  // is seen through the other.
  CurrentObject = std::make_shared<Object>(*this);
  Id = 0;
  Version += 1;
}

// ---- context

void Object::SetMaskFromOrigContext() {
  if (context_.origContext != nullptr) context_.mask = context_.origContext->mask;
}

std::string Object::ObjecttypeName() const {
  if (Objecttype == nullptr || Objecttype->Table == nullptr) return "<objecttype nil>";
  return Objecttype->Table->Name;
}

// ---- hierarchy and reverse nesting

std::vector<Object*> Object::Path() const {
  std::vector<Object*> path;
  // Collects from the nearest parent upwards and then reverses; the object itself is left out. The
  // chain must not contain a cycle, or the loop would not end.
  for (Object* p = Parent.get(); p != nullptr; p = p->Parent.get()) path.push_back(p);
  return {path.rbegin(), path.rend()};
}

bool Object::containsParent(const Object& c) const {
  const datamodel::Table* t = Mask() != nullptr ? Mask()->Table : nullptr;
  // Without a mask that has a table the answer is false, even when Parent is set.
  if (t == nullptr) return false;
  if (t->Polyhierarchical) {
    for (const auto& p : PolyParents) {
      if (p != nullptr && (Matches(*p, c) || p->containsParent(c))) return true;
    }
  }
  if (t->Hierarchical) {
    for (const Object* p : Path()) {
      // Path already covers the Parent chain; the recursion adds the poly parents of an ancestor,
      // judged by that ancestor's own mask.
      if (Matches(*p, c) || p->containsParent(c)) return true;
    }
  }
  return false;
}

std::vector<Object*> Object::ReversePath() const {
  std::vector<Object*> path;
  for (Object* p = context_.reverseParent; p != nullptr; p = p->context_.reverseParent) {
    path.push_back(p);
  }
  return {path.rbegin(), path.rend()};
}

ObjectList Object::ReverseObjects() {
  ObjectList out;
  ValueContext state;
  state.Mask = Mask();
  Crawl(
      *this,
      [&](Value& v) {
        if (v.Type == ValueType::kReverseNested) {
          for (const auto& child : v.ReverseNested) out.push_back(child);
        }
        return Step::kContinue;
      },
      state);
  return out;
}

namespace {

// Reads only the top level of the record, unlike the crawl in ReverseObjects. With firstOnly the
// first value of the type ends the search even when it is empty: values with 0 and 3 children give
// an empty list.
ObjectList ReverseOfColumnType(const Object& o, std::string_view type, bool firstOnly) {
  ObjectList out;
  if (o.Record == nullptr) return out;
  for (const auto& v : *o.Record) {
    if (v == nullptr || v->Type != ValueType::kReverseNested) continue;
    const datamodel::Column* c = v->Column();
    if (c == nullptr || c->Type != type) continue;
    for (const auto& child : v->ReverseNested) out.push_back(child);
    if (firstOnly) break;
  }
  return out;
}

}  // namespace

ObjectList Object::ReverseChildren() const { return ReverseOfColumnType(*this, "reverse", false); }

ObjectList Object::ReverseHierarchyChildren() const {
  return ReverseOfColumnType(*this, "reverse_hierarchical", true);
}

std::shared_ptr<Object> Object::AppendReverseChild(const datamodel::Field& field,
                                                   std::shared_ptr<Object> child) {
  // Child must not be null, and field must outlive both objects since its address is kept in the
  // child's context and in the value.
  ObjectContext& cc = child->context_;
  cc.reverseParent = this;
  cc.reverseNestedDepth = context_.reverseNestedDepth + 1;
  cc.field = &field;
  // A diving field reuses this object's mask for the child, so the same structure can repeat at
  // the next depth.
  cc.mask = field.Dive ? Mask() : field.SubMask.get();
  // Thrown before Record is created or extended, so this object stays unchanged, though the
  // child's context has been set by then.
  if (cc.mask == nullptr) throw base::Panic("field.SubMask is nil, unable to load reverse field.");
  if (Record == nullptr) Record = std::make_shared<object::Record>();
  Value* holder = nullptr;
  for (const auto& v : *Record) {
    // Fields are matched by address, so a second child of the same field joins the existing value
    // instead of starting another.
    if (v != nullptr && v->Type == ValueType::kReverseNested && v->context_.Field == &field) {
      holder = v.get();
      break;
    }
  }
  if (holder == nullptr) {
    auto v = std::make_shared<Value>();
    v->Type = ValueType::kReverseNested;
    if (field.Column != nullptr) {
      v->ColumnApiId = field.Column->ApiId;
      v->DatamodelId = field.Column->DatamodelId;
    }
    v->context_.Field = &field;
    v->context_.Object = this;
    // The raw pointer is taken before the move and stays valid, because the Value lives on the
    // heap and only its owner changes place.
    holder = v.get();
    Record->push_back(std::move(v));
  }
  cc.reverseUplink = holder;
  holder->ReverseNested.push_back(child);
  return child;
}

// ---- mappings

std::shared_ptr<const mapping::Mapping> Object::CompileMappingDcExport() const {
  // The pool method and the object type member must name the same kind of mapping; their types are
  // alike for all three kinds, so the compiler would not notice a mix-up.
  return CompileMapping(*this, &pool::Pool::CompileMappingDcExport,
                        &objecttype::Objecttype::MappingDcExport);
}
std::shared_ptr<const mapping::Mapping> Object::CompileMappingImageExport() const {
  return CompileMapping(*this, &pool::Pool::CompileMappingImageExport,
                        &objecttype::Objecttype::MappingImageExport);
}
std::shared_ptr<const mapping::Mapping> Object::CompileMappingImageImport() const {
  return CompileMapping(*this, &pool::Pool::CompileMappingImageImport,
                        &objecttype::Objecttype::MappingImageImport);
}

// ---- construction

std::shared_ptr<Object> NewObject(std::shared_ptr<const datamodel::Datamodel> dm,
                                  int64_t systemObjectId, std::string_view tableName,
                                  std::string_view maskName) {
  const datamodel::Mask* mask = nullptr;
  try {
    mask = dm->MaskByName(tableName, maskName);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "NewObject: mask could not be found");
  }
  auto o = std::make_shared<Object>();
  o->SystemObjectId = systemObjectId;
  // The context takes over the data model because mask points into it. The move comes after the
  // lookup, which still needs dm.
  o->context_.datamodel = std::move(dm);
  o->context_.mask = mask;
  return o;
}

std::optional<loca::LocaValue> PickStandardLevel(const StandardInfo& info, int level) {
  // An explicit level returns its entry even when the text is empty, whereas the fallback skips
  // empty ones. With level 1 empty and level 2 filled, level 1 yields the empty text and level 0
  // yields level 2.
  if (level > 0) {
    auto it = info.find(level);
    if (it == info.end()) return std::nullopt;
    return it->second;
  }
  for (int l = 1; l <= 3; ++l) {
    auto it = info.find(l);
    if (it != info.end() && !it->second.IsEmpty()) return it->second;
  }
  return std::nullopt;
}

// ---- text forms

std::string Object::StringShort() const {
  const std::string table =
      Objecttype != nullptr && Objecttype->Table != nullptr ? Objecttype->Table->Name : "<no ot>";
  // Both formats below take the same arguments and differ only in the "[deleted]" suffix. A
  // missing pool prints as 0 there, but as "<nil>" in String.
  const std::string head = table + " mask:" + datamodel::DebugName(Mask());
  // No address of the object: these texts reach answers and logs.
  return base::Sprintf(DeletedAt ? "%s id:%d _version:%d _id:%d _system_object_id:%d pool: %d "
                                   "[deleted]"
                                 : "%s id:%d _version:%d _id:%d _system_object_id:%d pool: %d",
                       head, Id, Version, ObjectId, SystemObjectId, PoolId.value_or(0));
}

std::string StringShort(const Object* o) { return o == nullptr ? "<nil>" : o->StringShort(); }

std::string Object::String() const {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string mask = "<context.mask == nil>";
  if (Mask() != nullptr)
    mask = Mask()->Table == nullptr ? "<context.mask.Table == nil>" : Mask()->Name;
  std::string s = "\nObject\n";
  auto line = [&](std::string_view label, const std::string& v) {
    s += "  ";
    s += label;
    s += v;
    s += "\n";
  };
  line("Objecttype: ", Objecttype != nullptr && Objecttype->Table != nullptr
                           ? Objecttype->Table->Name
                           : "<ot == nil>");
  line("ID: ", std::to_string(Id));
  line("CallbackHash: ", CallbackHash);
  line("UUID: ", Uuid);
  line("SystemObjectId: ", std::to_string(SystemObjectId));
  line("Deferred: ", flag(context_.deferred));
  line("AllowDefer: ", flag(context_.allowDefer));
  line("Mask: ", mask);
  line("ObjectId: ", std::to_string(ObjectId));
  line("_version: ", std::to_string(Version));
  line("Record: ", Record != nullptr ? base::Sprintf("%d values.", Record->size()) : "<nil>");
  line("Collections: ", Collections != nullptr ? "loaded" : "<nil>");
  line("Pool: ", PoolId ? std::to_string(*PoolId) : "<nil>");
  line("Tags: ", Tags.empty() ? "<nil>" : base::Sprintf("%d tags", Tags.size()));
  line("Parent: ", Parent != nullptr ? "loaded" : "<nil>");
  line("PolyParents: ", std::to_string(PolyParents.size()));
  line("Loaded: ", flag(context_.loaded));
  s += "\t";
  return s;
}

std::string Object::DebugId() const {
  std::string name = "<mask>";
  if (Mask() != nullptr) {
    name = Mask()->Name;
    // A mask without a name is shown by the field the object was reached through, or as a pair of
    // quotes when there is none.
    if (name.empty()) name = context_.field != nullptr ? context_.field->FullApiName() : "\"\"";
  }
  // The id shared by all versions comes first: system object id 42 with row id 7 and mask "main"
  // gives "sid:42/main".
  if (SystemObjectId > 0) return base::Sprintf("sid:%d/%s", SystemObjectId, name);
  if (Id > 0) return base::Sprintf("id:%d/%s", Id, name);
  if (ObjectId > 0) {
    if (Objecttype == nullptr) return base::Sprintf("oid:%d/<ot>/%s", ObjectId, name);
    return base::Sprintf("oid:%d/%s/%s", ObjectId, ObjecttypeName(), name);
  }
  return "<nil>";
}

void Object::Dump(std::ostream& out, int depth) const {
  // Each depth indents by four spaces, and the record goes one level deeper than its object.
  out << std::string(4 * depth, ' ') << " >  " << StringShort() << "\n";
  if (Record != nullptr) Record->Dump(out, depth + 1);
}

}  // namespace vyro::object
