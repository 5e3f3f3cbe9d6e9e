// The stored forms of the data model's records: the column of each stored
// member of a version, a table, a column, a mask and a field, described on
// the records themselves, so that the store reads and writes them without
// a copy. The unique keys of a table and the sort keys of a nested field are
// stored as JSON text (an empty sort list as NULL).
//
// For store.cpp only: it is the one reader and writer of these rows.
#pragma once

#include <string_view>

#include "api/datamodel/datamodel.h"
#include "record/record.h"
#include "rowsmith/column.h"

// Conversion of a table's unique keys between the member and its one text column, used in both
// directions: ToValue on writing, Read on reading. An explicit specialization has to be declared
// before the first use that would instantiate the template for this type, so code that handles a
// Table row needs this header included ahead of that use.
template <>
struct rowsmith::ColumnType<vyro::datamodel::TableUniqueKeys> {
  static constexpr bool kIsRef = false;
  // Makes no exception for an empty set of keys: it goes through UniqueKeysToJson like any other,
  // unlike the empty sort list further down.
  static Value ToValue(const vyro::datamodel::TableUniqueKeys& v) {
    return Value(vyro::datamodel::UniqueKeysToJson(v));
  }
  // Replaces out as a whole and merges nothing into it. If UniqueKeysFromJson throws, the
  // assignment has not happened and out keeps its former value.
  static void Read(RowReader& r, int col, vyro::datamodel::TableUniqueKeys& out) {
    std::string_view text;
    // When ReadText returns false, whatever it left in text is ignored and the parser gets an
    // empty view. The view is used only within this statement and is not kept here, so the row
    // reader may move on afterwards.
    out = vyro::datamodel::UniqueKeysFromJson(r.ReadText(col, text) ? text : std::string_view());
  }
};

// The same pair of conversions for the sort keys of a nested field. It differs from the unique
// keys in that an empty list has its own stored form, so ToValue and Read have to agree on how "no
// sort keys" looks in a row.
template <>
struct rowsmith::ColumnType<vyro::datamodel::NestedSorts> {
  static constexpr bool kIsRef = false;
  static Value ToValue(const vyro::datamodel::NestedSorts& v) {
    // Emptiness is tested before any JSON is made, so an empty list is stored as a default Value
    // and not as the text of an empty JSON array. A list with one or more keys is stored as JSON
    // text.
    return v.empty() ? Value() : Value(vyro::datamodel::NestedSortsToJson(v));
  }
  static void Read(RowReader& r, int col, vyro::datamodel::NestedSorts& out) {
    std::string_view text;
    // Counterpart of the empty case in ToValue: a column without text reaches NestedSortsFromJson
    // as an empty view. The list is assigned as a whole, so keys that out held before do not
    // survive the read.
    out = vyro::datamodel::NestedSortsFromJson(r.ReadText(col, text) ? text : std::string_view());
  }
};

// The row of a version itself. Tables is not described, so a version's tables are not part of this
// row; they have rows of their own that name the version in datamodel_id.
template <>
struct record::FieldsOf<vyro::datamodel::Datamodel> {
  // Pairs a member pointer with a column text for each stored member. The compiler checks that the
  // member exists, but it cannot check that the database has the column, so a column renamed in
  // the schema has to be renamed here by hand. In each text the column name comes first and
  // options follow after commas.
  static constexpr auto Fields() {
    using R = vyro::datamodel::Datamodel;
    // The id carries omitempty here, which the ids of the other four records do not: those are
    // plain "id,pk". The three Max ids are stored with the version, separately from the rows they
    // count.
    return record::Describe(
        record::Field("Id", &R::Id).Column("id,pk,omitempty"),
        record::Field("Version", &R::Version).Column("version"),
        record::Field("BasedOnVersion", &R::BasedOnVersion).Column("based_on_version"),
        record::Field("MaxMaskId", &R::MaxMaskId).Column("max_mask_id"),
        record::Field("MaxTableId", &R::MaxTableId).Column("max_table_id"),
        record::Field("MaxColumnId", &R::MaxColumnId).Column("max_column_id"),
        record::Field("CreatedAt", &R::CreatedAt).Column("created_at"),
        record::Field("UpdatedAt", &R::UpdatedAt).Column("updated_at"),
        record::Field("CommittedAt", &R::CommittedAt).Column("committed_at"));
  }
};

// The row of a table. Columns and Masks are left out, as they are lists of records with rows of
// their own that point back through table_id.
template <>
struct record::FieldsOf<vyro::datamodel::Table> {
  static constexpr auto Fields() {
    using R = vyro::datamodel::Table;
    // ColumnId is an optional that names the nested column owning the table, and stays unset for a
    // top-level table. With the ids of the test model, the table book__authors (1002) carries
    // column_id 1012, while book (1001) carries none. UniqueKeys has no json option because its
    // conversion comes from the ColumnType specialization above; NameLocalized does use that
    // option.
    return record::Describe(
        record::Field("Id", &R::Id).Column("id,pk"),
        record::Field("DatamodelId", &R::DatamodelId).Column("datamodel_id"),
        record::Field("ColumnId", &R::ColumnId).Column("column_id"),
        record::Field("ApiId", &R::ApiId).Column("api_id"),
        record::Field("Position", &R::Position).Column("position"),
        record::Field("Name", &R::Name).Column("name"),
        record::Field("NameLocalized", &R::NameLocalized).Column("name_localized,json,null"),
        record::Field("Comment", &R::Comment).Column("comment,null"),
        record::Field("Pool", &R::Pool).Column("pool"), record::Field("Acl", &R::Acl).Column("acl"),
        record::Field("Tags", &R::Tags).Column("tags"),
        record::Field("Hierarchical", &R::Hierarchical).Column("hierarchical"),
        record::Field("Polyhierarchical", &R::Polyhierarchical).Column("polyhierarchical"),
        record::Field("MainSearch", &R::MainSearch).Column("main_search"),
        record::Field("UniqueKeys", &R::UniqueKeys).Column("unique_keys"));
  }
};

// The row of a column. The pointers to the column's own table, to an owned nested table and to the
// other table or column are not described. A row holds only their ids, so the pointers have to be
// wired again after a read.
template <>
struct record::FieldsOf<vyro::datamodel::Column> {
  static constexpr auto Fields() {
    using R = vyro::datamodel::Column;
    // OtherTableId and OtherColumnId are optionals whose use depends on the kind of column. In the
    // test model the link place (1013) sets only other_table_id, to 1003, while the reverse column
    // 1014 sets other_table_id 1004 and other_column_id 1041. The regexp, the range bounds with
    // their open flags and the length limits carry the null option; check, check_range_not_empty
    // and not_null do not.
    return record::Describe(
        record::Field("Id", &R::Id).Column("id,pk"),
        record::Field("DatamodelId", &R::DatamodelId).Column("datamodel_id"),
        record::Field("TableId", &R::TableId).Column("table_id"),
        record::Field("ApiId", &R::ApiId).Column("api_id"),
        record::Field("Type", &R::Type).Column("type"),
        record::Field("Name", &R::Name).Column("name"),
        record::Field("NameLocalized", &R::NameLocalized).Column("name_localized,json,null"),
        record::Field("Check", &R::Check).Column("check"),
        record::Field("CheckRegexp", &R::CheckRegexp).Column("check_regexp,null"),
        record::Field("CheckRegexpFlags", &R::CheckRegexpFlags).Column("check_regexp_flags,null"),
        record::Field("CheckRangeLower", &R::CheckRangeLower).Column("check_range_lower,null"),
        record::Field("CheckRangeUpper", &R::CheckRangeUpper).Column("check_range_upper,null"),
        record::Field("CheckRangeLowerOpen", &R::CheckRangeLowerOpen)
            .Column("check_range_lower_open,null"),
        record::Field("CheckRangeUpperOpen", &R::CheckRangeUpperOpen)
            .Column("check_range_upper_open,null"),
        record::Field("CheckRangeNotEmpty", &R::CheckRangeNotEmpty).Column("check_range_not_empty"),
        record::Field("CheckLengthMin", &R::CheckLengthMin).Column("check_length_min,null"),
        record::Field("CheckLengthMax", &R::CheckLengthMax).Column("check_length_max,null"),
        record::Field("NotNull", &R::NotNull).Column("not_null"),
        record::Field("Bidirectional", &R::Bidirectional).Column("bidirectional"),
        record::Field("BidirectionalReverse", &R::BidirectionalReverse)
            .Column("bidirectional_reverse"),
        record::Field("CustomSettings", &R::CustomSettings).Column("custom_settings,json"),
        record::Field("OtherTableId", &R::OtherTableId).Column("other_table_id"),
        record::Field("OtherColumnId", &R::OtherColumnId).Column("other_column_id"),
        record::Field("ReverseEdit", &R::ReverseEdit).Column("reverse_edit"),
        record::Field("Position", &R::Position).Column("position"));
  }
};

// The row of a mask. Its fields are not described here, since they have rows of their own with
// mask_id. The pointers to the table and to the parent field are left out too, and the row has
// table_id and field_id instead.
template <>
struct record::FieldsOf<vyro::datamodel::Mask> {
  static constexpr auto Fields() {
    using R = vyro::datamodel::Mask;
    // Options can differ between records for members of the same name: api_id has null here but
    // not for tables and columns, and comment has no null here although the one of a table does.
    // Copying an entry from one record to another can therefore change how it is stored.
    return record::Describe(
        record::Field("Id", &R::Id).Column("id,pk"),
        record::Field("Position", &R::Position).Column("position"),
        record::Field("DatamodelId", &R::DatamodelId).Column("datamodel_id"),
        record::Field("TableId", &R::TableId).Column("table_id"),
        record::Field("FieldId", &R::FieldId).Column("field_id"),
        record::Field("ApiId", &R::ApiId).Column("api_id,null"),
        record::Field("Name", &R::Name).Column("name"),
        record::Field("NameLocalized", &R::NameLocalized).Column("name_localized,json,null"),
        record::Field("Comment", &R::Comment).Column("comment"),
        record::Field("Preferred", &R::Preferred).Column("preferred"),
        record::Field("HideInDetail", &R::HideInDetail).Column("hide_in_detail"),
        record::Field("HideInEditor", &R::HideInEditor).Column("hide_in_editor"),
        record::Field("HideInPrintDialog", &R::HideInPrintDialog).Column("hide_in_print_dialog"),
        record::Field("StandardNumbering", &R::StandardNumbering).Column("standard_numbering"),
        record::Field("RequireComment", &R::RequireComment).Column("require_comment"),
        record::Field("ParentInline", &R::ParentInline).Column("parent_inline"),
        record::Field("ParentMaskSame", &R::ParentMaskSame).Column("parent_mask_same"),
        record::Field("ParentMaskPreferred", &R::ParentMaskPreferred)
            .Column("parent_mask_preferred"),
        record::Field("ParentMaskId", &R::ParentMaskId).Column("parent_mask_id"),
        record::Field("ParentOutputMode", &R::ParentOutputMode).Column("parent_output_mode"),
        record::Field("ParentEditMode", &R::ParentEditMode).Column("parent_edit_mode"),
        record::Field("ObjectIdOutputMode", &R::ObjectIdOutputMode).Column("object_id_output_mode"),
        record::Field("ObjectIdEditMode", &R::ObjectIdEditMode).Column("object_id_edit_mode"),
        record::Field("AclOutputMode", &R::AclOutputMode).Column("acl_output_mode"),
        record::Field("AclEditMode", &R::AclEditMode).Column("acl_edit_mode"),
        record::Field("TagsOutputMode", &R::TagsOutputMode).Column("tags_output_mode"),
        record::Field("TagsEditMode", &R::TagsEditMode).Column("tags_edit_mode"),
        record::Field("OwnerOutputMode", &R::OwnerOutputMode).Column("owner_output_mode"),
        record::Field("OwnerEditMode", &R::OwnerEditMode).Column("owner_edit_mode"),
        record::Field("CollectionsOutputMode", &R::CollectionsOutputMode)
            .Column("collections_output_mode"),
        record::Field("CollectionsEditMode", &R::CollectionsEditMode)
            .Column("collections_edit_mode"),
        record::Field("PoolOutputMode", &R::PoolOutputMode).Column("pool_output_mode"),
        record::Field("PoolEditMode", &R::PoolEditMode).Column("pool_edit_mode"),
        record::Field("PublishOutputMode", &R::PublishOutputMode).Column("publish_output_mode"));
  }
};

// The row of a field, and also of a splitter, which shares the record and is told apart by the
// Splitter flag. The pointers to column, mask, sub-mask and link mask are not described.
template <>
struct record::FieldsOf<vyro::datamodel::Field> {
  static constexpr auto Fields() {
    using R = vyro::datamodel::Field;
    // ColumnId is an optional, and the splitters built in test_support.h leave it unset. The two
    // user hints are the exception to the naming used elsewhere: EditUserHint and OutputUserHint
    // are stored in columns ending in _localized, which the member names lack. NestedSort has
    // neither json nor null in its text, as its ColumnType specialization handles both the JSON
    // and the empty case.
    return record::Describe(
        record::Field("Id", &R::Id).Column("id,pk"),
        record::Field("DatamodelId", &R::DatamodelId).Column("datamodel_id"),
        record::Field("MaskId", &R::MaskId).Column("mask_id"),
        record::Field("Splitter", &R::Splitter).Column("splitter"),
        record::Field("ColumnId", &R::ColumnId).Column("column_id"),
        record::Field("Position", &R::Position).Column("position"),
        record::Field("Dive", &R::Dive).Column("dive"),
        record::Field("LinkInline", &R::LinkInline).Column("link_inline"),
        record::Field("LinkMaskString", &R::LinkMaskString).Column("link_mask_string"),
        record::Field("LinkMaskId", &R::LinkMaskId).Column("link_mask_id"),
        record::Field("EditMode", &R::EditMode).Column("edit_mode"),
        record::Field("EditAppendOnly", &R::EditAppendOnly).Column("edit_append_only"),
        record::Field("OutputDetail", &R::OutputDetail).Column("output_detail"),
        record::Field("OutputText", &R::OutputText).Column("output_text"),
        record::Field("OutputTable", &R::OutputTable).Column("output_table"),
        record::Field("SearchExpert", &R::SearchExpert).Column("search_expert"),
        record::Field("SearchFulltext", &R::SearchFulltext).Column("search_fulltext"),
        record::Field("SearchFacet", &R::SearchFacet).Column("search_facet"),
        record::Field("SearchNested", &R::SearchNested).Column("search_nested"),
        record::Field("StandardFormat", &R::StandardFormat).Column("standard_format"),
        record::Field("StandardOrder", &R::StandardOrder).Column("standard_order"),
        record::Field("StandardDesign", &R::StandardDesign).Column("standard_design"),
        record::Field("StandardUxoOrder", &R::StandardUxoOrder).Column("standard_uxo_order"),
        record::Field("CustomSettings", &R::CustomSettings).Column("custom_settings,json"),
        record::Field("NestedSort", &R::NestedSort).Column("nested_sort"),
        record::Field("NestedStandardFirstOnly", &R::NestedStandardFirstOnly)
            .Column("nested_standard_first_only"),
        record::Field("Inheritance", &R::Inheritance).Column("inheritance,json"),
        record::Field("SplitterOptions", &R::SplitterOptions).Column("splitter_options,json"),
        record::Field("SplitterIdx", &R::SplitterIdx).Column("splitter_idx"),
        record::Field("SplitterType", &R::SplitterType).Column("splitter_type"),
        record::Field("SplitterNameLocalized", &R::SplitterNameLocalized)
            .Column("splitter_name_localized,json,null"),
        record::Field("EditUserHint", &R::EditUserHint)
            .Column("edit_user_hint_localized,json,null"),
        record::Field("OutputUserHint", &R::OutputUserHint)
            .Column("output_user_hint_localized,json,null"));
  }
};
