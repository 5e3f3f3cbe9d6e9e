// datamodel mask JSON: the editable form of all masks of one version. A mask
// names its table, columns, link and parent masks by API ids and fixed
// words; MaskSchemaApi::ApiToObject resolves them into the records of
// datamodel.h, Mask::ObjectToApi writes them back. Datamodel's
// MaskApiToObject / MaskObjectToApi / AllFieldsMaskApi (model_api.cpp) work
// on whole versions.
//
// The working members of the records are filled while one document is read
// and belong to that reading.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/schema_api.h"
#include "record/record.h"

namespace vyro::datamodel {

// What a conversion to JSON writes: Name is the mask name the caller asked
// for (carried, not used); IncludeColumn writes "column" and "full_name"
// for every field.
struct MaskOutputContext {
  std::string Name;
  bool IncludeColumn = false;
};

struct SystemFieldDefModeApi {
  std::string Mode;
  static constexpr auto Fields() {
    return record::Describe(
        record::Field("Mode", &SystemFieldDefModeApi::Mode).Json("mode,omitempty"));
  }
};

struct SystemFieldDefApi {
  std::string Inline;
  std::optional<boost::json::value> MaskId;  // text or number
  std::optional<SystemFieldDefModeApi> Output;
  std::optional<SystemFieldDefModeApi> Edit;
  int64_t maskApiIdInt = 0;  // working: the parent mask's API id

  static constexpr auto Fields() {
    using record::Field;
    using S = SystemFieldDefApi;
    return record::Describe(Field("Inline", &S::Inline).Json("inline,omitempty"),
                            Field("MaskId", &S::MaskId).Json("mask_id,omitempty"),
                            Field("Output", &S::Output).Json("output,omitempty"),
                            Field("Edit", &S::Edit).Json("edit,omitempty"));
  }
};

struct SystemFieldApi {
  std::optional<SystemFieldDefApi> Parent, ObjectId, Tags, Acl, Owner, Pool, Collections, Publish;

  static constexpr auto Fields() {
    using record::Field;
    using S = SystemFieldApi;
    return record::Describe(Field("Parent", &S::Parent).Json("parent,omitempty"),
                            Field("ObjectId", &S::ObjectId).Json("object_id,omitempty"),
                            Field("Tags", &S::Tags).Json("tags,omitempty"),
                            Field("Acl", &S::Acl).Json("acl,omitempty"),
                            Field("Owner", &S::Owner).Json("owner,omitempty"),
                            Field("Pool", &S::Pool).Json("pool,omitempty"),
                            Field("Collections", &S::Collections).Json("collections,omitempty"),
                            Field("Publish", &S::Publish).Json("publish,omitempty"));
  }
};

struct FieldEditApi {
  std::string Mode;
  bool AppendOnly = false;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Mode", &FieldEditApi::Mode).Json("mode"),
        Field("AppendOnly", &FieldEditApi::AppendOnly).Json("append_only,omitempty"));
  }
};

struct FieldOutputStandardApi {
  std::string Design;  // read and ignored, never written
  std::string Format;
  int64_t Order = 0;
  static constexpr auto Fields() {
    using record::Field;
    using S = FieldOutputStandardApi;
    return record::Describe(Field("Design", &S::Design).Json("design,omitempty"),
                            Field("Format", &S::Format).Json("format,omitempty"),
                            Field("Order", &S::Order).Json("order,omitempty"));
  }
};

struct FieldOutputStandardUxoApi {
  int64_t Order = 0;
  static constexpr auto Fields() {
    return record::Describe(
        record::Field("Order", &FieldOutputStandardUxoApi::Order).Json("order,omitempty"));
  }
};

struct FieldOutputApi {
  bool Detail = false;
  bool Text = false;
  bool Table = false;
  FieldOutputStandardApi Standard;
  FieldOutputStandardUxoApi StandardUxo;
  static constexpr auto Fields() {
    using record::Field;
    using O = FieldOutputApi;
    return record::Describe(
        Field("Detail", &O::Detail).Json("detail"), Field("Text", &O::Text).Json("text"),
        Field("Table", &O::Table).Json("table"), Field("Standard", &O::Standard).Json("standard"),
        Field("StandardUxo", &O::StandardUxo).Json("standard_uxo"));
  }
};

struct FieldSearchApi {
  bool Expert = false;
  bool Fulltext = false;
  bool Facet = false;
  bool Nested = false;
  static constexpr auto Fields() {
    using record::Field;
    using S = FieldSearchApi;
    return record::Describe(Field("Expert", &S::Expert).Json("expert"),
                            Field("Fulltext", &S::Fulltext).Json("fulltext"),
                            Field("Facet", &S::Facet).Json("facet"),
                            Field("Nested", &S::Nested).Json("nested"));
  }
};

// A sub-mask inside a field: a mask object held by pointer (the records
// nest), converted through its Boost.JSON conversion.
struct SubMaskApi {
  std::shared_ptr<MaskApi> p;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const SubMaskApi& v);
SubMaskApi tag_invoke(const boost::json::value_to_tag<SubMaskApi>&, const boost::json::value& jv);

struct FieldApi {
  std::string Kind;  // "field", "link", "linked-table", "reverse-linked-table", "splitter"
  std::string Type;
  std::string Options;
  int64_t ColumnId = 0;
  std::string ColumnNameHint;
  std::optional<bool> IsHierarchical;
  int64_t OtherTableId = 0;
  std::string OtherTableNameHint;
  int64_t OtherColumnId = 0;
  std::string OtherColumnNameHint;
  std::optional<bool> HierarchicalMaskHint;
  std::string Inline;
  std::optional<boost::json::value> MaskId;  // "PREFERRED" or a number
  FieldEditApi Edit;
  FieldOutputApi Output;
  FieldSearchApi Search;
  std::optional<boost::json::object> CustomSettings;
  std::optional<std::vector<NestedSortApi>> NestedSort;
  std::optional<bool> NestedStandardFirstOnly;
  std::optional<FieldInheritance> Inheritance;
  std::optional<SubMaskApi> Mask;
  std::optional<ColumnApi> Column;
  std::string FullName;

  // Working members, never written.
  int64_t linkMaskApiId = 0;
  datamodel::Field* field = nullptr;

  static constexpr auto Fields() {
    using record::Field;
    using F = FieldApi;
    return record::Describe(
        Field("Kind", &F::Kind).Json("kind"), Field("Type", &F::Type).Json("type,omitempty"),
        Field("Options", &F::Options).Json("options,omitempty"),
        Field("ColumnId", &F::ColumnId).Json("column_id,omitempty"),
        Field("ColumnNameHint", &F::ColumnNameHint).Json("column_name_hint,omitempty"),
        Field("IsHierarchical", &F::IsHierarchical).Json("is_hierarchical,omitempty"),
        Field("OtherTableId", &F::OtherTableId).Json("other_table_id,omitempty"),
        Field("OtherTableNameHint", &F::OtherTableNameHint).Json("other_table_name_hint,omitempty"),
        Field("OtherColumnId", &F::OtherColumnId).Json("other_column_id,omitempty"),
        Field("OtherColumnNameHint", &F::OtherColumnNameHint)
            .Json("other_column_name_hint,omitempty"),
        Field("HierarchicalMaskHint", &F::HierarchicalMaskHint)
            .Json("hierarchical_mask_hint,omitempty"),
        Field("Inline", &F::Inline).Json("inline,omitempty"),
        Field("MaskId", &F::MaskId).Json("mask_id,omitempty"), Field("Edit", &F::Edit).Json("edit"),
        Field("Output", &F::Output).Json("output"), Field("Search", &F::Search).Json("search"),
        Field("CustomSettings", &F::CustomSettings).Json("custom_settings,nullempty"),
        Field("NestedSort", &F::NestedSort).Json("nested_sort,omitempty"),
        Field("NestedStandardFirstOnly", &F::NestedStandardFirstOnly)
            .Json("nested_standard_first_only,omitempty"),
        Field("Inheritance", &F::Inheritance).Json("inheritance,nullempty"),
        Field("Mask", &F::Mask).Json("mask,omitempty"),
        Field("Column", &F::Column).Json("column,omitempty"),
        Field("FullName", &F::FullName).Json("full_name,omitempty"));
  }
};

struct MaskApi {
  std::string Name;
  int64_t MaskId = 0;
  int64_t TableId = 0;
  std::string TableNameHint;
  std::optional<bool> IsPreferred;
  bool HideInDetail = false;
  bool HideInEditor = false;
  bool HideInPrintDialog = false;
  std::string StandardNumbering;
  std::optional<std::string> RequireComment;
  std::optional<std::string> Comment;
  std::optional<SystemFieldApi> SystemFields;
  std::vector<FieldApi> Fields_;
  std::optional<loca::LocaValue> NameLocalized;
  std::optional<loca::LocaValue> TableNameLocalized;

  // Working member, never written: the mask built from this entry.
  std::shared_ptr<datamodel::Mask> mask;

  static constexpr auto Fields() {
    using record::Field;
    using M = MaskApi;
    return record::Describe(
        Field("Name", &M::Name).Json("name,omitempty"),
        Field("MaskId", &M::MaskId).Json("mask_id,omitempty"),
        Field("TableId", &M::TableId).Json("table_id,omitempty"),
        Field("TableNameHint", &M::TableNameHint).Json("table_name_hint,omitempty"),
        Field("IsPreferred", &M::IsPreferred).Json("is_preferred,omitempty"),
        Field("HideInDetail", &M::HideInDetail).Json("hide_in_detail"),
        Field("HideInEditor", &M::HideInEditor).Json("hide_in_editor"),
        Field("HideInPrintDialog", &M::HideInPrintDialog).Json("hide_in_print_dialog"),
        Field("StandardNumbering", &M::StandardNumbering).Json("standard_numbering"),
        Field("RequireComment", &M::RequireComment).Json("require_comment,omitempty"),
        Field("Comment", &M::Comment).Json("comment,omitempty"),
        Field("SystemFields", &M::SystemFields).Json("system_fields,omitempty"),
        Field("Fields", &M::Fields_).Json("fields"),
        Field("NameLocalized", &M::NameLocalized).Json("name_localized,omitempty"),
        Field("TableNameLocalized", &M::TableNameLocalized).Json("table_name_localized,omitempty"));
  }

  // The mask of this entry for the version: previous is the mask's previous
  // version (found by API id for a top-level mask, handed in for a
  // sub-mask), holder the field holding a sub-mask, depth 0 for a top-level
  // mask. Throws at the first failure.
  std::shared_ptr<datamodel::Mask> ApiToObject(const global::Context& ctx, Datamodel& dm,
                                               const datamodel::Mask* previous,
                                               datamodel::Field* holder, int64_t depth);
};

struct MaskSchemaApi {
  std::string Type;
  int64_t Version = 0;
  int64_t BasedOnSchemaVersion = 0;
  int64_t MaxMaskId = 0;
  std::vector<MaskApi> Masks;

  static constexpr auto Fields() {
    using record::Field;
    using S = MaskSchemaApi;
    return record::Describe(
        Field("Type", &S::Type).Json("type"), Field("Version", &S::Version).Json("version"),
        Field("BasedOnSchemaVersion", &S::BasedOnSchemaVersion).Json("based_on_schema_version"),
        Field("MaxMaskId", &S::MaxMaskId).Json("max_mask_id"),
        Field("Masks", &S::Masks).Json("masks"));
  }

  // The top-level masks of the document, in document order, with their
  // link and parent masks resolved among them.
  std::vector<std::shared_ptr<datamodel::Mask>> ApiToObject(const global::Context& ctx,
                                                            Datamodel& dm);
  // The link step over the masks read.
  void setLinkMask(std::vector<MaskApi>& masks);
};

// Validates a system field's mode: the mode, or ErrInvalidMaskMode naming
// the key ("tags.edit"), the mode and the accepted modes joined by ",".
std::string systemFieldAllowed(const std::string& key, const std::string& mode,
                               const std::vector<std::string>& allowed);

}  // namespace vyro::datamodel
