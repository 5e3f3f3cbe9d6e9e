#include "api/datamodel/store.h"

#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/cache_load.h"
#include "db/sequence/sequence.h"
#include "db/systemconfig/systemconfig.h"
#include "rowsmith/rowsmith.h"

namespace vyro::datamodel {

namespace {

using Time = std::chrono::system_clock::time_point;

// ---- rows -------------------------------------------------------------------

struct DatamodelRow {
  int64_t Id = 0;
  int64_t Version = 0;
  int64_t BasedOnVersion = 0;
  int64_t MaxMaskId = 0;
  int64_t MaxTableId = 0;
  int64_t MaxColumnId = 0;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  std::optional<Time> CommittedAt;

  static constexpr auto Fields() {
    using record::Field;
    using R = DatamodelRow;
    return record::Describe(Field("Id", &R::Id).Column("id,pk,omitempty"),
                            Field("Version", &R::Version).Column("version"),
                            Field("BasedOnVersion", &R::BasedOnVersion).Column("based_on_version"),
                            Field("MaxMaskId", &R::MaxMaskId).Column("max_mask_id"),
                            Field("MaxTableId", &R::MaxTableId).Column("max_table_id"),
                            Field("MaxColumnId", &R::MaxColumnId).Column("max_column_id"),
                            Field("CreatedAt", &R::CreatedAt).Column("created_at"),
                            Field("UpdatedAt", &R::UpdatedAt).Column("updated_at"),
                            Field("CommittedAt", &R::CommittedAt).Column("committed_at"));
  }
};

struct TableRow {
  int64_t Id = 0;
  int64_t DatamodelId = 0;
  std::optional<int64_t> ColumnId;
  int64_t ApiId = 0;
  int64_t Position = 0;
  std::string Name;
  loca::LocaValue NameLocalized;
  std::string Comment;
  bool Pool = false;
  bool Acl = false;
  bool Tags = false;
  bool Hierarchical = false;
  bool Polyhierarchical = false;
  bool MainSearch = false;
  std::string UniqueKeys;

  static constexpr auto Fields() {
    using record::Field;
    using R = TableRow;
    return record::Describe(
        Field("Id", &R::Id).Column("id,pk"),
        Field("DatamodelId", &R::DatamodelId).Column("datamodel_id"),
        Field("ColumnId", &R::ColumnId).Column("column_id"),
        Field("ApiId", &R::ApiId).Column("api_id"),
        Field("Position", &R::Position).Column("position"), Field("Name", &R::Name).Column("name"),
        Field("NameLocalized", &R::NameLocalized).Column("name_localized,json,null"),
        Field("Comment", &R::Comment).Column("comment,null"),
        Field("Pool", &R::Pool).Column("pool"), Field("Acl", &R::Acl).Column("acl"),
        Field("Tags", &R::Tags).Column("tags"),
        Field("Hierarchical", &R::Hierarchical).Column("hierarchical"),
        Field("Polyhierarchical", &R::Polyhierarchical).Column("polyhierarchical"),
        Field("MainSearch", &R::MainSearch).Column("main_search"),
        Field("UniqueKeys", &R::UniqueKeys).Column("unique_keys"));
  }
};

struct ColumnRow {
  int64_t Id = 0;
  int64_t DatamodelId = 0;
  int64_t TableId = 0;
  int64_t ApiId = 0;
  std::string Type;
  std::string Name;
  loca::LocaValue NameLocalized;
  std::string Check;
  std::string CheckRegexp;
  std::string CheckRegexpFlags;
  std::string CheckRangeLower;
  std::string CheckRangeUpper;
  std::string CheckRangeLowerOpen;
  std::string CheckRangeUpperOpen;
  bool CheckRangeNotEmpty = false;
  int64_t CheckLengthMin = 0;
  int64_t CheckLengthMax = 0;
  bool NotNull = false;
  bool Bidirectional = false;
  bool BidirectionalReverse = false;
  boost::json::object CustomSettings;
  std::optional<int64_t> OtherTableId;
  std::optional<int64_t> OtherColumnId;
  bool ReverseEdit = false;
  int64_t Position = 0;

  static constexpr auto Fields() {
    using record::Field;
    using R = ColumnRow;
    return record::Describe(
        Field("Id", &R::Id).Column("id,pk"),
        Field("DatamodelId", &R::DatamodelId).Column("datamodel_id"),
        Field("TableId", &R::TableId).Column("table_id"),
        Field("ApiId", &R::ApiId).Column("api_id"), Field("Type", &R::Type).Column("type"),
        Field("Name", &R::Name).Column("name"),
        Field("NameLocalized", &R::NameLocalized).Column("name_localized,json,null"),
        Field("Check", &R::Check).Column("check"),
        Field("CheckRegexp", &R::CheckRegexp).Column("check_regexp,null"),
        Field("CheckRegexpFlags", &R::CheckRegexpFlags).Column("check_regexp_flags,null"),
        Field("CheckRangeLower", &R::CheckRangeLower).Column("check_range_lower,null"),
        Field("CheckRangeUpper", &R::CheckRangeUpper).Column("check_range_upper,null"),
        Field("CheckRangeLowerOpen", &R::CheckRangeLowerOpen).Column("check_range_lower_open,null"),
        Field("CheckRangeUpperOpen", &R::CheckRangeUpperOpen).Column("check_range_upper_open,null"),
        Field("CheckRangeNotEmpty", &R::CheckRangeNotEmpty).Column("check_range_not_empty"),
        Field("CheckLengthMin", &R::CheckLengthMin).Column("check_length_min,null"),
        Field("CheckLengthMax", &R::CheckLengthMax).Column("check_length_max,null"),
        Field("NotNull", &R::NotNull).Column("not_null"),
        Field("Bidirectional", &R::Bidirectional).Column("bidirectional"),
        Field("BidirectionalReverse", &R::BidirectionalReverse).Column("bidirectional_reverse"),
        Field("CustomSettings", &R::CustomSettings).Column("custom_settings,json"),
        Field("OtherTableId", &R::OtherTableId).Column("other_table_id"),
        Field("OtherColumnId", &R::OtherColumnId).Column("other_column_id"),
        Field("ReverseEdit", &R::ReverseEdit).Column("reverse_edit"),
        Field("Position", &R::Position).Column("position"));
  }
};

struct MaskRow {
  int64_t Id = 0;
  int64_t Position = 0;
  int64_t DatamodelId = 0;
  int64_t TableId = 0;
  std::optional<int64_t> FieldId;
  int64_t ApiId = 0;
  std::string Name;
  loca::LocaValue NameLocalized;
  std::string Comment;
  bool Preferred = false;
  bool HideInDetail = false;
  bool HideInEditor = false;
  bool HideInPrintDialog = false;
  std::string StandardNumbering;
  std::string RequireComment;
  std::string ParentInline;
  bool ParentMaskSame = false;
  bool ParentMaskPreferred = false;
  int64_t ParentMaskId = 0;
  std::string ParentOutputMode, ParentEditMode;
  std::string ObjectIdOutputMode, ObjectIdEditMode;
  std::string AclOutputMode, AclEditMode;
  std::string TagsOutputMode, TagsEditMode;
  std::string OwnerOutputMode, OwnerEditMode;
  std::string CollectionsOutputMode, CollectionsEditMode;
  std::string PoolOutputMode, PoolEditMode;
  std::string PublishOutputMode;

  static constexpr auto Fields() {
    using record::Field;
    using R = MaskRow;
    return record::Describe(
        Field("Id", &R::Id).Column("id,pk"), Field("Position", &R::Position).Column("position"),
        Field("DatamodelId", &R::DatamodelId).Column("datamodel_id"),
        Field("TableId", &R::TableId).Column("table_id"),
        Field("FieldId", &R::FieldId).Column("field_id"),
        Field("ApiId", &R::ApiId).Column("api_id,null"), Field("Name", &R::Name).Column("name"),
        Field("NameLocalized", &R::NameLocalized).Column("name_localized,json,null"),
        Field("Comment", &R::Comment).Column("comment"),
        Field("Preferred", &R::Preferred).Column("preferred"),
        Field("HideInDetail", &R::HideInDetail).Column("hide_in_detail"),
        Field("HideInEditor", &R::HideInEditor).Column("hide_in_editor"),
        Field("HideInPrintDialog", &R::HideInPrintDialog).Column("hide_in_print_dialog"),
        Field("StandardNumbering", &R::StandardNumbering).Column("standard_numbering"),
        Field("RequireComment", &R::RequireComment).Column("require_comment"),
        Field("ParentInline", &R::ParentInline).Column("parent_inline"),
        Field("ParentMaskSame", &R::ParentMaskSame).Column("parent_mask_same"),
        Field("ParentMaskPreferred", &R::ParentMaskPreferred).Column("parent_mask_preferred"),
        Field("ParentMaskId", &R::ParentMaskId).Column("parent_mask_id"),
        Field("ParentOutputMode", &R::ParentOutputMode).Column("parent_output_mode"),
        Field("ParentEditMode", &R::ParentEditMode).Column("parent_edit_mode"),
        Field("ObjectIdOutputMode", &R::ObjectIdOutputMode).Column("object_id_output_mode"),
        Field("ObjectIdEditMode", &R::ObjectIdEditMode).Column("object_id_edit_mode"),
        Field("AclOutputMode", &R::AclOutputMode).Column("acl_output_mode"),
        Field("AclEditMode", &R::AclEditMode).Column("acl_edit_mode"),
        Field("TagsOutputMode", &R::TagsOutputMode).Column("tags_output_mode"),
        Field("TagsEditMode", &R::TagsEditMode).Column("tags_edit_mode"),
        Field("OwnerOutputMode", &R::OwnerOutputMode).Column("owner_output_mode"),
        Field("OwnerEditMode", &R::OwnerEditMode).Column("owner_edit_mode"),
        Field("CollectionsOutputMode", &R::CollectionsOutputMode).Column("collections_output_mode"),
        Field("CollectionsEditMode", &R::CollectionsEditMode).Column("collections_edit_mode"),
        Field("PoolOutputMode", &R::PoolOutputMode).Column("pool_output_mode"),
        Field("PoolEditMode", &R::PoolEditMode).Column("pool_edit_mode"),
        Field("PublishOutputMode", &R::PublishOutputMode).Column("publish_output_mode"));
  }
};

struct FieldRow {
  int64_t Id = 0;
  int64_t DatamodelId = 0;
  int64_t MaskId = 0;
  bool Splitter = false;
  std::optional<int64_t> ColumnId;
  int64_t Position = 0;
  bool Dive = false;
  std::string LinkInline;
  std::string LinkMaskString;
  std::optional<int64_t> LinkMaskId;
  std::string EditMode;
  bool EditAppendOnly = false;
  bool OutputDetail = false, OutputText = false, OutputTable = false;
  bool SearchExpert = false, SearchFulltext = false, SearchFacet = false, SearchNested = false;
  std::string StandardFormat;
  int64_t StandardOrder = 0;
  std::optional<std::string> StandardDesign;
  int64_t StandardUxoOrder = 0;
  boost::json::object CustomSettings;
  std::string NestedSort;
  bool NestedStandardFirstOnly = false;
  std::optional<FieldInheritance> Inheritance;
  boost::json::object SplitterOptions;
  int64_t SplitterIdx = 0;
  std::string SplitterType;
  loca::LocaValue SplitterNameLocalized;
  loca::LocaValue EditUserHint;
  loca::LocaValue OutputUserHint;

  static constexpr auto Fields() {
    using record::Field;
    using R = FieldRow;
    return record::Describe(
        Field("Id", &R::Id).Column("id,pk"),
        Field("DatamodelId", &R::DatamodelId).Column("datamodel_id"),
        Field("MaskId", &R::MaskId).Column("mask_id"),
        Field("Splitter", &R::Splitter).Column("splitter"),
        Field("ColumnId", &R::ColumnId).Column("column_id"),
        Field("Position", &R::Position).Column("position"), Field("Dive", &R::Dive).Column("dive"),
        Field("LinkInline", &R::LinkInline).Column("link_inline"),
        Field("LinkMaskString", &R::LinkMaskString).Column("link_mask_string"),
        Field("LinkMaskId", &R::LinkMaskId).Column("link_mask_id"),
        Field("EditMode", &R::EditMode).Column("edit_mode"),
        Field("EditAppendOnly", &R::EditAppendOnly).Column("edit_append_only"),
        Field("OutputDetail", &R::OutputDetail).Column("output_detail"),
        Field("OutputText", &R::OutputText).Column("output_text"),
        Field("OutputTable", &R::OutputTable).Column("output_table"),
        Field("SearchExpert", &R::SearchExpert).Column("search_expert"),
        Field("SearchFulltext", &R::SearchFulltext).Column("search_fulltext"),
        Field("SearchFacet", &R::SearchFacet).Column("search_facet"),
        Field("SearchNested", &R::SearchNested).Column("search_nested"),
        Field("StandardFormat", &R::StandardFormat).Column("standard_format"),
        Field("StandardOrder", &R::StandardOrder).Column("standard_order"),
        Field("StandardDesign", &R::StandardDesign).Column("standard_design"),
        Field("StandardUxoOrder", &R::StandardUxoOrder).Column("standard_uxo_order"),
        Field("CustomSettings", &R::CustomSettings).Column("custom_settings,json"),
        Field("NestedSort", &R::NestedSort).Column("nested_sort,null"),
        Field("NestedStandardFirstOnly", &R::NestedStandardFirstOnly)
            .Column("nested_standard_first_only"),
        Field("Inheritance", &R::Inheritance).Column("inheritance,json"),
        Field("SplitterOptions", &R::SplitterOptions).Column("splitter_options,json"),
        Field("SplitterIdx", &R::SplitterIdx).Column("splitter_idx"),
        Field("SplitterType", &R::SplitterType).Column("splitter_type"),
        Field("SplitterNameLocalized", &R::SplitterNameLocalized)
            .Column("splitter_name_localized,json,null"),
        Field("EditUserHint", &R::EditUserHint).Column("edit_user_hint_localized,json,null"),
        Field("OutputUserHint", &R::OutputUserHint).Column("output_user_hint_localized,json,null"));
  }
};

// ---- rows and records -------------------------------------------------------

DatamodelRow ToRow(const Datamodel& dm) {
  return DatamodelRow{dm.Id,          dm.Version,   dm.BasedOnVersion, dm.MaxMaskId,  dm.MaxTableId,
                      dm.MaxColumnId, dm.CreatedAt, dm.UpdatedAt,      dm.CommittedAt};
}

void FromRow(const DatamodelRow& r, Datamodel& dm) {
  dm.Id = r.Id;
  dm.Version = r.Version;
  dm.BasedOnVersion = r.BasedOnVersion;
  dm.MaxMaskId = r.MaxMaskId;
  dm.MaxTableId = r.MaxTableId;
  dm.MaxColumnId = r.MaxColumnId;
  dm.CreatedAt = r.CreatedAt;
  dm.UpdatedAt = r.UpdatedAt;
  dm.CommittedAt = r.CommittedAt;
}

TableRow ToRow(const Table& t) {
  TableRow r;
  r.Id = t.Id;
  r.DatamodelId = t.DatamodelId;
  r.ColumnId = t.ColumnId;
  r.ApiId = t.ApiId;
  r.Position = t.Position;
  r.Name = t.Name;
  r.NameLocalized = t.NameLocalized;
  r.Comment = t.Comment;
  r.Pool = t.Pool;
  r.Acl = t.Acl;
  r.Tags = t.Tags;
  r.Hierarchical = t.Hierarchical;
  r.Polyhierarchical = t.Polyhierarchical;
  r.MainSearch = t.MainSearch;
  r.UniqueKeys = UniqueKeysToJson(t.UniqueKeys);
  return r;
}

std::shared_ptr<Table> FromRow(TableRow& r) {
  auto t = std::make_shared<Table>();
  t->Id = r.Id;
  t->DatamodelId = r.DatamodelId;
  t->ColumnId = r.ColumnId;
  t->ApiId = r.ApiId;
  t->Position = r.Position;
  t->Name = std::move(r.Name);
  t->NameLocalized = std::move(r.NameLocalized);
  t->Comment = std::move(r.Comment);
  t->Pool = r.Pool;
  t->Acl = r.Acl;
  t->Tags = r.Tags;
  t->Hierarchical = r.Hierarchical;
  t->Polyhierarchical = r.Polyhierarchical;
  t->MainSearch = r.MainSearch;
  t->UniqueKeys = UniqueKeysFromJson(r.UniqueKeys);
  return t;
}

ColumnRow ToRow(const Column& c) {
  ColumnRow r;
  r.Id = c.Id;
  r.DatamodelId = c.DatamodelId;
  r.TableId = c.TableId;
  r.ApiId = c.ApiId;
  r.Type = c.Type;
  r.Name = c.Name;
  r.NameLocalized = c.NameLocalized;
  r.Check = c.Check;
  r.CheckRegexp = c.CheckRegexp;
  r.CheckRegexpFlags = c.CheckRegexpFlags;
  r.CheckRangeLower = c.CheckRangeLower;
  r.CheckRangeUpper = c.CheckRangeUpper;
  r.CheckRangeLowerOpen = c.CheckRangeLowerOpen;
  r.CheckRangeUpperOpen = c.CheckRangeUpperOpen;
  r.CheckRangeNotEmpty = c.CheckRangeNotEmpty;
  r.CheckLengthMin = c.CheckLengthMin;
  r.CheckLengthMax = c.CheckLengthMax;
  r.NotNull = c.NotNull;
  r.Bidirectional = c.Bidirectional;
  r.BidirectionalReverse = c.BidirectionalReverse;
  r.CustomSettings = c.CustomSettings;
  r.OtherTableId = c.OtherTableId;
  r.OtherColumnId = c.OtherColumnId;
  r.ReverseEdit = c.ReverseEdit;
  r.Position = c.Position;
  return r;
}

std::shared_ptr<Column> FromRow(ColumnRow& r) {
  auto c = std::make_shared<Column>();
  c->Id = r.Id;
  c->DatamodelId = r.DatamodelId;
  c->TableId = r.TableId;
  c->ApiId = r.ApiId;
  c->Type = std::move(r.Type);
  c->Name = std::move(r.Name);
  c->NameLocalized = std::move(r.NameLocalized);
  c->Check = std::move(r.Check);
  c->CheckRegexp = std::move(r.CheckRegexp);
  c->CheckRegexpFlags = std::move(r.CheckRegexpFlags);
  c->CheckRangeLower = std::move(r.CheckRangeLower);
  c->CheckRangeUpper = std::move(r.CheckRangeUpper);
  c->CheckRangeLowerOpen = std::move(r.CheckRangeLowerOpen);
  c->CheckRangeUpperOpen = std::move(r.CheckRangeUpperOpen);
  c->CheckRangeNotEmpty = r.CheckRangeNotEmpty;
  c->CheckLengthMin = r.CheckLengthMin;
  c->CheckLengthMax = r.CheckLengthMax;
  c->NotNull = r.NotNull;
  c->Bidirectional = r.Bidirectional;
  c->BidirectionalReverse = r.BidirectionalReverse;
  c->CustomSettings = std::move(r.CustomSettings);
  c->OtherTableId = r.OtherTableId;
  c->OtherColumnId = r.OtherColumnId;
  c->ReverseEdit = r.ReverseEdit;
  c->Position = r.Position;
  return c;
}

MaskRow ToRow(const Mask& m) {
  MaskRow r;
  r.Id = m.Id;
  r.Position = m.Position;
  r.DatamodelId = m.DatamodelId;
  r.TableId = m.TableId;
  r.FieldId = m.FieldId;
  r.ApiId = m.ApiId;
  r.Name = m.Name;
  r.NameLocalized = m.NameLocalized;
  r.Comment = m.Comment;
  r.Preferred = m.Preferred;
  r.HideInDetail = m.HideInDetail;
  r.HideInEditor = m.HideInEditor;
  r.HideInPrintDialog = m.HideInPrintDialog;
  r.StandardNumbering = m.StandardNumbering;
  r.RequireComment = m.RequireComment;
  r.ParentInline = m.ParentInline;
  r.ParentMaskSame = m.ParentMaskSame;
  r.ParentMaskPreferred = m.ParentMaskPreferred;
  r.ParentMaskId = m.ParentMaskId;
  r.ParentOutputMode = m.ParentOutputMode;
  r.ParentEditMode = m.ParentEditMode;
  r.ObjectIdOutputMode = m.ObjectIdOutputMode;
  r.ObjectIdEditMode = m.ObjectIdEditMode;
  r.AclOutputMode = m.AclOutputMode;
  r.AclEditMode = m.AclEditMode;
  r.TagsOutputMode = m.TagsOutputMode;
  r.TagsEditMode = m.TagsEditMode;
  r.OwnerOutputMode = m.OwnerOutputMode;
  r.OwnerEditMode = m.OwnerEditMode;
  r.CollectionsOutputMode = m.CollectionsOutputMode;
  r.CollectionsEditMode = m.CollectionsEditMode;
  r.PoolOutputMode = m.PoolOutputMode;
  r.PoolEditMode = m.PoolEditMode;
  r.PublishOutputMode = m.PublishOutputMode;
  return r;
}

std::shared_ptr<Mask> FromRow(MaskRow& r) {
  auto m = std::make_shared<Mask>();
  m->Id = r.Id;
  m->Position = r.Position;
  m->DatamodelId = r.DatamodelId;
  m->TableId = r.TableId;
  m->FieldId = r.FieldId;
  m->ApiId = r.ApiId;
  m->Name = std::move(r.Name);
  m->NameLocalized = std::move(r.NameLocalized);
  m->Comment = std::move(r.Comment);
  m->Preferred = r.Preferred;
  m->HideInDetail = r.HideInDetail;
  m->HideInEditor = r.HideInEditor;
  m->HideInPrintDialog = r.HideInPrintDialog;
  m->StandardNumbering = std::move(r.StandardNumbering);
  m->RequireComment = std::move(r.RequireComment);
  m->ParentInline = std::move(r.ParentInline);
  m->ParentMaskSame = r.ParentMaskSame;
  m->ParentMaskPreferred = r.ParentMaskPreferred;
  m->ParentMaskId = r.ParentMaskId;
  m->ParentOutputMode = std::move(r.ParentOutputMode);
  m->ParentEditMode = std::move(r.ParentEditMode);
  m->ObjectIdOutputMode = std::move(r.ObjectIdOutputMode);
  m->ObjectIdEditMode = std::move(r.ObjectIdEditMode);
  m->AclOutputMode = std::move(r.AclOutputMode);
  m->AclEditMode = std::move(r.AclEditMode);
  m->TagsOutputMode = std::move(r.TagsOutputMode);
  m->TagsEditMode = std::move(r.TagsEditMode);
  m->OwnerOutputMode = std::move(r.OwnerOutputMode);
  m->OwnerEditMode = std::move(r.OwnerEditMode);
  m->CollectionsOutputMode = std::move(r.CollectionsOutputMode);
  m->CollectionsEditMode = std::move(r.CollectionsEditMode);
  m->PoolOutputMode = std::move(r.PoolOutputMode);
  m->PoolEditMode = std::move(r.PoolEditMode);
  m->PublishOutputMode = std::move(r.PublishOutputMode);
  return m;
}

FieldRow ToRow(const Field& f) {
  FieldRow r;
  r.Id = f.Id;
  r.DatamodelId = f.DatamodelId;
  r.MaskId = f.MaskId;
  r.Splitter = f.Splitter;
  r.ColumnId = f.ColumnId;
  r.Position = f.Position;
  r.Dive = f.Dive;
  r.LinkInline = f.LinkInline;
  r.LinkMaskString = f.LinkMaskString;
  r.LinkMaskId = f.LinkMaskId;
  r.EditMode = f.EditMode;
  r.EditAppendOnly = f.EditAppendOnly;
  r.OutputDetail = f.OutputDetail;
  r.OutputText = f.OutputText;
  r.OutputTable = f.OutputTable;
  r.SearchExpert = f.SearchExpert;
  r.SearchFulltext = f.SearchFulltext;
  r.SearchFacet = f.SearchFacet;
  r.SearchNested = f.SearchNested;
  r.StandardFormat = f.StandardFormat;
  r.StandardOrder = f.StandardOrder;
  r.StandardDesign = f.StandardDesign;
  r.StandardUxoOrder = f.StandardUxoOrder;
  r.CustomSettings = f.CustomSettings;
  if (!f.NestedSort.empty()) r.NestedSort = NestedSortsToJson(f.NestedSort);
  r.NestedStandardFirstOnly = f.NestedStandardFirstOnly;
  r.Inheritance = f.Inheritance;
  r.SplitterOptions = f.SplitterOptions;
  r.SplitterIdx = f.SplitterIdx;
  r.SplitterType = f.SplitterType;
  r.SplitterNameLocalized = f.SplitterNameLocalized;
  r.EditUserHint = f.EditUserHint;
  r.OutputUserHint = f.OutputUserHint;
  return r;
}

std::shared_ptr<Field> FromRow(FieldRow& r) {
  auto f = std::make_shared<Field>();
  f->Id = r.Id;
  f->DatamodelId = r.DatamodelId;
  f->MaskId = r.MaskId;
  f->Splitter = r.Splitter;
  f->ColumnId = r.ColumnId;
  f->Position = r.Position;
  f->Dive = r.Dive;
  f->LinkInline = std::move(r.LinkInline);
  f->LinkMaskString = std::move(r.LinkMaskString);
  f->LinkMaskId = r.LinkMaskId;
  f->EditMode = std::move(r.EditMode);
  f->EditAppendOnly = r.EditAppendOnly;
  f->OutputDetail = r.OutputDetail;
  f->OutputText = r.OutputText;
  f->OutputTable = r.OutputTable;
  f->SearchExpert = r.SearchExpert;
  f->SearchFulltext = r.SearchFulltext;
  f->SearchFacet = r.SearchFacet;
  f->SearchNested = r.SearchNested;
  f->StandardFormat = std::move(r.StandardFormat);
  f->StandardOrder = r.StandardOrder;
  f->StandardDesign = std::move(r.StandardDesign);
  f->StandardUxoOrder = r.StandardUxoOrder;
  f->CustomSettings = std::move(r.CustomSettings);
  f->NestedSort = NestedSortsFromJson(r.NestedSort);
  f->NestedStandardFirstOnly = r.NestedStandardFirstOnly;
  f->Inheritance = r.Inheritance;
  f->SplitterOptions = std::move(r.SplitterOptions);
  f->SplitterIdx = r.SplitterIdx;
  f->SplitterType = std::move(r.SplitterType);
  f->SplitterNameLocalized = std::move(r.SplitterNameLocalized);
  f->EditUserHint = std::move(r.EditUserHint);
  f->OutputUserHint = std::move(r.OutputUserHint);
  return f;
}

// ---- loading ----------------------------------------------------------------

template <class Row>
std::vector<Row> LoadRows(database::Tx& tx, const char* table, const char* order, int64_t dmId,
                          const char* failure) {
  std::vector<Row> rows;
  base::WithContext(failure, [&] {
    tx.Query(rows, std::string("SELECT * FROM @ WHERE \"datamodel_id\" = ? ORDER BY ") + order,
             {std::string(table), dmId});
  });
  return rows;
}

void DumpTables(const Datamodel& dm) {
  std::string out = "Datamodel.Load: tables\n";
  for (const Table* t : dm.AllTables()) {
    out += base::Sprintf("  %d %q api-id: %d\n", t->Id, t->Name, t->ApiId);
  }
  std::fputs(out.c_str(), stdout);
}

// Forgets every row id, keeping API ids and the links in memory, so that the
// next save stores the version as a complete set of new rows.
void MakeHeadCopy(Datamodel& dm) {
  dm.BasedOnVersion = dm.Version;
  dm.Id = 0;
  dm.CommittedAt.reset();
  for (Table* t : dm.AllTables()) {
    t->Id = 0;
    t->ColumnId.reset();
    t->DatamodelId = 0;
    for (const auto& c : t->Columns) {
      c->Id = 0;
      c->DatamodelId = 0;
      c->TableId = 0;
      c->OtherTableId.reset();
      c->OtherColumnId.reset();
    }
    for (Mask* m : t->AllMasks()) {
      m->Id = 0;
      m->DatamodelId = 0;
      m->TableId = 0;
      m->FieldId.reset();
      for (const auto& f : m->Fields) {
        f->Id = 0;
        f->DatamodelId = 0;
        f->MaskId = 0;
        f->ColumnId.reset();
        f->LinkMaskId.reset();
      }
    }
  }
}

std::shared_ptr<Datamodel> Load(database::Tx& tx, int64_t id) {
  const global::Context& ctx = tx.Ctx();
  if (id < -1) throw base::Error(base::Sprintf("Datamodel.Load: No version has the id %d.", id));
  auto dm = std::make_shared<Datamodel>();

  // Rows of one version number: the newer row first, so that a HEAD saved
  // without raising the number is not mistaken for the committed row.
  std::optional<DatamodelRow> row;
  if (id == -1) {
    row = tx.Get<DatamodelRow>(
        "SELECT * FROM \"datamodel\" ORDER BY \"version\" DESC, \"id\" DESC LIMIT 1");
  } else if (id == 0) {
    row = tx.Get<DatamodelRow>(
        "SELECT * FROM \"datamodel\" WHERE \"committed_at\" IS NOT NULL "
        "ORDER BY \"version\" DESC, \"id\" DESC LIMIT 1");
  } else {
    row = tx.Get<DatamodelRow>("SELECT * FROM \"datamodel\" WHERE \"id\" = ?", {id});
    if (!row) throw rowsmith::ErrEmptyResult();
  }
  if (!row) return dm;
  FromRow(*row, *dm);

  auto tableRows = LoadRows<TableRow>(tx, "table", "\"position\"", dm->Id,
                                      "Datamodel.Load: Unable to load tables");
  auto columnRows = LoadRows<ColumnRow>(tx, "column", "\"table_id\", \"position\"", dm->Id,
                                        "Datamodel.Load: Unable to load columns");
  auto maskRows = LoadRows<MaskRow>(tx, "mask", "\"table_id\", \"position\"", dm->Id,
                                    "Datamodel.Load: Unable to load masks");
  auto fieldRows = LoadRows<FieldRow>(tx, "field", "\"mask_id\", \"position\"", dm->Id,
                                      "Datamodel.Load: Unable to load fields");

  std::unordered_map<int64_t, std::shared_ptr<Table>> tables;
  std::unordered_map<int64_t, std::shared_ptr<Column>> columns;
  tables.reserve(tableRows.size());
  columns.reserve(columnRows.size());
  std::vector<std::shared_ptr<Column>> columnList;
  columnList.reserve(columnRows.size());
  for (auto& r : columnRows) {
    auto c = FromRow(r);
    columns.emplace(c->Id, c);
    columnList.push_back(std::move(c));
  }
  std::vector<std::shared_ptr<Table>> tableList;
  tableList.reserve(tableRows.size());
  for (auto& r : tableRows) {
    auto t = FromRow(r);
    tables.emplace(t->Id, t);
    tableList.push_back(t);
    if (!t->ColumnId) {
      dm->Tables.push_back(t);
      continue;
    }
    auto owner = columns.find(*t->ColumnId);
    if (owner == columns.end()) continue;  // stays unattached
    owner->second->ownedTable_ = t;
    owner->second->OtherTable = t.get();
    t->columnInNested_ = owner->second.get();
  }

  for (const auto& c : columnList) {
    auto t = tables.find(c->TableId);
    if (t == tables.end()) {
      throw base::Error(base::Sprintf("Datamodel.Load: Table not found: %d", c->TableId));
    }
    c->table_ = t->second.get();
    t->second->Columns.push_back(c);
  }

  for (const auto& t : tableList) {
    for (size_t i = 0; i < t->UniqueKeys.size(); ++i) {
      TableUniqueKey& key = t->UniqueKeys[i];
      key.idx_ = static_cast<int64_t>(i);
      key.table_ = t.get();
      for (auto& kc : key.Columns) kc.Column = t->ColumnById(kc.ColumnID);
    }
  }

  for (const auto& c : columnList) {
    if (c->Type == "nested" || !c->OtherTableId) continue;
    auto target = tables.find(*c->OtherTableId);
    if (target == tables.end()) {
      throw base::Error(
          base::Sprintf("Datamodel.Load: OtherTableId not found: %d", *c->OtherTableId));
    }
    c->OtherTable = target->second.get();
    if (c->OtherColumnId) {
      c->OtherColumn = c->OtherTable->ColumnById(*c->OtherColumnId);
      if (c->OtherColumn == nullptr) {
        throw base::Error(
            base::Sprintf("Datamodel.Load: OtherColumnId not found: %d", *c->OtherColumnId));
      }
    }
  }

  dm->Enrich(ctx);

  std::unordered_map<int64_t, std::shared_ptr<Field>> fields;
  fields.reserve(fieldRows.size());
  std::vector<std::shared_ptr<Field>> fieldList;
  fieldList.reserve(fieldRows.size());
  for (auto& r : fieldRows) {
    auto f = FromRow(r);
    fields.emplace(f->Id, f);
    fieldList.push_back(std::move(f));
  }
  std::unordered_map<int64_t, Mask*> masks;
  masks.reserve(maskRows.size());
  for (auto& r : maskRows) {
    auto m = FromRow(r);
    auto t = tables.find(m->TableId);
    if (t == tables.end()) {
      DumpTables(*dm);
      throw base::Error(
          base::Sprintf("Datamodel.Load: Table ID for mask not found: %d", m->TableId));
    }
    m->Table = t->second.get();
    if (m->PoolEditMode.empty() && m->Table->HasReverse()) {
      m->PoolEditMode = "reverse_pool_changed_never";
    }
    masks.emplace(m->Id, m.get());
    if (!m->FieldId) {
      t->second->Masks.push_back(m);
      continue;
    }
    auto holder = fields.find(*m->FieldId);
    if (holder != fields.end()) {
      holder->second->SubMask = m;
      m->ParentField = holder->second.get();
    }
  }
  for (const auto& f : fieldList) {
    auto m = masks.find(f->MaskId);
    if (m == masks.end()) continue;
    Mask& mask = *m->second;
    f->Mask = &mask;
    if (f->ColumnId) {
      auto c = columns.find(*f->ColumnId);
      if (c != columns.end() && c->second->table_ == mask.Table) f->Column = c->second.get();
    }
    mask.Fields.push_back(f);
  }

  for (const auto& tp : dm->Tables) {
    Table& t = *tp;
    if (!t.AnyHierarchical()) continue;
    for (const auto& m : t.Masks) {
      if (m->ParentMaskSame) {
        m->ParentMask = m.get();
      } else if (m->ParentMaskPreferred) {
        Mask* preferred = nullptr;
        try {
          preferred = t.PreferredMask();
        } catch (const base::Error&) {
        }
        if (preferred == nullptr) {
          throw base::Error(
              base::Sprintf("Datamodel.Load: Unable to find preferred mask for table: %s", t.Name));
        }
        m->ParentMask = preferred;
      } else {
        m->ParentMask = t.MaskById(m->ParentMaskId);
        if (m->ParentMask == nullptr) {
          throw base::Error(base::Sprintf("Unable to find parent mask: %d. Table: %s Mask: %s",
                                          m->ParentMaskId, t.Name, m->String()));
        }
      }
    }
  }

  for (const auto& tp : dm->Tables) {
    for (Mask* m : tp->AllMasks()) {
      for (const auto& f : m->Fields) {
        if (f->Splitter || f->Column == nullptr) continue;
        if (f->Column->Type == "link") {
          f->LinkMask = f->CompileLinkMask();
        } else if (f->Column->Type == "nested" && !f->NestedSort.empty()) {
          const Table* nested = f->Column->OtherTable;
          NestedSorts kept;
          for (NestedSort& s : f->NestedSort) {
            if (nested == nullptr) break;
            if (!nested->Pool && s.SubField == nested->Name + "._pool.pool.name") continue;
            s.Column = nested->ColumnByApiId(s.ApiId);
            if (s.Column != nullptr) kept.push_back(s);
          }
          f->NestedSort = std::move(kept);
          if (!f->NestedSort.empty()) m->Table->HasNestedSort = true;
        }
      }
    }
  }

  if (id == -1 && dm->CommittedAt) MakeHeadCopy(*dm);
  dm->storedIds_ = dm->CollectAllIds();
  return dm;
}

// ---- saving -----------------------------------------------------------------

std::vector<int64_t> Reserve(database::Tx& tx, std::string_view sequence, int64_t n,
                             const std::string& failure) {
  if (n == 0) return {};
  try {
    return sequence::GetNewIds(tx, sequence, n, 0);
  } catch (const std::exception& e) {
    throw base::Wrap(e, failure);
  }
}

// Takes the next reserved id for a record without one and marks it for
// insert.
template <class R>
void AssignId(R& rec, const std::vector<int64_t>& ids, size_t& next) {
  if (rec.Id != 0) {
    rec.insert_ = false;
    return;
  }
  rec.Id = ids.at(next++);
  rec.insert_ = true;
}

void DeleteIds(database::Tx& tx, const char* table, const std::vector<int64_t>& ids,
               const char* failure) {
  if (ids.empty()) return;
  try {
    tx.Exec("DELETE FROM @ WHERE \"id\" IN ?", {std::string(table), ids});
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf(failure, e.what()));
  }
}

bool IsSystem(const Column& c) { return c.IsSystemColumn; }

}  // namespace

// ---- version bookkeeping ----------------------------------------------------

DatamodelIds DatamodelIds::NotIn(const DatamodelIds& other) const {
  auto minus = [](const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    std::unordered_set<int64_t> have(b.begin(), b.end());
    std::vector<int64_t> out;
    for (int64_t id : a) {
      if (!have.contains(id)) out.push_back(id);
    }
    return out;
  };
  return DatamodelIds{minus(table, other.table), minus(mask, other.mask), minus(field, other.field),
                      minus(column, other.column)};
}

DatamodelIds Datamodel::CollectAllIds() const {
  DatamodelIds ids;
  for (const Table* t : AllTables()) {
    if (t->Id == 0) continue;
    ids.table.push_back(t->Id);
    for (const auto& c : t->Columns) {
      if (c->Id > 0) ids.column.push_back(c->Id);
    }
    for (const Mask* m : t->AllMasks()) {
      if (m->Id == 0) continue;
      ids.mask.push_back(m->Id);
      for (const auto& f : m->Fields) {
        if (f->Id != 0) ids.field.push_back(f->Id);
      }
    }
  }
  return ids;
}

void Datamodel::DeleteObsoleteTables(database::Tx& tx) {
  const DatamodelIds obsolete = storedIds_.NotIn(CollectAllIds());
  // Tables first: a nested table row refers to its owning column row.
  DeleteIds(tx, "table", obsolete.table, "Datamodel.Save: Error deleting obsolete tables: %s");
  DeleteIds(tx, "column", obsolete.column, "Datamodel.Save: Error deleting obsolete columns: %s");
}

void Datamodel::DeleteObsoleteMasks(database::Tx& tx) {
  const DatamodelIds obsolete = storedIds_.NotIn(CollectAllIds());
  DeleteIds(tx, "mask", obsolete.mask, "Datamodel.Save: Error deleting obsolete masks: %s");
  DeleteIds(tx, "field", obsolete.field, "Datamodel.Save: Error deleting obsolete fieldss: %s");
}

// ---- saving -----------------------------------------------------------------

void Datamodel::saveModel(database::Tx& tx) {
  const auto now = std::chrono::system_clock::now();
  if (Id == 0) CreatedAt = now;
  UpdatedAt = now;
  DatamodelRow row = ToRow(*this);
  try {
    if (row.Id == 0) {
      tx.Insert("datamodel", row);
      Id = row.Id;
    } else {
      tx.Update("datamodel", row);
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Datamodel.saveModel: %s", e.what()));
  }
}

void Datamodel::Save(database::Tx& tx) {
  saveModel(tx);
  try {
    DeleteObsoleteTables(tx);
  } catch (const base::Error& e) {
    throw base::Error(base::Sprintf("Datamodel.Save: Error deleting obsolete: %s", e.Message()));
  }

  const std::vector<Table*> all = AllTables();
  int64_t newTables = 0, newColumns = 0;
  for (const Table* t : all) {
    if (t->Id == 0) ++newTables;
    for (const auto& c : t->Columns) {
      if (!IsSystem(*c) && c->Id == 0) ++newColumns;
    }
  }
  const auto tableIds = Reserve(tx, "table.id", newTables, "Datamodel.Save[SEQ] failed");
  const auto columnIds = Reserve(tx, "col.id", newColumns, "Datamodel.Save[SEQ] failed");

  size_t nextTable = 0, nextColumn = 0;
  for (Table* t : all) {
    t->DatamodelId = Id;
    AssignId(*t, tableIds, nextTable);
    for (const auto& c : t->Columns) {
      if (IsSystem(*c)) continue;
      c->DatamodelId = Id;
      c->TableId = t->Id;
      AssignId(*c, columnIds, nextColumn);
      if (c->IsNested() && c->OtherTable != nullptr) c->OtherTable->ColumnId = c->Id;
    }
  }

  std::vector<TableRow> tableUpdate, tableInsert;
  std::vector<ColumnRow> columnUpdate, columnInsert;
  for (Table* t : all) {
    (t->insert_ ? tableInsert : tableUpdate).push_back(ToRow(*t));
    for (auto& key : t->UniqueKeys) {
      for (auto& kc : key.Columns) {
        if (kc.Column != nullptr) kc.ColumnID = kc.Column->Id;
      }
    }
    (t->insert_ ? tableInsert : tableUpdate).back().UniqueKeys = UniqueKeysToJson(t->UniqueKeys);
    for (const auto& c : t->Columns) {
      if (IsSystem(*c)) continue;
      if (c->OtherTable != nullptr) c->OtherTableId = c->OtherTable->Id;
      if (c->OtherTable != nullptr && c->OtherColumn != nullptr) {
        c->OtherColumnId = c->OtherColumn->Id;
      }
      (c->insert_ ? columnInsert : columnUpdate).push_back(ToRow(*c));
    }
  }

  auto run = [](const char* what, auto&& fn) { base::WithContext(what, [&] { fn(); }); };
  if (!tableUpdate.empty()) {
    run("Datamodel.Save: update tables failed", [&] { tx.UpdateBulk("table", tableUpdate); });
  }
  if (!columnUpdate.empty()) {
    run("Datamodel.Save: update columns failed", [&] { tx.UpdateBulk("column", columnUpdate); });
  }
  if (!tableInsert.empty()) {
    run("Datamodel.Save: insert tables failed", [&] { tx.InsertBulk("table", tableInsert); });
  }
  if (!columnInsert.empty()) {
    run("Datamodel.Save: insert columns failed", [&] { tx.InsertBulk("column", columnInsert); });
  }

  base::WithContext("Datamodel.Save: masks failed", [&] { SaveMasks(tx); });
}

namespace {

struct MaskRows {
  std::vector<MaskRow> update, insert;
  std::vector<FieldRow> fieldUpdate, fieldInsert;
};

void AssignMaskIds(Mask& m, const std::vector<int64_t>& maskIds, size_t& nextMask,
                   const std::vector<int64_t>& fieldIds, size_t& nextField) {
  AssignId(m, maskIds, nextMask);
  for (const auto& f : m.Fields) {
    f->DatamodelId = m.DatamodelId;
    f->MaskId = m.Id;
    if (!f->Splitter && f->Column != nullptr) f->ColumnId = f->Column->Id;
    AssignId(*f, fieldIds, nextField);
    if (f->SubMask) {
      Mask& sub = *f->SubMask;
      sub.DatamodelId = m.DatamodelId;
      sub.TableId = sub.Table != nullptr ? sub.Table->Id : 0;
      sub.FieldId = f->Id;
      AssignMaskIds(sub, maskIds, nextMask, fieldIds, nextField);
    }
  }
}

void CollectMaskRows(Mask& m, MaskRows& rows) {
  if (m.Table != nullptr && m.Table->AnyHierarchical() && m.ParentMask != nullptr) {
    m.ParentMaskId = m.ParentMask->Id;
  }
  (m.insert_ ? rows.insert : rows.update).push_back(ToRow(m));
  for (const auto& f : m.Fields) {
    if (!f->Splitter && f->Column != nullptr && f->Column->Type == "link") {
      if (f->LinkMaskString == "PREFERRED") {
        f->LinkMaskId.reset();
      } else if (f->LinkMask != nullptr && f->LinkMask->Id != 0) {
        f->LinkMaskId = f->LinkMask->Id;
      } else if (f->LinkMaskId) {
        throw base::Error(base::Sprintf(
            "Datamodel.SaveMask: Error update field: %q, LinkMask has no Id or is not set: %v. "
            "LinkMaskId: %d. LinkMaskString: %q",
            f->FullApiName(), String(f->LinkMask), *f->LinkMaskId, f->LinkMaskString));
      } else {
        throw base::Error(base::Sprintf(
            "Datamodel.SaveMask: Error update field: %q, LinkMask has no Id or is not set: %v. "
            "LinkMaskId: <nil>. LinkMaskString: %q",
            f->FullApiName(), String(f->LinkMask), f->LinkMaskString));
      }
    }
    (f->insert_ ? rows.fieldInsert : rows.fieldUpdate).push_back(ToRow(*f));
    if (f->SubMask) CollectMaskRows(*f->SubMask, rows);
  }
}

}  // namespace

void Datamodel::SaveMasks(database::Tx& tx) {
  saveModel(tx);
  try {
    DeleteObsoleteMasks(tx);
  } catch (const base::Error& e) {
    throw base::Error(base::Sprintf("Datamodel.Save: Error deleting obsolete: %s", e.Message()));
  }

  int64_t newMasks = 0, newFields = 0;
  for (const auto& t : Tables) {
    for (const Mask* m : t->AllMasks()) {
      if (m->Id == 0) ++newMasks;
      for (const auto& f : m->Fields) {
        if (f->Id == 0) ++newFields;
      }
    }
  }
  const auto maskIds = Reserve(tx, "mask.id", newMasks, "Datamodel.SaveMasks[SEQ mask.id] failed");
  const auto fieldIds =
      Reserve(tx, "field.id", newFields, "Datamodel.SaveMasks[SEQ field.id] failed");

  size_t nextMask = 0, nextField = 0;
  for (const auto& t : Tables) {
    for (size_t i = 0; i < t->Masks.size(); ++i) {
      Mask& m = *t->Masks[i];
      m.Position = static_cast<int64_t>(i);
      m.TableId = t->Id;
      m.DatamodelId = Id;
      AssignMaskIds(m, maskIds, nextMask, fieldIds, nextField);
    }
  }

  MaskRows rows;
  for (const auto& t : Tables) {
    for (const auto& m : t->Masks) {
      try {
        CollectMaskRows(*m, rows);
      } catch (const base::Error& e) {
        throw base::Wrap(e, "Datamodel.SaveMasks: Unable to save mask");
      }
    }
  }

  auto run = [](const char* what, auto&& fn) { base::WithContext(what, [&] { fn(); }); };
  if (!rows.update.empty()) {
    run("Datamodel.Save: update masks failed", [&] { tx.UpdateBulk("mask", rows.update); });
  }
  if (!rows.fieldUpdate.empty()) {
    run("Datamodel.Save: update fields failed", [&] { tx.UpdateBulk("field", rows.fieldUpdate); });
  }
  if (!rows.insert.empty()) {
    run("Datamodel.Save: insert masks failed", [&] { tx.InsertBulk("mask", rows.insert); });
  }
  if (!rows.fieldInsert.empty()) {
    run("Datamodel.Save: insert fields failed", [&] { tx.InsertBulk("field", rows.fieldInsert); });
  }

  storedIds_ = CollectAllIds();
  // Every server process reloads HEAD and CURRENT once this is committed.
  tx.AfterCommit([] { systemconfig::IncCacheID(); });
}

// ---- loads ------------------------------------------------------------------

std::shared_ptr<Datamodel> LoadById(database::Tx& tx, int64_t id) { return Load(tx, id); }

std::shared_ptr<Datamodel> LoadDatamodelHead(database::Tx& tx) {
  try {
    return LoadById(tx, -1);
  } catch (const base::Error& e) {
    throw base::Error(base::Sprintf("LoadDatamodelHead: Error: %s", e.Message()));
  }
}

std::shared_ptr<Datamodel> LoadDatamodelCurrent(database::Tx& tx) {
  try {
    return LoadById(tx, 0);
  } catch (const base::Error& e) {
    throw base::Error(base::Sprintf("LoadDatamodelCurrent: Error: %s", e.Message()));
  }
}

std::shared_ptr<Datamodel> LoadByVersion(database::Tx& tx, std::string_view version) {
  const global::Context& ctx = tx.Ctx();
  // A context without the cached versions is a programming fault.
  auto cached = [&](const global::Key<Datamodel>& key) {
    auto dm = ctx.FindShared(key);
    if (!dm) ctx.Get(key);  // throws base::Panic naming the key
    return dm;
  };
  if (version == "HEAD") return cached(kHeadKey);
  if (version == "CURRENT") return cached(kCurrentKey);
  const int64_t id = base::GetInt(version, 0);
  if (id <= 0) throw ErrDatamodelVersionNotFound().Version(std::string(version));
  try {
    return LoadById(tx, id);
  } catch (const std::exception& e) {
    if (rowsmith::IsEmptyResult(e)) {
      throw ErrDatamodelVersionNotFound().Version(std::string(version));
    }
    throw;
  }
}

namespace {

const global::CacheLoadRegistrar kLoadCurrent{{
    .step = 6,
    .name = "LoadDatamodelCurrent",
    .failureMessage = "Loading DatamodelCURRENT failed",
    .load =
        [](const global::Context& work) {
          database::Tx tx = database::TX(work);
          return ContextCurrent(work, LoadDatamodelCurrent(tx));
        },
}};

const global::CacheLoadRegistrar kLoadHead{{
    .step = 7,
    .name = "LoadDatamodelHead",
    .failureMessage = "Loading DatamodelHEAD failed",
    .load =
        [](const global::Context& work) {
          database::Tx tx = database::TX(work);
          return ContextHead(work, LoadDatamodelHead(tx));
        },
}};

}  // namespace

}  // namespace vyro::datamodel
