// object values: one typed field value of an object (Value), where a walk
// found it (ValueContext), the files of a files value (ValueFile), the
// values of one object level or nested row (Record), and the operations on
// single values and nested rows that loading, saving, merging and output
// share.
//
// A value holds the members of every type; its type says which it uses
// (types::ValueType: 1 to 17, and the walk markers -1 to -3 that only the
// crawl makes). Records hold their values by shared reference, so a value
// reached by a crawl, a merge or GetValues is the record's own value.
//
// Ownership and threads: values, records and the objects they hold belong
// to the request or worker that built them and are not shared between
// threads. The context's pointers are back references, not owners: the
// mask and field point into the object's data model version (kept alive by
// the object's context), the parent value, record and object into the same
// object tree; they are valid while that tree lives and are set anew by
// each crawl.
//
// Failures: programming faults (an unknown type, a comparison of markers)
// throw base::Panic; the operations that return errors in their contract
// throw base::Error.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/datamodel/types/types.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "iso8601/iso8601.h"
#include "loca/loca_value.h"

namespace vyro::datamodel {
class Mask;
class Field;
class Column;
}  // namespace vyro::datamodel
namespace vyro::baseconfig {
struct File;
}
namespace vyro::vcontext {
struct Output;
}

namespace vyro::object {

struct Object;
class ObjectList;
class Record;
struct Value;
struct ValueCustomData;

// A range of dates of partial precision with its display text; either
// bound may be missing. Text is absent unless it has an entry.
struct DateRange {
  std::optional<iso8601::Time> From;
  std::optional<iso8601::Time> To;
  loca::LocaValue Text;
};

// One file of a files value.
struct ValueFile {
  int64_t Id = 0;  // the file id
  std::shared_ptr<baseconfig::File> File;
  std::string Name;
  std::string FrontendPrefs = "{}";  // JSON object text
  bool Preferred = false;

  // "<id>: <base name>: <n> versions", "<id>: <nil file>" without a file.
  std::string String() const;
};
std::string String(const ValueFile* f);  // "<nil>" for none

class ValueFiles : public base::List<std::shared_ptr<ValueFile>> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;
  // The first file whose file record has that id, or none.
  ValueFile* ById(int64_t fileId) const;
  // Makes exactly one file preferred: unless exactly one is, the first.
  void SetOnePreferred();
};

// Group-mode modifiers posted with a value ("search", "replace",
// "full_words", "case_sensitive", "group_mode").
struct Modifier {
  std::string String;
  bool Bool = false;
};
using Modifiers = std::map<std::string, Modifier, std::less<>>;

// Where a walk found a value. The crawl sets it; decoders set Mask and
// Field.
struct ValueContext {
  const datamodel::Mask* Mask = nullptr;
  const datamodel::Field* Field = nullptr;
  // The nested value of a nested row's value; the reverse-nested or linked
  // value of a value in such an object; the files value of a file value.
  Value* parentValue = nullptr;
  Record* record = nullptr;
  int32_t NestedDepth = 0;      // nested-table levels above the value
  int32_t NestedDiveDepth = 0;  // diving reverse-nested levels above it
  int32_t NestedIdx = 0;        // index of the enclosing row or object
  // Set: taken over from a parent; clear: the field inherits but the object
  // has its own value; absent: the field does not inherit.
  std::optional<bool> Inherited;
  object::Object* Object = nullptr;  // the object that holds the value

  // The nearest enclosing value, following parentValue, of type linked or
  // reverse-nested; none when there is none. More than 21 steps without one
  // is a Panic "parentObjectValue ***recursion***".
  Value* parentObjectValue(int depth = 0) const;
};

struct Value : std::enable_shared_from_this<Value> {
  // ---- stored columns of table "value"
  int64_t Id = 0;
  int64_t ObjectId = 0;  // the Id of the object version holding the row
  int64_t DatamodelId = 0;
  std::optional<int64_t> ColumnApiId;  // absent only for ID_PARENT
  datamodel::types::ValueType Type{};
  // Beside the type, as every walk writes it and reads the type.
  ValueContext context_;
  std::optional<int64_t> ValueInt;
  std::optional<bool> ValueBool;
  std::optional<std::string> ValueLang;
  std::optional<std::string> ValueText;
  std::string ValueJson;  // raw JSON text; stored as null when empty
  std::optional<int64_t> ValueFileId;
  std::optional<int64_t> ValueCustomDataId;
  std::optional<int64_t> ValueLinkedSystemObjectId;
  std::optional<int64_t> ValueLinkedVersion;

  // ---- in memory
  std::vector<std::shared_ptr<Record>> Nested;                 // rows of NESTED
  std::vector<std::shared_ptr<object::Object>> ReverseNested;  // REVERSE_NESTED
  ValueFiles Files;                                            // FILES
  loca::LocaValue ValueLoca;                                   // TEXT_LOCA
  std::optional<iso8601::Time> ValueTime;                      // DATE, DATETIME
  std::shared_ptr<DateRange> ValueDateRange;                   // DATERANGE; none: absent
  std::shared_ptr<object::Object> LinkedObject;                // LINKED (and stored ID_PARENT)
  std::optional<int64_t> LinkedObjectChildIdx;
  std::shared_ptr<object::ValueFile> ValueFile;              // FILE
  std::shared_ptr<object::ValueCustomData> ValueCustomData;  // CUSTOM
  std::shared_ptr<const Modifiers> modifiers_;               // none: no modifiers
  // For the rows GetValues makes: which linked members follow LinkedObject
  // until the row is written (SyncLinked).
  uint8_t linkedRefs_ = 0;

  ValueContext Context() const { return context_; }
  Value* ParentValue() const { return context_.parentValue; }
  // The context object of the outermost enclosing value.
  object::Object* RootObject() const;
  // The enclosing values from the outermost down to this one.
  std::vector<const Value*> Path() const;
  // The NestedIdx of each value of Path, as decimal text.
  std::vector<std::string> pathNestedIdx() const;
  // The column of the context field, or none.
  const datamodel::Column* Column() const;

  // Emptiness by type; a nested row holding its own nested value is a Panic
  // "Value.IsZero: Nested record contains recursion.", an unknown type a
  // Panic "Unknown type in IsZero: <n>".
  bool IsZero() const;
  // Equality by type. Files, file, parent, dates, date ranges and record
  // markers compare by their stored forms; the walk markers -1 to -3 are a
  // Panic "Value.Equals: Unimplemented type for comparison: <type>".
  bool Equals(const global::Context& ctx, const Value& other) const;

  // The dotted API name; CSV column names; the XML element name.
  std::string FullApiName() const;
  std::string CSVName(const vcontext::Output& out) const;
  std::string CSVApiName() const;
  std::string XMLName() const;
  // The texts, strings and texts per language for the full-text index.
  struct FulltextParts {
    std::vector<std::string> Texts;
    std::vector<std::string> Strings;
    std::map<std::string, std::vector<std::string>, std::less<>> Loca;
  };
  FulltextParts Fulltext() const;
  // One FILE value per file of a FILES value (none for a FILE value).
  Record FileValues() const;
  // Merges other into this value. Throws base::Error "Value.Merge: Types
  // mismatch: ..." or "Value.Merge: Unimplemented merge of type: ...";
  // this value is then unchanged.
  void Merge(const global::Context& ctx, const Value& other);
  // The text with the search-and-replace of the modifiers applied.
  std::string ReplaceText(const Modifiers& modifiers) const;
  // Copies into the stored columns the system object id, version and UUID
  // of LinkedObject that GetValues marked as following it.
  void SyncLinked();
  // The output options for the linked object of a LINKED value, from the
  // holder's options: the shallow or (merged) deep linked options with the
  // link's mask, field and depth and the holder's languages, user, field
  // lists and export settings. Throws base::Error "Value.LinkedMarshalAPI:
  // Missing LinkedObjectOutput: <value>" without linked options.
  vcontext::Output linkedOutputContext(const vcontext::Output& o) const;

  // "[types.TYPE_<type> <name>: <content>]" and the zero form.
  std::string String() const;
};
std::string String(const Value* v);  // "<nil>" for none

// The fulltext of the preferred files of a FILES value: each file's base
// name as a string, then its metadata's "_fulltext" (skipped when it does
// not read).
Value::FulltextParts FilesFulltext(const Value& v);

// Makes f the FILE value of file i of the FILES value w, as FileValues
// and the crawl hand it out.
void FillFileValue(Value& f, const Value& w, size_t i);

// Whether two linked objects that their system object ids do not tell
// apart render alike; the object API form installs it at start-up. Without
// it such linked values are unequal.
using LinkedEqualFn = bool (*)(const global::Context& ctx, const Object& a, const Object& b);
void SetLinkedObjectsEqual(LinkedEqualFn fn);

// A new value of the field's column: column API id, data model, mask and
// field, and the type of the column type (base::Error for an unknown type).
std::shared_ptr<Value> NewValue(const datamodel::Mask* mask, const datamodel::Field& field);

// The values of one object level or one nested row. Where a record holds
// several values of a column, the crawl takes the first.
class Record : public base::List<std::shared_ptr<Value>> {
 public:
  using List::List;
  using List::operator[];
  using List::back;
  using List::clear;
  using List::erase;
  using List::push_back;
  using List::reserve;

  // Same length and every value of this record has a partner in other,
  // order-free (the first untaken value of the same column, or without
  // fields of the same type, that Equals it).
  bool Equals(const global::Context& ctx, const Record& other) const;
  // Writes "Record <n> values: <id>" and the values to out (a debugging
  // aid).
  void Dump(std::ostream& out, int depth = 0) const;
};
using Records = std::vector<std::shared_ptr<Record>>;

// The part of a row by which nested rows are matched: its values in the
// unique-key columns of the row's table, else the whole row.
using RowFilter = Record (*)(const Record& row);
Record filterUniqueKeyIfExists(const Record& row);
// The position of the first row matching row (by its filtered part, then
// whole), or -1.
int64_t indexOf(const global::Context& ctx, const Records& rows, const Record& row,
                RowFilter filter);
// The stored rows with each new row replacing the first it matches, else
// appended; the new rows followed by the stored rows that match none of
// them; the stored rows that match none of the given rows.
Records appendUnique(const global::Context& ctx, const Records& rows, const Records& add,
                     RowFilter filter);
Records prependUnique(const global::Context& ctx, const Records& rows, const Records& add,
                      RowFilter filter);
Records remove(const global::Context& ctx, const Records& rows, const Records& drop,
               RowFilter filter);

}  // namespace vyro::object
