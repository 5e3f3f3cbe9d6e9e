// datamodel: one version of the configurable schema in memory (tables with
// columns and nested tables, masks with fields) and the lookups and walks
// by which every other subsystem finds tables, columns, masks and fields.
//
// Ownership: a Datamodel owns its top-level Tables; a Table owns its Columns
// and Masks; a "nested" column owns its nested table (ownedTable_, which
// OtherTable points at); a Field owns its SubMask. Every other reference
// (OtherTable of a link, OtherColumn, LinkMask, ParentMask, ParentField,
// Mask, Column, table_, columnInNested_) is a plain pointer into the same
// version; nothing refers into another version. "None" is a null pointer.
//
// Threads: a version is built and enriched (Enrich) by one thread, then
// shared read-only by many requests. The only state that changes on a
// shared version are the caches filled on first use (the generated
// all-fields masks, the reverse-hierarchical flag, the standard-column ids,
// each mask's two lookup tables, the opaque slots); each is built once under
// its own lock and then read without one, so every const member may be
// called from any thread. Building a cache never takes the lock of a cache
// it is built for, so lookups cannot deadlock.
//
// Failures: lookups give none for what is missing; the name lookups that
// list what exists throw base::Error; programming faults throw base::Panic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "api/datamodel/errors.h"
#include "api/datamodel/lazy.h"
#include "api/datamodel/types/types.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "loca/loca_value.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::datamodel {

class Column;
class Table;
class Mask;
class Field;
class Datamodel;
struct ColumnApi;
struct TableApi;
struct SchemaApi;
struct MaskApi;
struct FieldApi;
struct MaskSchemaApi;
struct MaskOutputContext;
struct datamodelDiff;
struct MappingFields;
struct CommitOpts;

// ---- unique keys ------------------------------------------------------------

struct TableUniqueKeyColumn {
  int64_t ColumnID = 0;                 // the column's database id
  datamodel::Column* Column = nullptr;  // memory only: the resolved column

  static constexpr auto Fields() {
    return record::Describe(record::Field("ColumnID", &TableUniqueKeyColumn::ColumnID));
  }
};

// The JSON form of one key column; members left out when false, 0, empty.
struct UniqueKeyApiColumn {
  bool AutoColumnParent = false;  // "auto_column_parent"
  bool AutoColumnUplink = false;  // "auto_column_uplink"
  int64_t ColumnId = 0;           // "column_id": the column's API id
  std::string ColumnNameHint;     // "column_name_hint": the column's name

  static constexpr auto Fields() {
    using record::Field;
    using C = UniqueKeyApiColumn;
    return record::Describe(
        Field("AutoColumnParent", &C::AutoColumnParent).Json("auto_column_parent,omitempty"),
        Field("AutoColumnUplink", &C::AutoColumnUplink).Json("auto_column_uplink,omitempty"),
        Field("ColumnId", &C::ColumnId).Json("column_id,omitempty"),
        Field("ColumnNameHint", &C::ColumnNameHint).Json("column_name_hint,omitempty"));
  }
};

// The JSON form of one unique key.
struct UniqueKeyApi {
  std::string Group;                        // "group", left out when empty
  std::vector<UniqueKeyApiColumn> Columns;  // "columns"

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Group", &UniqueKeyApi::Group).Json("group,omitempty"),
                            Field("Columns", &UniqueKeyApi::Columns).Json("columns"));
  }
};

// One unique key of a table.
struct TableUniqueKey {
  bool PerLevel = false;  // unique per parent rather than per object type
  // "a", "b", "c", "single"; "_bidi:<column API id>" for generated keys.
  std::string Name;
  std::vector<TableUniqueKeyColumn> Columns;
  datamodel::Table* table_ = nullptr;  // memory only: the owning table
  int64_t idx_ = 0;                    // memory only: place in the (compiled) list

  // The stored form; the memory-only members are not part of it.
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("PerLevel", &TableUniqueKey::PerLevel),
                            Field("Name", &TableUniqueKey::Name),
                            Field("Columns", &TableUniqueKey::Columns));
  }

  // Same PerLevel and, place by place, columns both absent or of the same
  // API id; Name does not count.
  bool Equals(const TableUniqueKey& other) const;
  // "<table API id>:<idx>" and, with a value, ":<value>".
  std::string Key(std::optional<std::string_view> value = std::nullopt) const;
  datamodel::UniqueKeyApi ObjectToApi() const;
};

struct TableUniqueKeys : std::vector<TableUniqueKey> {
  using std::vector<TableUniqueKey>::vector;
  bool Equals(const TableUniqueKeys& other) const;
};

// The stored form (column unique_keys): a JSON array of objects with
// "PerLevel", "Name" and "Columns" ([{"ColumnID": n}]).
std::string UniqueKeysToJson(const TableUniqueKeys& keys);
// Reads the stored form; table_, idx_ and the columns are left for the
// loader. An empty text gives no keys; other text that is not the stored
// form throws base::Error.
TableUniqueKeys UniqueKeysFromJson(std::string_view text);

// ---- nested sort keys -------------------------------------------------------

// One sort key of a nested field.
struct NestedSort {
  int64_t ApiId = 0;  // API id of the sorted column of the nested table
  // "_standard.1.text" or "<table>._pool.pool.name" for a link column,
  // "from" or "to" for a daterange column, empty for the value itself.
  std::string SubField;
  std::string Order;                    // "asc" or "desc"
  datamodel::Column* Column = nullptr;  // memory only

  // The stored form.
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("ApiId", &NestedSort::ApiId),
                            Field("SubField", &NestedSort::SubField),
                            Field("Order", &NestedSort::Order));
  }
};

// One sort key in the mask JSON.
struct NestedSortApi {
  std::string Field;  // "field": the column's API name with the sub-field
  std::string Order;  // "order"

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Field", &NestedSortApi::Field).Json("field"),
                            Field("Order", &NestedSortApi::Order).Json("order"));
  }

  // The key for the sub-mask of the nested field, or none when the key is
  // skipped (an unknown field while the context asks to skip API errors).
  // Throws ErrUnknownFieldInNestedSort, ErrUnsupportedTypeInNestedSort,
  // ErrUnknownOrderInNestedSort.
  std::optional<NestedSort> ApiToObject(const global::Context& ctx, const Mask& subMask) const;
};

struct NestedSorts : std::vector<NestedSort> {
  using std::vector<NestedSort>::vector;
  std::vector<NestedSortApi> ObjectToApi() const;
  // Whether a key sorts by the field's column (by API id).
  bool ContainsField(const Field& field) const;
};

struct NestedSortApis : std::vector<NestedSortApi> {
  using std::vector<NestedSortApi>::vector;
  // Each key in order, skipped keys left out; the first error is thrown.
  NestedSorts ApiToObject(const global::Context& ctx, const Mask& subMask) const;
};

// NestedSortApi of a key: the column's API name, then "." and the sub-field
// for a link column or ":" and the sub-field for a daterange column. A
// sub-field on another type is a Panic "Unsupported field type for subfield".
NestedSortApi ObjectToApi(const NestedSort& sort);

// The stored form (column nested_sort): a JSON array of objects with exactly
// "ApiId", "SubField" and "Order". Reading leaves Column for the loader; an
// empty text gives no keys; other text that is not the stored form throws
// base::Error.
std::string NestedSortsToJson(const NestedSorts& sorts);
NestedSorts NestedSortsFromJson(std::string_view text);

// ---- plugins' custom data types ---------------------------------------------

// The sub-values that a custom data type declares, each with its column
// type.
using CustomMappings = std::map<std::string, types::ColumnType, std::less<>>;

// What the data model asks of the loaded plugins: the mappings of a custom
// column type ("custom:base.<plugin>.<type>"), or base::Error naming why
// there are none. The plugin list puts itself into the request context
// under kCustomTypesKey; a context without it has no plugins.
class CustomTypeSource {
 public:
  virtual ~CustomTypeSource() = default;
  virtual datamodel::CustomMappings CustomMapping(std::string_view columnType) const = 0;
};
inline const global::Key<CustomTypeSource> kCustomTypesKey{"CustomTypes"};

// ---- columns ----------------------------------------------------------------

class Column {
 public:
  int64_t Id = 0;  // 0 for system columns
  bool insert_ = false;
  int64_t DatamodelId = 0;
  int64_t TableId = 0;
  int64_t Position = 0;
  // Above 0 for stored columns; 0 for system columns, -16 for _changelog.
  int64_t ApiId = 0;
  std::string Name;  // empty for system columns
  types::ColumnType Type;
  bool NotNull = false;
  bool ReverseEdit = false;
  std::string Check;  // "", "not_empty", "email", "regexp", "range"
  std::string CheckRegexp;
  std::string CheckRegexpFlags;
  // Range bounds in their stored form (see readRangeValue); empty = unset.
  std::string CheckRangeLower;
  std::string CheckRangeUpper;
  std::string CheckRangeLowerOpen;
  std::string CheckRangeUpperOpen;
  bool CheckRangeNotEmpty = false;
  int64_t CheckLengthMin = 0;
  int64_t CheckLengthMax = 0;
  std::optional<int64_t> OtherTableId;
  std::optional<int64_t> OtherColumnId;
  bool Bidirectional = false;
  bool BidirectionalReverse = false;
  boost::json::object CustomSettings;  // text to any JSON value
  // Link target, owned nested table, or the table holding the mirrored link.
  datamodel::Table* OtherTable = nullptr;
  datamodel::Column* OtherColumn = nullptr;  // the link a "reverse" column mirrors
  std::string ApiName;                       // set by Enrich
  bool IsTopLevel = false;                   // value at the top level of an object's JSON
  bool IsSystemColumn = false;
  types::SystemColumnType SystemColumnType{};
  loca::LocaValue NameLocalized;
  datamodel::CustomMappings CustomMappings;
  datamodel::Table* table_ = nullptr;  // the owning table
  // A "nested" column owns its nested table; OtherTable points at it.
  std::shared_ptr<datamodel::Table> ownedTable_;

  // book.title, book._nested:book__authors.name, book._id, _tags.
  std::string FullApiName() const;
  // title, _nested:book__authors.name, _tags.
  std::string FullApiNameWithoutTable() const;
  // The name in short field names; a system column is a Panic.
  std::string shortApiName() const;
  // The CSV column name; a system column is a Panic.
  std::string CSVName() const;
  // The XML element name; a system column is a Panic.
  std::string XMLNodeName() const;
  std::string NameInternal() const;
  // NameLocalized, or {"und": ApiName} when it holds no language.
  loca::LocaValue CompileNameLocalized() const;
  int64_t Depth() const;

  // Whether the columns are the same across versions: by API id when other
  // has one above 0, else by the API ids of the tables (and columns) they
  // refer to for nested, reverse and reverse-hierarchical columns. Any other
  // column without API id is a Panic.
  bool EqualsByApiId(const Column& other) const;
  // The field of this column in a generated mask over table (its Mask left
  // for the caller to set); parentField is the holding field inside a
  // sub-mask, else none.
  std::shared_ptr<Field> allFieldsMaskField(const datamodel::Table& table, Field* parentField,
                                            bool withSystemColumns) const;
  bool IsNested() const { return Type == "nested"; }
  // The column's entry of the schema JSON (schema_api.h); never fails.
  datamodel::ColumnApi ObjectToApi() const;
  // The key of the column's localized name (loca.cpp).
  std::string LocaApiName() const;
  datamodel::Table* Table() const { return table_; }
  int64_t GetId() const { return Id; }
  // The text for logs.
  std::string String() const;

 private:
  void AppendFullApiName(std::string& out) const;
  friend class Field;
};

// The log text of a column that may be absent ("<column==nil>").
std::string String(const Column* column);

// The API name a column gets from its type and targets: "_nested:<table>",
// "_reverse_nested:<table>:<column>", "_reverse_nested:<table>:_id_parent",
// else its own name.
std::string CompileApiName(const Column& c);

struct Columns : std::vector<std::shared_ptr<Column>> {
  using std::vector<std::shared_ptr<Column>>::vector;
  Column* ByName(std::string_view name) const;
  // All names, sorted ascending.
  std::vector<std::string> Names() const;
  std::vector<Column*> OfType(std::string_view type) const;
  // The system column of that API name; a missing one is a Panic.
  Column* BySystemApiName(std::string_view apiName) const;
};

// ---- masks and fields -------------------------------------------------------

struct MaskList : std::vector<std::shared_ptr<Mask>> {
  using std::vector<std::shared_ptr<Mask>>::vector;
  Mask* ByApiId(int64_t apiId) const;
  // The index of the mask of that API id, or -1.
  int64_t IdxApiId(int64_t apiId) const;
};

struct FieldInheritance {
  bool Inherit = false;       // "inherit"
  bool ShowInDetail = false;  // "show_in_detail"

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Inherit", &FieldInheritance::Inherit).Json("inherit"),
        Field("ShowInDetail", &FieldInheritance::ShowInDetail).Json("show_in_detail"));
  }
};

// What a field walk's visitor answers: go on; do not enter this field's
// sub-mask and link mask; or end the walk here. Code below a visitor may
// also throw ErrSkipNested() (also wrapped) for the second answer; any other
// exception ends the walk and passes through it.
enum class Walk { kContinue, kSkipNested, kStop };
// A visitor of a walk: the field and its depth (0 for the fields of the mask
// the walk starts at).
using FieldVisitor = std::function<Walk(const Field& field, int64_t depth)>;
using FieldMatcher = std::function<bool(const Field& field)>;

class Field {
 public:
  int64_t Id = 0;
  bool insert_ = false;
  int64_t DatamodelId = 0;
  int64_t MaskId = 0;
  std::optional<int64_t> ColumnId;  // none for a splitter
  int64_t Position = 0;
  bool Dive = false;
  std::string LinkInline;
  std::optional<int64_t> LinkMaskId;
  std::string LinkMaskString;  // "PREFERRED" or empty
  std::string EditMode;        // "off", "show", "edit"
  bool EditAppendOnly = false;
  bool OutputDetail = false;
  bool OutputText = false;
  bool OutputTable = false;
  bool SearchExpert = false;
  bool SearchFulltext = false;
  bool SearchFacet = false;
  bool SearchNested = false;
  std::string StandardFormat;
  int64_t StandardOrder = 0;
  std::optional<std::string> StandardDesign;
  int64_t StandardUxoOrder = 0;
  boost::json::object CustomSettings;
  NestedSorts NestedSort;
  bool NestedStandardFirstOnly = false;
  std::optional<FieldInheritance> Inheritance;
  bool Splitter = false;
  int64_t SplitterIdx = 0;
  boost::json::object SplitterOptions;
  std::string SplitterType;
  loca::LocaValue SplitterNameLocalized;
  loca::LocaValue EditUserHint;
  loca::LocaValue OutputUserHint;
  std::shared_ptr<datamodel::Mask> SubMask;
  datamodel::Mask* LinkMask = nullptr;
  // Only on the copies met inside a link mask during a walk: the link field
  // through which they were reached.
  const Field* LinkMaskParentField = nullptr;
  datamodel::Column* Column = nullptr;  // none for a splitter
  datamodel::Mask* Mask = nullptr;      // the holding mask

  bool IsApiVisible() const;
  bool IsEditable() const;
  bool IsOutputVisible() const;
  bool AllowedInSuggest() const;
  bool NeededForIndex() const { return SearchExpert || SearchFulltext; }
  bool NeededForStandard() const;
  bool NeededForAnyStandard() const;
  bool HasInheritance() const { return Inheritance && Inheritance->Inherit; }
  bool IsSystemColumn() const;
  bool IsNested() const;
  bool IsReverseNested() const;
  bool IsReverseHierarchical() const;
  bool IsLookupSupported() const;

  // obj.title, obj._nested:obj__rows.x, obj.ref.other.name, _uuid; empty
  // for a splitter.
  std::string FullApiName() const;
  // The same with short column names; a system-column field is a Panic.
  std::string FullApiNameShort() const;
  std::string FullApiNameWithoutTableName() const;
  // The fields from the top-level field down to this one.
  std::vector<const Field*> Path() const;
  int64_t Depth() const;
  // The column API ids from the top-level field down, along holding fields.
  std::vector<int64_t> PathColumnApiIDS() const;
  // The first field of Path, from this one upward, that matches, or none.
  const Field* Closest(const FieldMatcher& matcher) const;
  // The link mask of a link field (none when the target's preferred mask is
  // asked and the target has no mask). Throws base::Error when it cannot be
  // resolved.
  datamodel::Mask* CompileLinkMask() const;
  // A copy reached through the link field parent.
  Field CopyWithParent(const Field* parent) const;
  // The readable name for messages ("book.[standard] title"); a
  // system-column field is a Panic.
  std::string debugFullName() const;
  std::string String() const;
  int64_t GetId() const { return Id; }
  // The field's entry of the mask JSON (mask_api.h).
  datamodel::FieldApi ObjectToApi(const MaskOutputContext& out) const;
  // The keys of the field's localized texts (loca.cpp): the label of a
  // splitter; else the editor hint, then the output hint.
  std::vector<std::string> LocaApiNames() const;

 private:
  void AppendFullApiName(std::string& out, bool shortNames) const;
  bool neededForStandard(bool lookAtHoldingField) const;
};

// The log text of a field that may be absent ("<field==nil>").
std::string String(const Field* field);

class Mask {
 public:
  int64_t Id = 0;
  bool insert_ = false;
  int64_t DatamodelId = 0;
  int64_t TableId = 0;
  std::optional<int64_t> FieldId;
  int64_t Position = 0;
  bool Preferred = false;
  std::string Comment;
  std::string Name;  // empty for sub-masks
  int64_t ApiId = 0;
  bool HideInDetail = false;
  bool HideInEditor = false;
  bool HideInPrintDialog = false;
  std::string StandardNumbering;
  std::string RequireComment;
  std::string ParentInline;
  bool ParentMaskSame = false;
  bool ParentMaskPreferred = false;
  int64_t ParentMaskId = 0;
  std::string ParentOutputMode;
  std::string ParentEditMode;
  datamodel::Mask* ParentMask = nullptr;
  std::string ObjectIdOutputMode;
  std::string ObjectIdEditMode;
  std::string AclOutputMode;
  std::string AclEditMode;
  std::string TagsOutputMode;
  std::string TagsEditMode;
  std::string OwnerOutputMode;
  std::string OwnerEditMode;
  std::string CollectionsOutputMode;
  std::string CollectionsEditMode;
  std::string PoolOutputMode;
  std::string PoolEditMode;
  std::string PublishOutputMode;
  std::vector<std::shared_ptr<Field>> Fields;
  datamodel::Table* Table = nullptr;
  Field* ParentField = nullptr;  // the field holding a sub-mask
  loca::LocaValue NameLocalized;
  bool IsAllFieldsMask = false;
  OpaqueCache CrawlCache;  // filled by the object crawl: the fields it walks

  bool AclApiRead() const;
  bool TagsApiRead() const;
  bool OwnerApiRead() const;
  bool CollectionsApiRead() const;
  bool PublishApiRead() const { return PublishOutputMode == "show"; }
  bool HasInheritedFields() const;
  loca::LocaValue CompileNameLocalized() const;
  // Every sub-mask below this mask, depth first in field order.
  std::vector<Mask*> AllMasks() const;

  // The walk of this mask's fields, into sub-masks, and with link masks one
  // level deep (handing the visitor copies whose LinkMaskParentField is the
  // link field). Exceptions of the visitor stop the walk and pass through.
  void CrawlFields(const FieldVisitor& visit) const;
  void CrawlFieldsWithLinked(const FieldVisitor& visit) const;

  // A copy of this mask aligned with newTable, the changed table of the same
  // API id: fields whose column is gone are dropped (logged at debug level),
  // sub-masks are aligned in turn, and columns the mask had no field for
  // are added as switched-off generated fields. parentField is the new
  // holding field of a sub-mask, else none. Link and parent masks still
  // point into the old version; the caller re-points them.
  std::shared_ptr<Mask> syncedMask(const global::Context& ctx, datamodel::Table& newTable,
                                   Field* parentField) const;

  // The field of that full API name, or none. The first lookup of each
  // variant fills its table by one walk; later ones are one probe.
  const Field* FieldByFullApiName(std::string_view name, bool withLinked) const;
  const Field* FieldByColumn(const datamodel::Column& column) const;
  const Field* FieldByColumnId(int64_t columnId) const;
  const Field* FieldByColumnApiIdDeep(int64_t apiId) const;
  bool IsNested() const;
  bool IsReverseNested() const;
  const Field* SplitterByIdx(int64_t idx) const;
  const Mask* TopMask() const;
  std::string ApiPathName() const;
  std::string DebugName() const;
  std::string String() const;
  // Logs the fields at debug level.
  void Dump() const;
  int64_t GetId() const { return Id; }
  // The key of the mask's localized name (loca.cpp).
  std::string LocaApiName() const;
  // Every value of the mask that metadata mappings can address
  // (mapping_fields.h), built anew on each call.
  datamodel::MappingFields CompileMappingFields() const;
  // The mask JSON (mask_api.h) of a top-level mask, and of a mask or
  // sub-mask; a null mask is a Panic.
  datamodel::MaskApi ObjectToApi(const MaskOutputContext& out) const;
  datamodel::MaskApi objectToApiInternal(const MaskOutputContext& out, bool subMask) const;

 private:
  // True when the visitor ended the walk.
  bool crawlFields(const FieldVisitor& visit, bool withLinked, int64_t depth) const;

  struct FieldIndex;
  struct FieldIndexPtr {
    std::shared_ptr<const FieldIndex> p;
  };
  const FieldIndex& BuildIndex(bool withLinked) const;

  // The two lookup tables (without and with link masks), each filled once.
  LazyValue<FieldIndexPtr> fieldByFullApiNameCache_;
  LazyValue<FieldIndexPtr> fieldByFullApiNameWithLinkedCache_;
};

// The log text of a mask that may be absent ("[mask==nil]").
std::string String(const Mask* mask);
std::string DebugName(const Mask* mask);

// ---- tables -----------------------------------------------------------------

// The row that object-type synchronisation inserts for a new object type.
struct ObjecttypeMinimal {
  int64_t Id = 0;  // the table's API id
  int64_t Version = 1;
  std::optional<std::chrono::system_clock::time_point> CreatedAt;
};

using ColumnVisitor = std::function<void(Column& column, int64_t depth)>;

class Table {
 public:
  int64_t Id = 0;
  bool insert_ = false;
  std::optional<int64_t> ColumnId;  // nested tables: the owning column's id
  int64_t Position = 0;
  int64_t ApiId = 0;
  std::string Name;
  bool Pool = false;
  bool Acl = false;
  bool Tags = false;
  bool Hierarchical = false;
  bool Polyhierarchical = false;
  bool MainSearch = false;
  std::string Comment;
  TableUniqueKeys UniqueKeys;
  loca::LocaValue NameLocalized;
  int64_t DatamodelId = 0;
  datamodel::Columns Columns;
  MaskList Masks;  // empty for nested tables
  bool HasNestedSort = false;
  datamodel::Column* columnInNested_ = nullptr;  // none for top-level tables
  OpaqueCache CacheSearchFields;                 // filled by the search compiler

  // The last "__" segment of Name.
  std::string NestedName() const;
  loca::LocaValue CompileNameLocalized() const;
  int64_t Depth() const;
  // The tables from the top-level table down to this one.
  std::vector<const datamodel::Table*> Path() const;
  std::vector<std::string> MaskNames() const;
  datamodel::Column* ColumnInNested() const { return columnInNested_; }

  // The nested tables below, depth first in column order.
  std::vector<datamodel::Table*> AllTables() const;
  // Each mask followed by its sub-masks.
  std::vector<datamodel::Mask*> AllMasks() const;
  datamodel::Mask* MaskByApiId(int64_t apiId) const;
  datamodel::Mask* MaskById(int64_t id) const;
  // Throws base::Error "Table.MaskByName: Table: <table>, Mask not found: <mask>.".
  datamodel::Mask* MaskByName(std::string_view name) const;
  // API id 0 throws base::Error "Table.ColumnByApiID: Unable to search by apiId == 0.".
  datamodel::Column* ColumnByApiId(int64_t apiId) const;
  datamodel::Column* ColumnById(int64_t id) const;
  datamodel::Column* ColumnByName(std::string_view name) const;
  datamodel::Column* ColumnByOtherTable(
      int64_t tableApiId, int64_t columnApiId,
      const std::function<bool(const datamodel::Column&)>& matcher = nullptr) const;
  // A field without column is a Panic.
  datamodel::Column* ColumnByField(const Field& field) const;
  // Searches the generated all-fields mask with system columns.
  const Field* FieldByFullApiName(std::string_view name, bool withLinked) const;
  const Field* FieldByFunc(const FieldMatcher& matcher) const;
  // Each column with its depth (0 here), nested tables right after their
  // column; the visitor's exceptions stop the walk.
  void CrawlColumns(const ColumnVisitor& visit) const;

  // The generated masks (built on first use and kept).
  const datamodel::Mask& AllFieldsMask() const;
  const datamodel::Mask& AllFieldsMaskWithSystemColumns() const;
  // An uncached generated mask, or the sub-mask held by parentField. The
  // builder never descends into a table that is already on its way down
  // (other than the one step of a reverse-hierarchical column into its own
  // table): such a field gets a sub-mask without fields.
  std::shared_ptr<datamodel::Mask> allFieldsMaskInternal(Field* parentField,
                                                         bool withSystemColumns) const;
  // None for a table without masks; else the first preferred mask; else
  // throws base::Error naming the table and its masks.
  datamodel::Mask* PreferredMask() const;
  bool IsReverseHierarchical() const;
  bool HasReverse() const;
  bool AnyHierarchical() const { return Hierarchical || Polyhierarchical; }
  datamodel::ObjecttypeMinimal ObjecttypeMinimal() const;
  int64_t GetId() const { return Id; }
  // The key of the table's localized name (loca.cpp).
  std::string LocaApiName() const;
  // The table's entry of the schema JSON followed by those of its nested
  // tables, depth first in column order.
  std::vector<datamodel::TableApi> ObjectToApi() const;

  // The system columns, each for this table.
  std::shared_ptr<datamodel::Column> NewSystemColumnGlobalObjectID();
  std::shared_ptr<datamodel::Column> NewSystemColumnUUID();
  std::shared_ptr<datamodel::Column> NewSystemColumnMask();
  std::shared_ptr<datamodel::Column> NewSystemColumnObjecttype();
  std::shared_ptr<datamodel::Column> NewSystemColumnSystemObjectID();
  std::shared_ptr<datamodel::Column> NewSystemColumnObjectID();
  std::shared_ptr<datamodel::Column> NewSystemColumnObjectVersion();
  std::shared_ptr<datamodel::Column> NewSystemColumnOwner();
  std::shared_ptr<datamodel::Column> NewSystemColumnStandard();
  std::shared_ptr<datamodel::Column> NewSystemColumnSearchIncludes();
  std::shared_ptr<datamodel::Column> NewSystemColumnChangelog();
  std::shared_ptr<datamodel::Column> NewSystemColumnCollections();
  std::shared_ptr<datamodel::Column> NewSystemColumnFulltext();
  std::shared_ptr<datamodel::Column> NewSystemColumnObjectIDparent();
  std::shared_ptr<datamodel::Column> NewSystemColumnObjectParentChildIdx();
  std::shared_ptr<datamodel::Column> NewSystemColumnObjectParents();
  std::shared_ptr<datamodel::Column> NewSystemColumnTags();
  std::shared_ptr<datamodel::Column> NewSystemColumnSystemTags();
  std::shared_ptr<datamodel::Column> NewSystemColumnPool();

  // The declared keys in their JSON form.
  std::vector<datamodel::UniqueKeyApi> UniqueKeyApi() const;
  // The declared keys followed by one "_bidi:<API id>" key per bidirectional
  // column of this table.
  TableUniqueKeys CompileUniqueKeys() const;
  // Whether this table or a table nested below it has compiled keys.
  bool HasUniqueKeys() const;
  // The targets of the link columns of this table and its nested tables.
  std::vector<datamodel::Table*> ForwardLinkedTables() const;

  std::string String() const;

 private:
  std::shared_ptr<datamodel::Column> NewSystemColumn(std::string apiName,
                                                     types::SystemColumnType type, bool topLevel);
  struct MaskPtr {
    std::shared_ptr<const datamodel::Mask> p;
  };
  LazyValue<MaskPtr> allFieldsMask_;
  LazyValue<MaskPtr> allFieldsMaskWithSystemColumns_;
  LazyValue<bool> cacheIsReverseHierarchical_;
};

// The log text of a table that may be absent ("[table==nil]").
std::string String(const Table* table);

struct Tables : std::vector<std::shared_ptr<Table>> {
  using std::vector<std::shared_ptr<Table>>::vector;
  Table* ByName(std::string_view name) const;
  std::vector<std::string> Names() const;
};

// The tables in an order in which each comes after the targets of its link
// columns (first), and those that cannot be ordered so (second, in input
// order): tables in or behind a cycle, self links, links out of the list,
// and what is left after 49 passes.
std::pair<std::vector<Table*>, std::vector<Table*>> OrderTablesByDependency(
    const std::vector<Table*>& tables);

// ---- the version ------------------------------------------------------------

// The localization document of a version: item key to its texts.
using LocaApi = std::map<std::string, loca::LocaValue, std::less<>>;

// Database ids of the rows a version had when it was loaded.
struct DatamodelIds {
  std::vector<int64_t> table;
  std::vector<int64_t> mask;
  std::vector<int64_t> field;
  std::vector<int64_t> column;

  // Per list, the ids of this record that the same list of other lacks, in
  // this record's order.
  DatamodelIds NotIn(const DatamodelIds& other) const;
};

using MaskFieldVisitor =
    std::function<Walk(const Mask& topMask, const Field& field, int64_t depth)>;

class Datamodel {
 public:
  using Time = std::chrono::system_clock::time_point;

  int64_t Id = 0;
  int64_t Version = 0;
  int64_t BasedOnVersion = 0;
  datamodel::Tables Tables;  // the top-level tables in position order
  int64_t MaxTableId = 0;
  int64_t MaxColumnId = 0;
  int64_t MaxMaskId = 0;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  std::optional<Time> CommittedAt;
  DatamodelIds storedIds_;
  OpaqueCache FieldNameAliasesCache;

  // Completes a freshly loaded version, once: system columns, API names and
  // custom mappings.
  void Enrich(const global::Context& ctx);

  // Each top-level table followed by its nested tables.
  std::vector<Table*> AllTables() const;
  Table* TableById(int64_t id) const;
  Table* TableByApiId(int64_t apiId) const;
  // The top-level table of that name; else throws base::Error listing them.
  Table* TableByName(std::string_view name) const;
  std::vector<Table*> TablesByName() const;
  Mask* MaskByApiId(int64_t apiId) const;
  // "_preferred": the first mask; "_all_fields": the generated mask without
  // system columns; else the mask of that name. Throws base::Error.
  const Mask* MaskByName(std::string_view tableName, std::string_view maskName) const;
  int64_t MaskCount() const;
  // API id 0 throws base::Error.
  Column* ColumnByApiId(int64_t apiId) const;
  const Field* FieldByFullApiName(std::string_view name, bool withLinked) const;
  // The walk of every mask of every top-level table (not into link masks).
  void CrawlFields(const MaskFieldVisitor& visit) const;
  // The API ids of the link columns that a field with a standard order uses.
  const std::vector<int64_t>& GetStandardColApiIds() const;

  // The row ids of the version's tables, columns, masks and fields as they
  // are now (0 ids and system columns left out).
  DatamodelIds CollectAllIds() const;
  int64_t GetId() const { return Id; }
  void SetId(int64_t id) { Id = id; }

  // Storing (store.cpp). Each needs a write transaction in the context and
  // throws base::Error; the caller rolls the transaction back. Save writes
  // the model row, tables and columns, then the masks (SaveMasks), giving
  // new rows ids from the sequences "table.id", "col.id", "mask.id" and
  // "field.id" and deleting the rows that left the tree since the load; one
  // bulk statement per table and kind of write. SaveMasks writes the model
  // row, masks and fields, and raises the instance's cache id after the
  // commit. saveModel writes the model row only.
  void Save(database::Tx& tx);
  void SaveMasks(database::Tx& tx);
  void saveModel(database::Tx& tx);
  // Delete the table and column rows (mask and field rows) that were loaded
  // and are no longer in the version.
  void DeleteObsoleteTables(database::Tx& tx);
  void DeleteObsoleteMasks(database::Tx& tx);

  // The JSON forms (model_api.cpp). SchemaApiToObject applies a posted
  // schema to this (HEAD) version: it checks the version numbers and the
  // maximum ids, builds the new tables, carries the masks over (syncMasks)
  // and takes the posted version numbers. MaskApiToObject applies posted
  // masks and checks the rules over all masks of an object type. Both may
  // leave the version partly changed when they throw; the caller drops it.
  void SchemaApiToObject(const global::Context& ctx, SchemaApi& api);
  void syncMasks(const global::Context& ctx, const datamodel::Tables& newTables);
  void MaskApiToObject(const global::Context& ctx, MaskSchemaApi& api);
  datamodel::SchemaApi SchemaObjectToApi() const;
  datamodel::MaskSchemaApi MaskObjectToApi(std::string_view name, bool includeColumn) const;
  datamodel::MaskSchemaApi AllFieldsMaskApi(const global::Context& ctx, std::string_view name,
                                            bool includeColumn) const;

  // Commits this HEAD version (commit.h): compares it with the stored
  // CURRENT, refuses unsupported changes, throws verrors::Response202 with
  // the confirmation tasks unless opts.Confirm, then stamps the version,
  // syncs the object-type registry, queues the constraint checks and
  // raises the cache id after the commit. A HEAD that was never stored (the
  // newest stored version is committed already, or none exists) has
  // nothing to commit: nothing is written.
  void Commit(database::Tx& tx, const CommitOpts& opts);
  void syncObjecttypes(database::Tx& tx);

  // The localized texts of the tables, columns, masks and fields by key
  // (loca.cpp). GetLoca: every item with at least one language. SetLoca
  // makes the posted document the whole localization of this version:
  // languages whose code begins with "_" and empty texts are dropped, keys
  // that name no item are logged at debug level and skipped, and every
  // item the document leaves without texts loses its texts. Where two
  // items share a key, the one met later in the walk holds it.
  datamodel::LocaApi GetLoca() const;
  void SetLoca(const global::Context& ctx, const datamodel::LocaApi& posted);
  // Every item's texts by key.
  std::map<std::string, loca::LocaValue*, std::less<>> locaItems() const;

  // This (current) version compared with head (diff.h); never fails.
  datamodel::datamodelDiff Diff(const global::Context& ctx, const Datamodel& head) const;

  // "Version: <version>, <n> Tables."
  std::string String() const;
  // Logs the tables at debug level.
  void Dump() const;

 private:
  LazyValue<std::vector<int64_t>> standardColApiIds_;
};

// Copies of the context carrying the version as CURRENT and as HEAD; read
// back by the version loader.
inline const global::Key<Datamodel> kCurrentKey{"DatamodelCurrent"};
inline const global::Key<Datamodel> kHeadKey{"DatamodelHead"};
global::Context ContextCurrent(const global::Context& ctx, std::shared_ptr<Datamodel> dm);
global::Context ContextHead(const global::Context& ctx, std::shared_ptr<Datamodel> dm);

}  // namespace vyro::datamodel
