// datamodel schema JSON: the editable form of the tables and columns of one
// version. Every table is a flat list entry; nesting, links, foreign keys
// and bidirectional pairs are ids and name hints, resolved into the tree of
// datamodel.h by SchemaApi::ApiToObject and written back by
// Table::ObjectToApi / Datamodel::SchemaObjectToApi (model_api.cpp).
//
// The records are plain values; the working members (pointers between
// entries and to the built records) are filled while a document is read and
// belong to that one reading.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/datamodel/datamodel.h"
#include "record/record.h"

namespace vyro::datamodel {

// The pattern of table, column and mask names: 2 to 130 characters.
inline constexpr std::string_view kNamePattern = R"(^[a-z][a-z0-9\-_]{0,128}[a-z0-9]$)";
// Whether a name matches kNamePattern (compiled once).
bool ValidName(std::string_view name);

struct TableApi;

struct ColumnApi {
  std::string Kind;  // "column", "link", "reverse_link"
  std::string Name;
  std::string Type;
  std::optional<bool> NotNull;
  int64_t ColumnId = 0;
  std::optional<bool> ReverseEdit;
  std::optional<bool> IsHierarchical;
  std::string Check;
  std::string CheckRegexp;
  std::string CheckRegexpFlags;
  std::optional<boost::json::value> CheckRangeLower;
  std::optional<boost::json::value> CheckRangeUpper;
  std::optional<boost::json::value> CheckRangeLowerOpen;
  std::optional<boost::json::value> CheckRangeUpperOpen;
  std::optional<bool> CheckRangeNotEmpty;
  int64_t LengthMin = 0;
  int64_t LengthMax = 0;
  int64_t OtherTableId = 0;
  std::string OtherTableNameHint;
  int64_t OtherColumnId = 0;
  std::string OtherColumnNameHint;
  std::optional<bool> BidirectionalReverse;
  boost::json::object CustomSettings;
  loca::LocaValue NameLocalized;

  // Working members, never written.
  bool bidirectional = false;
  TableApi* otherTableApi = nullptr;
  ColumnApi* otherColumnApi = nullptr;
  Column* column = nullptr;
  Table* otherTable = nullptr;  // on output: the linked table

  static constexpr auto Fields() {
    using record::Field;
    using C = ColumnApi;
    return record::Describe(
        Field("Kind", &C::Kind).Json("kind,omitempty"),
        Field("Name", &C::Name).Json("name,omitempty"),
        Field("Type", &C::Type).Json("type,omitempty"),
        Field("NotNull", &C::NotNull).Json("not_null,omitempty"),
        Field("ColumnId", &C::ColumnId).Json("column_id,omitempty"),
        Field("ReverseEdit", &C::ReverseEdit).Json("reverse_edit,omitempty"),
        Field("IsHierarchical", &C::IsHierarchical).Json("is_hierarchical,omitempty"),
        Field("Check", &C::Check).Json("check,omitempty"),
        Field("CheckRegexp", &C::CheckRegexp).Json("check_regexp,omitempty"),
        Field("CheckRegexpFlags", &C::CheckRegexpFlags).Json("check_regexp_flags,omitempty"),
        Field("CheckRangeLower", &C::CheckRangeLower).Json("check_range_lower,omitempty"),
        Field("CheckRangeUpper", &C::CheckRangeUpper).Json("check_range_upper,omitempty"),
        Field("CheckRangeLowerOpen", &C::CheckRangeLowerOpen)
            .Json("check_range_lower_open,omitempty"),
        Field("CheckRangeUpperOpen", &C::CheckRangeUpperOpen)
            .Json("check_range_upper_open,omitempty"),
        Field("CheckRangeNotEmpty", &C::CheckRangeNotEmpty).Json("check_range_not_empty,omitempty"),
        Field("LengthMin", &C::LengthMin).Json("length_min,omitempty"),
        Field("LengthMax", &C::LengthMax).Json("length_max,omitempty"),
        Field("OtherTableId", &C::OtherTableId).Json("other_table_id,omitempty"),
        Field("OtherTableNameHint", &C::OtherTableNameHint).Json("other_table_name_hint,omitempty"),
        Field("OtherColumnId", &C::OtherColumnId).Json("other_column_id,omitempty"),
        Field("OtherColumnNameHint", &C::OtherColumnNameHint)
            .Json("other_column_name_hint,omitempty"),
        Field("BidirectionalReverse", &C::BidirectionalReverse)
            .Json("bidirectional_reverse,omitempty"),
        Field("CustomSettings", &C::CustomSettings).Json("custom_settings"),
        Field("NameLocalized", &C::NameLocalized).Json("name_localized"));
  }

  // The entry in a source-like form for messages and dumps.
  std::string Dump() const;
};

struct ColumnRefApi {
  int64_t ColumnId = 0;
  std::string ColumnNameHint;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("ColumnId", &ColumnRefApi::ColumnId).Json("column_id,omitempty"),
        Field("ColumnNameHint", &ColumnRefApi::ColumnNameHint).Json("column_name_hint,omitempty"));
  }
};

struct ReferencedColumnApi {
  bool AutoColumnPrimaryKey = false;
  static constexpr auto Fields() {
    return record::Describe(
        record::Field("AutoColumnPrimaryKey", &ReferencedColumnApi::AutoColumnPrimaryKey)
            .Json("auto_column_primary_key,omitempty"));
  }
};

struct ReferencedTableApi {
  int64_t TableId = 0;
  std::string NameHint;
  std::vector<ReferencedColumnApi> Columns;
  static constexpr auto Fields() {
    using record::Field;
    using R = ReferencedTableApi;
    return record::Describe(Field("TableId", &R::TableId).Json("table_id,omitempty"),
                            Field("NameHint", &R::NameHint).Json("name_hint,omitempty"),
                            Field("Columns", &R::Columns).Json("columns"));
  }
};

struct ForeignKeyApi {
  std::string Name;
  std::string OnDelete;
  std::string OnUpdate;
  std::vector<ColumnRefApi> Columns;
  ReferencedTableApi ReferencedTable;
  static constexpr auto Fields() {
    using record::Field;
    using F = ForeignKeyApi;
    return record::Describe(Field("Name", &F::Name).Json("name,omitempty"),
                            Field("OnDelete", &F::OnDelete).Json("on_delete"),
                            Field("OnUpdate", &F::OnUpdate).Json("on_update"),
                            Field("Columns", &F::Columns).Json("columns"),
                            Field("ReferencedTable", &F::ReferencedTable).Json("referenced_table"));
  }
};

struct BidirectionalColumnApi {
  bool AutoColumnUplink = false;
  int64_t ColumnId = 0;
  std::string ColumnNameHint;
  static constexpr auto Fields() {
    using record::Field;
    using B = BidirectionalColumnApi;
    return record::Describe(
        Field("AutoColumnUplink", &B::AutoColumnUplink).Json("auto_column_uplink,omitempty"),
        Field("ColumnId", &B::ColumnId).Json("column_id,omitempty"),
        Field("ColumnNameHint", &B::ColumnNameHint).Json("column_name_hint,omitempty"));
  }
};

struct BidirectionalApi {
  std::vector<BidirectionalColumnApi> Columns;
  static constexpr auto Fields() {
    return record::Describe(record::Field("Columns", &BidirectionalApi::Columns).Json("columns"));
  }
};

struct OwnedByApi {
  int64_t OtherTableId = 0;
  std::string OtherTableNameHint;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("OtherTableId", &OwnedByApi::OtherTableId).Json("other_table_id,omitempty"),
        Field("OtherTableNameHint", &OwnedByApi::OtherTableNameHint)
            .Json("other_table_name_hint,omitempty"));
  }
};

struct TableApi {
  std::string Name;
  int64_t TableId = 0;
  bool PoolLink = false;
  std::optional<OwnedByApi> OwnedBy;
  bool AclTable = false;
  bool HasTags = false;
  bool IsHierarchical = false;
  bool Polyhierarchical = false;
  bool InMainSearch = false;
  std::string Comment;
  std::vector<ColumnApi> Columns;
  std::vector<ForeignKeyApi> ForeignKeys;
  std::vector<UniqueKeyApi> UniqueKeys;
  std::vector<BidirectionalApi> Bidirectional;

  // Working members, never written.
  TableApi* ownedByTable = nullptr;
  std::shared_ptr<Table> table;

  static constexpr auto Fields() {
    using record::Field;
    using T = TableApi;
    return record::Describe(
        Field("Name", &T::Name).Json("name"), Field("TableId", &T::TableId).Json("table_id"),
        Field("PoolLink", &T::PoolLink).Json("pool_link"),
        Field("OwnedBy", &T::OwnedBy).Json("owned_by,omitempty"),
        Field("AclTable", &T::AclTable).Json("acl_table"),
        Field("HasTags", &T::HasTags).Json("has_tags"),
        Field("IsHierarchical", &T::IsHierarchical).Json("is_hierarchical"),
        Field("Polyhierarchical", &T::Polyhierarchical).Json("polyhierarchical"),
        Field("InMainSearch", &T::InMainSearch).Json("in_main_search"),
        Field("Comment", &T::Comment).Json("comment"),
        Field("Columns", &T::Columns).Json("columns"),
        Field("ForeignKeys", &T::ForeignKeys).Json("foreign_keys"),
        Field("UniqueKeys", &T::UniqueKeys).Json("unique_keys"),
        Field("Bidirectional", &T::Bidirectional).Json("bidirectional"));
  }

  // Exact lookups; none when absent.
  ColumnApi* ColumnByName(std::string_view name);
  ColumnApi* ColumnById(int64_t columnId);
  // One table with its columns and unique keys (pass 2 of the schema read).
  std::shared_ptr<Table> ApiToObject(Datamodel& dm);
};

struct SchemaApi {
  int64_t Version = 0;
  int64_t BasedOnVersion = 0;
  int64_t BasedOnBaseVersion = 0;
  int64_t MaxTableId = 0;
  int64_t MaxColumnId = 0;
  std::vector<TableApi> Tables;
  std::string Type;

  static constexpr auto Fields() {
    using record::Field;
    using S = SchemaApi;
    return record::Describe(
        Field("Version", &S::Version).Json("version"),
        Field("BasedOnVersion", &S::BasedOnVersion).Json("based_on_version"),
        Field("BasedOnBaseVersion", &S::BasedOnBaseVersion).Json("based_on_base_version"),
        Field("MaxTableId", &S::MaxTableId).Json("max_table_id"),
        Field("MaxColumnId", &S::MaxColumnId).Json("max_column_id"),
        Field("Tables", &S::Tables).Json("tables"), Field("Type", &S::Type).Json("type"));
  }

  // Exact lookups; an empty name and the id 0 find nothing.
  TableApi* TableByName(std::string_view name);
  TableApi* TableByApiId(int64_t tableId);
  // The top-level tables built from the document in three passes: resolve
  // the references between entries, build each table, then attach nested
  // tables and links and check reverse links. Raises dm's MaxTableId and
  // MaxColumnId for new API ids. Throws ErrInvalidIdentifier for names,
  // verrors' SchemaInconsistent for inconsistencies of the built tables and
  // base::Error for the rest, at the first failure.
  std::vector<std::shared_ptr<Table>> ApiToObject(Datamodel& dm);
  // Logs the tables at debug level.
  void Dump() const;
};

}  // namespace vyro::datamodel
