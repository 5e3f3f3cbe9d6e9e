// value rows: the stored form of values in table "value" and the way back.
//
// A value's stored columns are described on Value itself, so that rows are
// written from and read into values without a copy. Saving hands
// InsertValueRows the rows of Object::GetValues, whose order becomes the
// order of the row ids; loading reads the rows of many object versions in
// one statement (LoadValueRows) and ReadValueRows rebuilds each version's
// record from them, relying on that order: an `int` of 0 opens a files,
// localized-text or nested value, the rows that follow continue it, and a
// RECORD row opens a nested row whose values follow one depth further.
//
// Failures: statement failures and unreadable stored dates or date ranges
// throw base::Error; a row sequence the saver cannot have written (a
// continuation without its opening row, a file row without its JSON
// object) throws base::Panic.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "api/object/model/value.h"
#include "record/record.h"
#include "rowsmith/column.h"

template <>
struct record::FieldsOf<vyro::object::Value> {
  static constexpr auto Fields() {
    using V = vyro::object::Value;
    return record::Describe(
        record::Field("Id", &V::Id).Column("id,pk"),
        record::Field("ObjectId", &V::ObjectId).Column("object_id"),
        record::Field("DatamodelId", &V::DatamodelId).Column("datamodel_id"),
        record::Field("ColumnApiId", &V::ColumnApiId).Column("column_api_id"),
        record::Field("Type", &V::Type).Column("type"),
        record::Field("ValueInt", &V::ValueInt).Column("int"),
        record::Field("ValueBool", &V::ValueBool).Column("bool"),
        record::Field("ValueLang", &V::ValueLang).Column("lang"),
        record::Field("ValueText", &V::ValueText).Column("text"),
        record::Field("ValueJson", &V::ValueJson).Column("json,null"),
        record::Field("ValueFileId", &V::ValueFileId).Column("file_id"),
        record::Field("ValueCustomDataId", &V::ValueCustomDataId).Column("value_custom_data_id"),
        record::Field("ValueLinkedSystemObjectId", &V::ValueLinkedSystemObjectId)
            .Column("linked_system_object_id"),
        record::Field("ValueLinkedVersion", &V::ValueLinkedVersion).Column("linked_version"));
  }
};

namespace vyro::database {
class Tx;
}
namespace vyro::global {
class Context;
}

namespace vyro::object {

struct Object;
struct LoadContext;

// Gives the rows ids of the sequence "value.id" in row order, brings the
// linked members up to date (SyncLinked) and stores them in one bulk
// insert. Failures read "InsertValueRows: ..." wrapping the cause.
void InsertValueRows(database::Tx& tx, const std::vector<std::shared_ptr<Value>>& rows);
// The same with the row ids taken by the caller (one per row, in row order),
// for a save that takes them in the step of its other sequences. A count
// that differs from the rows' is a base::Panic.
void InsertValueRows(database::Tx& tx, const std::vector<std::shared_ptr<Value>>& rows,
                     std::span<const int64_t> ids);

// The value rows of the object versions in id order; with column API ids,
// only the rows of those columns and the rows without column (the parent
// links). Failures read "ObjectList.Load: Error loading values: ...".
std::vector<Value> LoadValueRows(database::Tx& tx, const std::vector<int64_t>& objectIds,
                                 const std::vector<int64_t>& columnApiIds = {});

// What reading the rows found beside the records: the parents and linked
// objects to load next (new members of the load tree's shared lists), the
// file ids of the files values, and whether parents load in full.
struct ReadValuesResult {
  std::vector<std::shared_ptr<Object>> Parents;
  std::vector<std::shared_ptr<Object>> Linked;
  std::vector<int64_t> FileIds;
  // The entries of the files values, holding only their ids: the caller
  // gives them their stored records.
  std::vector<std::shared_ptr<ValueFile>> Files;
  // The records of the CUSTOM rows, holding only their ids: the caller
  // fills them with LoadCustomValues in its transaction.
  std::vector<std::shared_ptr<ValueCustomData>> CustomData;
  bool ParentsInFull = false;
};

// Rebuilds the records of the entries (each gets a new Record) from rows
// in id order, at link depth lc.depth. Parent links become Parent or
// PolyParents references (loaded when lc.Parent is set), links become
// LinkedObject references, loaded in full where lc's depth, standard-only
// and field lists ask for it; objects already in the load tree's shared
// lists (lc.parentObjects, lc.linkedObjects, made when absent) are reused. Entries are matched to
// rows by their Id; an object listed twice gets its own values each time. A row whose column is in
// neither the entry's mask nor its table's "_all_fields" mask of the context's data model is passed
// over. Throws base::Error "Unsupported type: <name>" for a stored FILES or NESTED row, "Unable to
// unmarshal DateRange: <json>" and "Unable to unmarshal Time: <text>" for stored forms that do not
// read. A missing parent mask and a link depth above 100 are base::Panic. The rows are taken: a
// row that becomes a value is moved into it.
ReadValuesResult ReadValueRows(const global::Context& ctx, LoadContext& lc,
                               std::vector<Value>& rows, const std::vector<Object*>& entries);

}  // namespace vyro::object
