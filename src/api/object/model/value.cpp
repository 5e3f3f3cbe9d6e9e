/*
 * Implements the basic operations on object values: building one for a field, walking to its
 * enclosing values, testing for emptiness, comparing and printing. Nearly all of them switch on
 * the value's type and read just the members that type uses. Equality recurses from a value into
 * its nested rows and from each row back into its values, while linked objects go through a
 * comparison function installed from outside. The walks upwards follow the parent pointers in the
 * context, so they give useful results only once a crawl has set these.
 */
#include "api/object/model/value.h"

#include <ostream>

#include <boost/json/serialize.hpp>

#include "api/baseconfig/file.h"
#include "api/datamodel/datamodel.h"
#include "api/object/model/custom_value.h"
#include "api/object/model/object.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "core/global/run.h"
#include "core/logging/log.h"

namespace vyro::object {

using datamodel::types::ValueType;

namespace {

std::string TypeName(ValueType t) { return "types.TYPE_" + datamodel::types::String(t); }

// Both absent: equal; one absent: unequal; else by ==.
template <class T>
bool SameOptional(const std::optional<T>& a, const std::optional<T>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return *a == *b;
}

// The stored id wins over the loaded file. Without either the result is 0, so two file values that
// name no file compare equal.
int64_t FileIdOf(const Value& v) {
  if (v.ValueFileId) return *v.ValueFileId;
  return v.ValueFile ? v.ValueFile->Id : 0;
}

// The stored form of a date range bound: its text at its precision.
std::string FromText(const std::optional<iso8601::Time>& t) { return t ? t->FromString() : ""; }
std::string ToText(const std::optional<iso8601::Time>& t) { return t ? t->ToString() : ""; }

bool SameDateRange(const DateRange* a, const DateRange* b) {
  if (a == nullptr || b == nullptr) return a == b;
  // Presence is compared before the texts because a missing bound also yields an empty text and
  // could not be told from a bound that prints as nothing.
  return a->From.has_value() == b->From.has_value() && a->To.has_value() == b->To.has_value() &&
         FromText(a->From) == FromText(b->From) && ToText(a->To) == ToText(b->To) &&
         a->Text.Entries() == b->Text.Entries();
}

// Every language of a has the same text in b, a missing one counting as
// empty.
bool LocaCovered(const loca::LocaValue& a, const loca::LocaValue& b) {
  // This checks one direction only, so the caller runs it both ways. With a = {de: "x", en: ""}
  // and b = {de: "x"} both directions hold and the two are equal; with en: "y" in a, the first
  // direction fails.
  for (const auto& [lang, text] : a.Entries()) {
    const std::string* other = b.Get(lang);
    if ((other == nullptr ? std::string_view() : std::string_view(*other)) != text) return false;
  }
  return true;
}

// Shared by the whole process and read without a lock, so it has to be set before threads start
// comparing values.
LinkedEqualFn linkedEqual = nullptr;

}  // namespace

void SetLinkedObjectsEqual(LinkedEqualFn fn) { linkedEqual = fn; }

// ---- files

std::string ValueFile::String() const {
  if (File == nullptr) return base::Sprintf("%d: <nil file>", Id);
  std::string_view base = Name;
  // Keeps what follows the last slash: "a/b/c.tif" prints as "c.tif", and a name without a slash
  // is printed whole.
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  return base::Sprintf("%d: %s: %d versions", Id, base, File->Versions.size());
}

std::string String(const ValueFile* f) { return f == nullptr ? "<nil>" : f->String(); }

// Matches the id of the file record, not the Id of the ValueFile itself. Null entries and entries
// without a loaded file are passed over.
ValueFile* ValueFiles::ById(int64_t fileId) const {
  for (const auto& f : *this) {
    if (f != nullptr && f->File != nullptr && f->File->Id == fileId) return f.get();
  }
  return nullptr;
}

// Entries must not be null here, unlike in ById.
void ValueFiles::SetOnePreferred() {
  // An empty list has no first file to mark below.
  if (empty()) return;
  int preferred = 0;
  // Flags 0,1,0 count 1 and stay as they are. Flags 0,1,1 count 2, so all are cleared and the
  // first is set, giving 1,0,0; flags 0,0,0 end the same way.
  for (const auto& f : *this) preferred += f->Preferred ? 1 : 0;
  if (preferred == 1) return;
  for (const auto& f : *this) f->Preferred = false;
  (*this)[0]->Preferred = true;
}

// ---- position

Value* ValueContext::parentObjectValue(int depth) const {
  // The search starts at the parent, so a linked value never finds itself.
  Value* p = parentValue;
  // The count starts at depth, so a caller that passes a number above 0 has that many fewer steps
  // left.
  for (int steps = depth; p != nullptr; p = p->context_.parentValue) {
    if (p->Type == ValueType::kLinked || p->Type == ValueType::kReverseNested) return p;
    // Stops a cycle in the parent pointers. The type is tested first: from depth 0, a match at the
    // 22nd parent is still returned, while a 22nd parent of another type throws.
    if (++steps > 21) throw base::Panic("parentObjectValue ***recursion***");
  }
  return nullptr;
}

// There is no step limit here, so the parent chain must be free of cycles. For a value without a
// parent this is its own context object, which is null until something sets it.
Object* Value::RootObject() const {
  const Value* v = this;
  while (v->context_.parentValue != nullptr) v = v->context_.parentValue;
  return v->context_.Object;
}

std::vector<const Value*> Value::Path() const {
  std::vector<const Value*> path;
  for (const Value* v = this; v != nullptr; v = v->context_.parentValue) path.push_back(v);
  // Collected from the inside out, then reversed. The value itself is always the last entry, so
  // the path is never empty.
  return {path.rbegin(), path.rend()};
}

std::vector<std::string> Value::pathNestedIdx() const {
  std::vector<std::string> out;
  for (const Value* v : Path()) out.push_back(std::to_string(v->context_.NestedIdx));
  return out;
}

const datamodel::Column* Value::Column() const {
  return context_.Field == nullptr ? nullptr : context_.Field->Column;
}

// The value keeps the addresses of mask and field, so both must outlive it. Parent, record and
// object stay unset, and no content is filled in, so the value starts out empty.
std::shared_ptr<Value> NewValue(const datamodel::Mask* mask, const datamodel::Field& field) {
  const datamodel::Column* c = field.Column;
  if (c == nullptr) throw base::Panic("NewValue: field has no column");
  auto v = std::make_shared<Value>();
  v->Type = datamodel::types::ValueGetType(c->Type);
  v->ColumnApiId = c->ApiId;
  v->DatamodelId = c->DatamodelId;
  v->context_.Mask = mask;
  v->context_.Field = &field;
  return v;
}

// ---- emptiness and equality

bool Value::IsZero() const {
  // The switch has no default, so a type number outside the listed cases falls through to the
  // Panic at the end.
  switch (Type) {
    case ValueType::kText:
    case ValueType::kString:
      // An empty text counts as no value, whereas false and 0 further down are values; there only
      // an absent one is empty.
      return !ValueText || ValueText->empty();
    case ValueType::kFiles:
      return Files.empty();
    case ValueType::kLinked:
      return LinkedObject == nullptr;
    case ValueType::kNested:
      // Content decides, not the number of rows: a table of three rows whose values are all empty
      // is itself empty. Null rows and null values are skipped.
      for (const auto& row : Nested) {
        if (row == nullptr) continue;
        for (const auto& v : *row) {
          // Catches a row that directly holds this same value, which would otherwise recurse
          // without end.
          if (v.get() == this) throw base::Panic("Value.IsZero: Nested record contains recursion.");
          if (v != nullptr && !v->IsZero()) return false;
        }
      }
      return true;
    case ValueType::kReverseNested:
      return ReverseNested.empty();
    case ValueType::kFile:
      return !ValueFileId;
    case ValueType::kIdParent:
      return LinkedObject == nullptr && !ValueInt && !ValueText;
    case ValueType::kTextLoca:
      return ValueLoca.IsEmpty();
    case ValueType::kCustom:
      return ValueCustomData == nullptr || ValueCustomData->Data.empty();
    case ValueType::kDaterange:
      return ValueDateRange == nullptr || (!ValueDateRange->From && !ValueDateRange->To);
    case ValueType::kDate:
    case ValueType::kDatetime:
      return !ValueTime;
    case ValueType::kBoolean:
      return !ValueBool;
    case ValueType::kNumber:
    case ValueType::kInteger2:
      return !ValueInt;
    // The record marker is never empty, so String goes on to print its number of values; the end
    // markers carry nothing.
    case ValueType::kRecord:
      return false;
    case ValueType::kNestedEnd:
    case ValueType::kRecordEnd:
    case ValueType::kReverseNestedEnd:
      return true;
  }
  throw base::Panic(base::Sprintf("Unknown type in IsZero: %d", static_cast<int>(Type)));
}

bool Value::Equals(const global::Context& ctx, const Value& b) const {
  // After this test both sides use the same members, so each case can compare like with like.
  if (Type != b.Type) return false;
  switch (Type) {
    case ValueType::kText:
    case ValueType::kString:
      return SameOptional(ValueText, b.ValueText);
    case ValueType::kLinked: {
      if (LinkedObject == nullptr || b.LinkedObject == nullptr) {
        // At least one side is null here, so this is true only when both are.
        return LinkedObject == b.LinkedObject;
      }
      // Objects without an id yet hold 0, and two of these must not pass as the same object.
      // Versions are not looked at: id 10 in version 1 equals id 10 in version 2.
      if (LinkedObject->SystemObjectId > 0 &&
          LinkedObject->SystemObjectId == b.LinkedObject->SystemObjectId) {
        return true;
      }
      if (linkedEqual != nullptr) return linkedEqual(ctx, *LinkedObject, *b.LinkedObject);
      global::Log(ctx).Debug().Msg("ObjectToApi to check if linked objects are equal failed");
      return false;
    }
    case ValueType::kNested: {
      if (Nested.size() != b.Nested.size()) return false;
      // Rows are compared by position, so swapping two different rows makes the tables unequal,
      // although the order of values within a row does not matter.
      for (size_t i = 0; i < Nested.size(); ++i) {
        // A null row counts as a row without values.
        const Record empty;
        const Record& x = Nested[i] ? *Nested[i] : empty;
        const Record& y = b.Nested[i] ? *b.Nested[i] : empty;
        if (!x.Equals(ctx, y)) return false;
      }
      return true;
    }
    case ValueType::kReverseNested:
      // Not even equal to itself, so a record that holds such a value never equals any record, its
      // own copy included.
      return false;
    case ValueType::kTextLoca:
      return LocaCovered(ValueLoca, b.ValueLoca) && LocaCovered(b.ValueLoca, ValueLoca);
    case ValueType::kCustom:
      // The data lives in the record, not in ValueJson; its text form is
      // the stored JSON with sorted keys.
      if (ValueCustomData == nullptr || b.ValueCustomData == nullptr) {
        return ValueCustomData == b.ValueCustomData;
      }
      return ValueCustomData->Type == b.ValueCustomData->Type &&
             ValueCustomData->String() == b.ValueCustomData->String();
    case ValueType::kBoolean:
      return SameOptional(ValueBool, b.ValueBool);
    case ValueType::kNumber:
    case ValueType::kInteger2:
      return SameOptional(ValueInt, b.ValueInt);
    // Compared by what their rows store, so that whole-row matches of
    // nested tables (group mode, bidirectional rows) work on any row.
    case ValueType::kFiles: {
      if (Files.size() != b.Files.size()) return false;
      for (size_t i = 0; i < Files.size(); ++i) {
        // Order counts: ids 5,7 differ from 7,5. A null entry stands for id 0.
        const int64_t x = Files[i] ? Files[i]->Id : 0, y = b.Files[i] ? b.Files[i]->Id : 0;
        if (x != y) return false;
      }
      return true;
    }
    case ValueType::kFile:
      return FileIdOf(*this) == FileIdOf(b);
    case ValueType::kIdParent: {
      // The loaded object takes precedence over the stored id, so a loaded parent and one known
      // only by its id can match.
      auto sid = [](const Value& v) -> std::optional<int64_t> {
        if (v.LinkedObject != nullptr) return v.LinkedObject->SystemObjectId;
        return v.ValueLinkedSystemObjectId;
      };
      return SameOptional(sid(*this), sid(b));
    }
    case ValueType::kDate:
    case ValueType::kDatetime:
      return SameOptional(ValueTime, b.ValueTime);
    case ValueType::kDaterange:
      return SameDateRange(ValueDateRange.get(), b.ValueDateRange.get());
    case ValueType::kRecord:
      return true;
    default:
      break;
  }
  throw base::Panic("Value.Equals: Unimplemented type for comparison: " +
                    datamodel::types::String(Type));
}

// Each value of s can serve as partner once, so duplicates must occur equally often. For x,x,y
// against x,y,y the lengths agree, but the second x finds no free partner and the result is false.
// A null value never finds a partner, which makes the records unequal.
bool Record::Equals(const global::Context& ctx, const Record& s) const {
  if (size() != s.size()) return false;
  std::vector<bool> taken(s.size(), false);
  for (const auto& a : *this) {
    bool found = false;
    for (size_t i = 0; i < s.size() && !found; ++i) {
      const Value* b = s[i].get();
      if (taken[i] || a == nullptr || b == nullptr) continue;
      const datamodel::Column* ca = a->Column();
      const datamodel::Column* cb = b->Column();
      // With columns on both sides the API id decides. Types are compared only if neither value
      // has a field; a value with a field never pairs with one without.
      const bool partner = (ca != nullptr && cb != nullptr)
                               ? ca->ApiId == cb->ApiId
                               : (a->context_.Field == nullptr && b->context_.Field == nullptr &&
                                  a->Type == b->Type);
      if (partner && a->Equals(ctx, *b)) taken[i] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

// ---- text forms

std::string Value::String() const {
  const datamodel::Field* field = context_.Field;
  // Must come first: the cases below dereference the linked object, date, boolean, number, custom
  // data and date range unchecked, and this return guarantees that they are present.
  if (IsZero()) {
    if (field == nullptr) return "[" + TypeName(Type) + " <field==nil>: <zero>]";
    return "[" + TypeName(Type) + " " + field->FullApiName() + ": <zero>]";
  }
  std::string content;
  switch (Type) {
    case ValueType::kText:
    case ValueType::kString:
      content = ValueText.value_or("");
      break;
    case ValueType::kFiles:
      content = base::Sprintf("%d files.", Files.size());
      break;
    case ValueType::kLinked:
      content = base::Sprintf("Linked Object: %d/%d [idx ", LinkedObject->SystemObjectId,
                              LinkedObject->Version);
      content += LinkedObjectChildIdx ? std::to_string(*LinkedObjectChildIdx) : "<nil>";
      content += "]";
      break;
    case ValueType::kNested:
      content = base::Sprintf("%d records. Depth: %d", Nested.size(), context_.NestedDepth);
      break;
    case ValueType::kReverseNested: {
      std::string ids = "[";
      for (size_t i = 0; i < ReverseNested.size(); ++i) {
        if (i > 0) ids += " ";
        ids += std::to_string(ReverseNested[i] ? ReverseNested[i]->Id : 0);
      }
      ids += "]";
      content = base::Sprintf("%d reverse objects: %s Depth: %d", ReverseNested.size(), ids,
                              context_.NestedDepth);
      break;
    }
    case ValueType::kFile:
      if (ValueFile == nullptr) {
        content = base::Sprintf("File: %d", ValueFileId.value_or(0));
      } else {
        content = ValueFile->String() + (ValueFile->Preferred ? ", preferred" : ", NOT preferred");
      }
      break;
    case ValueType::kIdParent:
      content = "id parent";
      break;
    case ValueType::kTextLoca:
      content = ValueLoca.Value();
      break;
    case ValueType::kCustom:
      content = ValueCustomData->String();
      // Custom data of 15 bytes is shown whole; from 16 bytes on, the first 15 are kept and dots
      // appended.
      if (content.size() >= 16) content = content.substr(0, 15) + "...";
      break;
    case ValueType::kDaterange: {
      const DateRange& r = *ValueDateRange;
      if (r.From && r.To) {
        content = FromText(r.From) + " - " + ToText(r.To);
      } else if (r.From) {
        content = FromText(r.From) + " -";
      } else {
        // With no From, To must be set, as a range without bounds has already returned as zero.
        content = "- " + ToText(r.To);
      }
      break;
    }
    case ValueType::kDate:
    case ValueType::kDatetime:
      content = ValueTime->String();
      break;
    case ValueType::kBoolean:
      content = *ValueBool ? "true" : "false";
      break;
    case ValueType::kNumber:
    case ValueType::kInteger2:
      content = std::to_string(*ValueInt);
      break;
    case ValueType::kRecord:
      content = base::Sprintf("<%d values>", context_.record ? context_.record->size() : 0);
      break;
    default:
      content = "<unknown type>";
  }
  std::string indent;
  // Two spaces for each enclosing value. The path includes the value itself, hence the minus one:
  // a value with two enclosing values has 3 levels and gets 4 spaces.
  if (const size_t levels = Path().size(); levels > 1) indent.assign(2 * (levels - 1), ' ');
  const std::string name = field == nullptr ? "field==<nil>" : FullApiName();
  return "[" + indent + TypeName(Type) + " " + name + ": " + base::Quote(content) + "]";
}

std::string String(const Value* v) { return v == nullptr ? "<nil>" : v->String(); }

// Descends into nested rows and reverse-nested objects, one level deeper each time. Linked objects
// get their one line and are not followed, and null values print as "<nil>".
void Record::Dump(std::ostream& out, int depth) const {
  const std::string indent(4 * depth, ' ');
  out << indent << "Record " << size() << " values: " << base::PointerText(this) << "\n";
  for (size_t i = 0; i < size(); ++i) {
    const Value* v = (*this)[i].get();
    out << indent << " " << i << " " << object::String(v) << "\n";
    if (v == nullptr) continue;
    if (v->Type == ValueType::kFiles) {
      for (size_t f = 0; f < v->Files.size(); ++f) {
        out << indent << "  #" << f << " " << object::String(v->Files[f].get()) << "\n";
      }
    } else if (v->Type == ValueType::kNested) {
      for (const auto& row : v->Nested) {
        if (row != nullptr) row->Dump(out, depth + 1);
      }
    } else if (v->Type == ValueType::kReverseNested) {
      for (const auto& child : v->ReverseNested) {
        if (child != nullptr) child->Dump(out, depth + 1);
      }
    }
  }
}

}  // namespace vyro::object
