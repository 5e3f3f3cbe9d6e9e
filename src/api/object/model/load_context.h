// object load contexts: what one load of objects reads besides the object
// rows (values, parents, children, reverse-linked and linked objects and how
// deep, versions, collections, rights, wanted fields), preset per output
// format name, together with the state that the reading of posted objects
// carries (lookups, the field and object being read).
//
// A LoadContext belongs to the load (or the decoding) that uses it; the
// three shared lists (linked, parent, child objects) are handed down to the
// nested loads of one load tree and belong to that tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/text.h"
#include "rowsmith/value.h"

namespace vyro::datamodel {
class Mask;
class Field;
struct MappingField;
}  // namespace vyro::datamodel
namespace vyro::database {
class Tx;
}
namespace vyro::pool {
class PoolLookups;
}
namespace vyro::tag {
class TagLookups;
}

namespace vyro::object {

struct Object;
struct Value;
class ObjectList;
// Collected while posted objects are read; filled by the lookup Parts.
struct WhoLookups;
struct FileLookups;
struct Lookups;

// A condition on the object table, written in the program: it can only be
// made from a string literal (its constructor runs at compile time), and
// its values travel separately as the `?` arguments, so no request text can
// become SQL.
class WhereCondition {
 public:
  WhereCondition() = default;
  template <size_t N>
  consteval WhereCondition(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit
  std::string_view Text() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  std::string_view text_;
};

struct LoadContext {
  bool Parent = false;  // load parents as objects of their own
  bool Values = false;
  bool HasChildren = false;
  bool Reverse = false;   // every reverse-nested field, not only the standard ones
  bool Children = false;  // every reverse-hierarchical field
  bool StandardOnly = false;
  bool NoStandard = false;
  int32_t MaxDepth = 0;  // link depth loaded in full; 0 is a programming fault of the load
  bool Collection = false;
  bool ForPlugin = false;
  bool AllVersions = false;
  bool FirstVersion = false;
  bool SkipReverseNested = false;
  bool GenerateRights = false;
  bool Inheritance = false;
  // Only what the compiled ACL of each object reads: of the object rows
  // their identity, owner, pool, object type and private ACL (times,
  // comments and the other users stay unset), the ACL rows and the tags.
  // No mask is set, no related objects, system tags or publications are
  // read and the generated rights stay empty; only the parents of objects
  // of a hierarchical table are read as leanly, up to the top, for the ACL
  // rows the objects take from their ancestors (Parent is set). With a Where, the ACL and
  // tag rows are read by that condition, not by a list of row ids, and the
  // objects share one allocation (each keeps all of them alive). For a
  // top-level load without values, parents, children, reverse links or
  // versions (else base::Panic).
  bool RightsOnly = false;
  // With RightsOnly: the object rows are read with every column, for a
  // later load of the same objects to keep (ObjectContext rowRead).
  bool RightsOnlyFullRows = false;
  // Only what shows the objects' files: of the values those of the files
  // columns and of the nested fields above them, the reverse-linked
  // objects only through reverse fields whose table holds files (loaded
  // the same way), the stored files, and the rights as a full load reads
  // them (ACL rows, tags, collections, parents) with the compiled ACL. No
  // linked objects, system tags, publications or principals' names are
  // read and the generated rights stay empty: such objects are shown and
  // checked, never rendered in full or saved.
  bool FilesOnly = false;
  // In place of the list's identities; only on an empty list.
  WhereCondition Where;
  rowsmith::Args WhereArgs;
  base::StringMatcher ExcludeFields;
  base::StringMatcher IncludeFields;
  const datamodel::Mask* Mask = nullptr;  // forced onto every loaded object
  bool AllowDoubleUnderscore = false;
  bool AllowNoPool = false;
  bool SkipParseErrors = false;
  // The "_uuid" of posted custom data names its identity (data a plugin
  // handed back, a restore by root); otherwise it is dropped.
  bool KeepCustomUUID = false;
  std::string ReversePoolChangedMode;
  bool ForceLoad = false;
  int64_t CreateInCollectionID = 0;
  const datamodel::Field* field = nullptr;
  const datamodel::MappingField* mappingField = nullptr;
  std::shared_ptr<ObjectList> reverseObjects;
  // Shared by all loads of one load tree, so each object loads once.
  std::shared_ptr<ObjectList> linkedObjects;
  std::shared_ptr<ObjectList> parentObjects;
  std::shared_ptr<ObjectList> childObjects;
  std::shared_ptr<ObjectList> UpdateObjectsPlugin;
  std::shared_ptr<WhoLookups> whoLookups;
  std::shared_ptr<pool::PoolLookups> poolLookups;
  std::shared_ptr<Lookups> lookups;
  std::shared_ptr<FileLookups> fileLookups;
  std::shared_ptr<tag::TagLookups> tagLookups;
  // The transaction that a posted pool is read in; set by the conversion of
  // a posted list (ObjectApiList::ApiToObject), else null.
  database::Tx* tx = nullptr;
  int32_t depth = 0;      // link depth of this load
  int32_t callDepth = 0;  // nested load calls above this one
  Object* object = nullptr;
  Value* parentValue = nullptr;
  std::string Debug;  // "search", "children", "parents", "linked"
};

// The preset of an output format name (compared byte for byte; "" is
// "standard"). Any other name throws base::Error "No LoadContext for format
// <name quoted>".
LoadContext LoadContextByFormat(std::string_view format);

}  // namespace vyro::object
