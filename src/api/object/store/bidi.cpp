/*
 * Keeps both sides of bidirectional links in step: for the objects about to be saved it works out
 * which mirrors must change and appends them to the list. RecordsOf finds the links of the posted
 * and the stored version, and SetToRecord prepares the record for the other side. Compile looks up
 * existing mirrors and marks what is to happen, and Apply writes the outcome into the target
 * object. A nested link is mirrored as a row in the linked object; a top-level pair, an object
 * holding two links, is mirrored by a whole second object with the ends swapped.
 */
#include "api/object/store/bidi.h"

#include <chrono>
#include <map>

#include "api/datamodel/datamodel.h"
#include "api/object/model/crawl.h"
#include "api/object/model/load_context.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/object_load.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "core/verrors/catalogue.h"

namespace vyro::object {

using datamodel::types::ValueType;

namespace {

struct BidiRecord {
  // fromObj, fromRecord and nestedValue are borrowed, so the objects they come from must stay
  // alive until ExpandBidirectional is done.
  Object* fromObj = nullptr;
  std::shared_ptr<Value> fromValue;
  std::shared_ptr<Value> toValue;  // top-level pair only
  // Starts as the copy SetToRecord prepares. Compile puts a mirror found in the database in its
  // place, and ExpandBidirectional the list's own entry where there is one.
  std::shared_ptr<Object> toObj;
  std::shared_ptr<Record> toRec;
  Record* fromRecord = nullptr;  // the record holding fromValue
  Value* nestedValue = nullptr;  // nested record: the nested value around fromValue
  // Compile sets exactly one of these on every record it returns.
  bool insert = false, update = false, del = false, same = false;
  // incomplete means that an end of the pair has no linked object; Compile then deletes the
  // mirror.
  bool topLevel = false, incomplete = false;

  int64_t columnApiId() const { return fromValue->ColumnApiId.value_or(0); }
  int64_t targetSid() const {
    return fromValue->LinkedObject != nullptr ? fromValue->LinkedObject->SystemObjectId : 0;
  }
};
using BidiRecords = std::vector<std::shared_ptr<BidiRecord>>;

struct ValueBidi {
  int64_t ObjectID = 0, ColApiIdFrom = 0, ColApiIdTo = 0, FromId = 0, ToId = 0;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("ObjectID", &ValueBidi::ObjectID).Column("object_id"),
        Field("ColApiIdFrom", &ValueBidi::ColApiIdFrom).Column("col_api_id_from"),
        Field("ColApiIdTo", &ValueBidi::ColApiIdTo).Column("col_api_id_to"),
        Field("FromId", &ValueBidi::FromId).Column("from_id"),
        Field("ToId", &ValueBidi::ToId).Column("to_id"));
  }
};

// RecordsOf crawls with this mask of the table instead of the object's own. Without a mask or
// table it is null, and the object yields no records.
const datamodel::Mask* AllFields(const Object& o) {
  if (o.Mask() == nullptr || o.Mask()->Table == nullptr) return nullptr;
  return &o.Mask()->Table->AllFieldsMask();
}

// The link that a value's target names as its reverse ("parent of" for
// "child of"), when the target has one.
std::shared_ptr<Object> ReverseOf(const Value& copy) {
  const datamodel::Column* c = copy.Column();
  if (copy.Type != ValueType::kLinked || copy.LinkedObject == nullptr || c == nullptr ||
      c->OtherTable == c->table_ || copy.LinkedObject->Record == nullptr) {
    return nullptr;
  }
  for (const auto& v : *copy.LinkedObject->Record) {
    const datamodel::Column* vc = v != nullptr ? v->Column() : nullptr;
    if (vc != nullptr && vc->BidirectionalReverse && v->Type == ValueType::kLinked &&
        v->LinkedObject != nullptr) {
      return v->LinkedObject;
    }
  }
  return nullptr;
}

// Builds toRec (and toObj where it is known); false when the record is of
// no use.
bool SetToRecord(const global::Context& ctx, BidiRecord& r, const std::shared_ptr<Object>& self) {
  r.toRec = std::make_shared<Record>();
  if (r.fromRecord == nullptr) return false;
  const auto log = [&](const char* side, const std::shared_ptr<Object>& target) {
    global::Log(ctx).Info().Msg(std::string(side) + ": " + StringShort(target.get()));
  };
  for (const auto& v : *r.fromRecord) {
    if (v == nullptr || v->IsZero()) continue;
    // Working on a copy lets the link be switched without touching the record that is being saved.
    auto copy = std::make_shared<Value>(*v);
    if (r.topLevel) {
      // Made once, at the first value that is not empty. With its ids and version at 0 it stands
      // for a mirror that does not exist yet, which Compile reads as an insert.
      if (r.toObj == nullptr) {
        r.toObj = std::make_shared<Object>(*r.fromObj);
        r.toObj->Id = r.toObj->ObjectId = r.toObj->SystemObjectId = r.toObj->Version = 0;
        r.toObj->Uuid.clear();
        r.toObj->Record = std::make_shared<Record>();
        // The mirror's ACL rows are its own (they keep their ids).
        for (auto& right : r.toObj->RightList) right = std::make_shared<acl::Right>(*right);
      }
      // The ends cross over: when fromValue links object 100 and toValue links 200, the mirror
      // links 200 in the first column and 100 in the second.
      if (v == r.fromValue) {
        copy->LinkedObject = r.toValue != nullptr ? r.toValue->LinkedObject : nullptr;
        if (copy->LinkedObject == nullptr) r.incomplete = true;
        log("To", copy->LinkedObject);
      } else if (v == r.toValue) {
        copy->LinkedObject = r.fromValue->LinkedObject;
        if (copy->LinkedObject == nullptr) r.incomplete = true;
        log("From", copy->LinkedObject);
      }
    } else if (v == r.fromValue) {
      const auto& target = r.fromValue->LinkedObject;
      if (target == nullptr) return false;
      // The row belongs in the linked object, so a copy of that object becomes the target and the
      // link in the row is turned back to self. The object itself stays reachable as
      // CurrentObject, which the write check needs.
      r.toObj = std::make_shared<Object>(*target);
      r.toObj->CurrentObject = target;
      r.toObj->Comment = r.fromObj->Comment.empty()
                             ? "<bidirectional update>"
                             : "<bidirectional update>: " + r.fromObj->Comment;
      copy->LinkedObject = self;
    }
    if (auto rev = ReverseOf(*copy)) copy->LinkedObject = rev;
    // Both were copied along with the value and belong to the link as it was before the switch.
    copy->ValueLinkedSystemObjectId.reset();
    copy->ValueLinkedVersion.reset();
    r.toRec->push_back(copy);
  }
  if (r.topLevel && (r.fromValue->LinkedObject == nullptr || r.toValue == nullptr ||
                     r.toValue->LinkedObject == nullptr)) {
    r.incomplete = true;
  }
  // toObj is still null when no value set a target, for example when every value of the record was
  // empty.
  return r.toObj != nullptr;
}

// The records of one object, nested ones first, then the top-level pair.
BidiRecords RecordsOf(const global::Context& ctx, Object& o, const std::shared_ptr<Object>& self) {
  BidiRecords nested;
  std::shared_ptr<BidiRecord> top;
  const datamodel::Mask* mask = AllFields(o);
  if (mask == nullptr || o.Record == nullptr) return {};
  ValueContext state;
  state.Mask = mask;
  Crawl(
      o,
      [&](Value& v) {
        if (v.Type == ValueType::kReverseNested) return Step::kSkipField;
        const datamodel::Column* c = v.Column();
        if (c == nullptr || !c->Bidirectional) return Step::kContinue;
        if (v.context_.NestedDepth == 0) {
          // Crawl order decides the roles: the first bidirectional value at depth 0 becomes
          // fromValue, the next one toValue.
          if (top == nullptr) {
            top = std::make_shared<BidiRecord>();
            top->topLevel = true;
            top->fromObj = &o;
            top->fromValue = v.shared_from_this();
            top->fromRecord = o.Record.get();
          } else {
            top->toValue = v.shared_from_this();
          }
        } else {
          auto r = std::make_shared<BidiRecord>();
          r->fromObj = &o;
          r->fromValue = v.shared_from_this();
          r->fromRecord = v.context_.record;
          r->nestedValue = v.context_.parentValue;
          nested.push_back(r);
        }
        return Step::kContinue;
      },
      state);
  if (top != nullptr) nested.push_back(top);
  BidiRecords out;
  for (const auto& r : nested) {
    // self is the posted object even when o is its stored version, so rows of both versions link
    // back to the same object and can be compared.
    if (SetToRecord(ctx, *r, self)) out.push_back(r);
  }
  return out;
}

std::string Key(int64_t from, int64_t to, int64_t a, int64_t b) {
  return base::Sprintf("%d.%d.%d.%d", from, to, a, b);
}

BidiRecords Compile(database::Tx& tx, ObjectList& list) {
  const global::Context& ctx = tx.Ctx();
  std::map<Object*, BidiRecords> fresh, stored;
  std::map<std::string, std::shared_ptr<BidiRecord>> byKey;
  std::string where;
  for (const auto& o : list) {
    fresh[o.get()] = RecordsOf(ctx, *o, o);
    stored[o.get()] =
        o->CurrentObject != nullptr ? RecordsOf(ctx, *o->CurrentObject, o) : BidiRecords{};
    for (const auto& r : fresh[o.get()]) {
      if (!r->topLevel) continue;
      // The database still holds the mirror under the ends last stored. If the second link changes
      // from 200 to 300, the search has to use 200, so the stored pair is preferred over the
      // posted one.
      const BidiRecord* pair = r.get();
      if (o->CurrentObject != nullptr) {
        pair = nullptr;
        for (const auto& s : stored[o.get()]) {
          if (s->topLevel) pair = s.get();
        }
        if (pair == nullptr) pair = r.get();  // no stored pair: look for the new one's mirror
      }
      if (pair->incomplete || pair->toValue == nullptr) continue;
      // A pair that is not incomplete has both linked objects, as SetToRecord marks it otherwise;
      // that is why no null test is needed here.
      const int64_t fromSid = pair->fromValue->LinkedObject->SystemObjectId;
      const int64_t toSid = pair->toValue->LinkedObject->SystemObjectId;
      if (fromSid == 0 || toSid == 0) continue;
      const int64_t fromCol = pair->fromValue->ColumnApiId.value_or(0);
      const int64_t toCol = pair->toValue->ColumnApiId.value_or(0);
      const std::string key = Key(fromCol, toCol, toSid, fromSid);
      if (byKey.contains(key) == false) {
        if (!where.empty()) where += " OR ";
        // All four are numbers of the data model and of stored objects.
        where += base::Sprintf(
            "(col_api_id_from = %d AND col_api_id_to = %d AND from_id = %d AND to_id = %d)",
            fromCol, toCol, toSid, fromSid);
      }
      byKey[key] = r;
      if (o->CurrentObject != nullptr) {
        global::Log(ctx).Debug().Msg(base::Sprintf("%d %s", o->CurrentObject->Id, key));
      }
    }
  }
  if (!where.empty()) {
    std::vector<ValueBidi> rows;
    base::WithContext("Error finding bidi objects.",
                      [&] { tx.Query(rows, "SELECT * FROM value_bidi WHERE " + where); });
    ObjectList mirrors;
    for (const ValueBidi& row : rows) {
      const auto it = byKey.find(Key(row.ColApiIdFrom, row.ColApiIdTo, row.FromId, row.ToId));
      if (it == byKey.end()) continue;
      auto m = std::make_shared<Object>();
      m->Id = row.ObjectID;
      // The record and the mirrors list share this object, so what Load fills in below is seen
      // through the record too.
      it->second->toObj = m;
      mirrors.push_back(m);
    }
    if (!mirrors.empty()) {
      LoadContext lc;
      lc.Values = true;
      lc.MaxDepth = 2;
      base::WithContext("Loading bidi objects failed", [&] { Load(tx, mirrors, lc); });
      // The snapshot has to be taken before Apply changes the mirror; CheckMirrorWrite later
      // judges the stored state by it.
      for (const auto& m : mirrors) m->CurrentObject = std::make_shared<Object>(*m);
    }
  }

  const user::Session* session = user::SessionFromContext(ctx);
  BidiRecords out;
  for (const auto& o : list) {
    BidiRecords& olds = stored[o.get()];
    for (const auto& r : fresh[o.get()]) {
      if (r->topLevel) {
        // A pair that lost an end is deleted just as one whose object is deleted. The difference
        // is the stamp: the object's own time and user in one case, the current time and the
        // session user in the other.
        if (o->DeletedAt || r->incomplete) {
          if (o->DeletedAt) {
            r->toObj->DeletedAt = o->DeletedAt;
            r->toObj->DeleteUserId = o->DeleteUserId;
          } else {
            r->toObj->DeletedAt =
                std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
            r->toObj->DeleteUserId.reset();
            if (session != nullptr && session->User != nullptr) {
              r->toObj->DeleteUserId = session->User->Id;
            }
          }
          r->del = true;
          // Below version 1 no stored mirror was found, so there is nothing to delete and the
          // record is dropped.
          if (r->toObj->Version < 1) continue;
        } else if (r->toObj->Version == 0) {
          r->insert = true;
        } else if (r->toObj->Record != nullptr && r->toObj->Record->Equals(ctx, *r->toRec)) {
          r->same = true;
        } else {
          r->update = true;
        }
      } else {
        // Column and target together identify a nested link. Changing a target from 200 to 300 is
        // therefore an insert for 300 here and a delete for 200 in the loop over olds.
        const BidiRecord* match = nullptr;
        for (const auto& s : olds) {
          if (!s->topLevel && s->columnApiId() == r->columnApiId() &&
              s->targetSid() == r->targetSid()) {
            match = s.get();
            break;
          }
        }
        if (match == nullptr) {
          r->insert = true;
        } else if (match->fromRecord->Equals(ctx, *r->fromRecord)) {
          r->same = true;
        } else {
          r->update = true;
        }
      }
      out.push_back(r);
    }
    for (const auto& s : olds) {
      if (s->topLevel) continue;
      bool kept = false;
      for (const auto& r : fresh[o.get()]) {
        kept = kept || (!r->topLevel && r->columnApiId() == s->columnApiId() &&
                        r->targetSid() == s->targetSid());
      }
      if (kept) continue;
      s->del = true;
      // Until now this was the stored version; ExpandBidirectional passes fromObj to SetAutoAdded,
      // which should get the object in the list.
      s->fromObj = o.get();
      out.push_back(s);
    }
  }
  return out;
}

// The first non-empty value of the column in the row.
const Value* LinkIn(const Record& row, int64_t column) {
  for (const auto& v : row) {
    if (v != nullptr && v->ColumnApiId == column && !v->IsZero()) return v.get();
  }
  return nullptr;
}

// Returns whether the target was changed and so has to be saved. For nested rows, del is the one
// flag consulted: a row marked same is still written when the target lacks it or holds a different
// one.
bool Apply(const global::Context& ctx, BidiRecord& r) {
  if (r.topLevel) {
    const char* kind = r.insert ? "insert" : r.update ? "update" : r.del ? "delete" : nullptr;
    if (kind == nullptr) return false;
    const std::string c = std::string("<bidirectional ") + kind + ">";
    r.toObj->Comment = r.fromObj->Comment.empty() ? c : c + ": " + r.fromObj->Comment;
    // A deleted mirror keeps the record it was loaded with.
    if (!r.del) r.toObj->Record = r.toRec;
    return true;
  }
  Object& to = *r.toObj;
  if (to.Context().deferred || r.nestedValue == nullptr) return false;
  const datamodel::Column* nestedColumn = r.nestedValue->Column();
  if (nestedColumn == nullptr) return false;
  if (to.Record == nullptr) to.Record = std::make_shared<Record>();
  Value* nested = nullptr;
  for (const auto& v : *to.Record) {
    if (v != nullptr && v->Column() != nullptr && v->Column()->EqualsByApiId(*nestedColumn)) {
      nested = v.get();
      break;
    }
  }
  // The target has no value for this nested column yet, so an empty one is added to take the row.
  if (nested == nullptr) {
    auto v = NewValue(r.nestedValue->context_.Mask, *r.nestedValue->context_.Field);
    v->Nested.clear();
    to.Record->push_back(v);
    nested = v.get();
  }
  const int64_t column = r.columnApiId();
  // toRec already points back to the saved object, so its link tells which row of the target is
  // this one's counterpart.
  const Value* mine = LinkIn(*r.toRec, column);
  const int64_t backSid =
      mine != nullptr && mine->LinkedObject != nullptr ? mine->LinkedObject->SystemObjectId : 0;
  std::optional<size_t> at;
  for (size_t i = 0; i < nested->Nested.size() && !at; ++i) {
    const Value* l = nested->Nested[i] != nullptr ? LinkIn(*nested->Nested[i], column) : nullptr;
    if (l != nullptr && l->LinkedObject != nullptr && l->LinkedObject->SystemObjectId == backSid) {
      at = i;
    }
  }
  if (!at) {
    // The row is already gone from the target, so a delete changes nothing.
    if (r.del) return false;
    nested->Nested.push_back(r.toRec);
    return true;
  }
  if (r.del) {
    nested->Nested.erase(nested->Nested.begin() + static_cast<ptrdiff_t>(*at));
    return true;
  }
  // An equal row reports no change, which spares the target a new version.
  if (nested->Nested[*at]->Equals(ctx, *r.toRec)) return false;
  nested->Nested[*at] = r.toRec;
  return true;
}

// The session user's "write" on the stored side that a mirror changes.
void CheckMirrorWrite(const global::Context& ctx, const Object& stored) {
  const user::Session* s = user::SessionFromContext(ctx);
  const user::User* u = s != nullptr ? s->User.get() : nullptr;
  if (u != nullptr && u->IsSystemRoot()) return;
  right::Check write;
  write.RightName = "write";
  const acl::Who who = u != nullptr ? u->Who() : acl::Who();
  // The null test must stay first: without a user, who is an empty principal and the write is
  // refused without asking HasRight.
  if (u == nullptr || !HasRight(ctx, &stored, &who, write)) {
    throw verrors::ObjectInsufficientRights().Right("write").SystemObjectID(stored.SystemObjectId);
  }
}

}  // namespace

void ExpandBidirectional(database::Tx& tx, ObjectList& list) {
  const global::Context& ctx = tx.Ctx();
  BidiRecords records;
  base::WithContext("compileBidiRecords failed", [&] { records = Compile(tx, list); });
  for (const auto& r : records) {
    bool fromList = false;
    // Objects not stored yet have id 0, so without this test a new mirror would be taken for any
    // new object in the list.
    if (r->toObj->SystemObjectId > 0) {
      // The list grows during the outer loop, so this also finds mirrors appended for earlier
      // records: two rows linking object 300 end up in one new version of it.
      for (const auto& o : list) {
        if (o->SystemObjectId == r->toObj->SystemObjectId) {
          r->toObj = o;
          fromList = true;
          break;
        }
      }
    }
    // Apply has to come first in this condition: a target already in the list still needs the
    // change, just no second entry and no further version.
    if (!Apply(ctx, *r) || fromList) continue;
    Object& to = *r->toObj;
    // A mirror that is being inserted has version 0 and no stored side to check.
    if (to.CurrentObject != nullptr && to.Version >= 1) CheckMirrorWrite(ctx, *to.CurrentObject);
    // A mirror loaded at version 3 is appended as version 4 with Id 0, and an inserted one goes
    // from 0 to 1. A deleted one keeps its Id and version.
    if (!to.DeletedAt) {
      to.Id = 0;
      ++to.Version;
    }
    to.SetAutoAdded(r->fromObj);
    list.push_back(r->toObj);
  }
}

}  // namespace vyro::object
