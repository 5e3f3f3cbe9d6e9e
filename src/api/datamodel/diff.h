// datamodel diff: two versions of the data model compared element by
// element (tables, columns, masks, fields paired by API id) into named
// changes, and what the changes imply: a reindex, constraint checks for
// some object types, type changes that stored values cannot follow.
//
// A diff refers into both versions without owning them: both must outlive
// it and stay unchanged while it is used. Building a diff only reads the
// versions (the reverse-hierarchical cache of a table may be filled on
// first use, see datamodel.h). Nothing here fails on well-formed versions
// except ChangesAreSupported, which asks the database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/datamodel/datamodel.h"

namespace vyro::datamodel {

struct Change {
  std::string Name;
  bool NeedsReindex = false;
  bool ContraintsChanged = false;
  int64_t TableApiID = 0;  // the object type to re-check; 0 without constraint change

  // "<name> (reindex: <bool>, constraints: <bool>)", with
  // ", table-api-id: <id>" before the ")" for constraint changes.
  std::string String() const;
};

struct Changes : std::vector<Change> {
  using std::vector<Change>::vector;
  bool Has(std::string_view name) const;
  std::vector<std::string> Strings() const;
  bool needReindex() const;
  bool constraintsChanged() const;
  // The TableApiID of every constraint change, ascending, each once.
  std::vector<int64_t> constraintChangesTableApiIDs() const;
};

// Each pair has a current element, a head element, or both.
struct tableDiff {
  const Table* currentTable = nullptr;
  const Table* headTable = nullptr;
  datamodel::Changes Changes() const;
  std::string String() const;
  void dump() const;
};

struct columnDiff {
  const Column* currentColumn = nullptr;
  const Column* headColumn = nullptr;
  datamodel::Changes Changes() const;
  std::string String() const;
  void dump() const;
};

struct maskDiff {
  const Mask* currentMask = nullptr;
  const Mask* headMask = nullptr;
  datamodel::Changes Changes() const;
  std::string String() const;
  void dump() const;
};

struct fieldDiff {
  const Field* currentField = nullptr;
  const Field* headField = nullptr;
  datamodel::Changes Changes() const;
  std::string String() const;
  void dump() const;
};

struct datamodelDiff {
  std::vector<fieldDiff> fields;
  std::vector<maskDiff> masks;
  std::vector<columnDiff> columns;
  std::vector<tableDiff> tables;

  // The changes of every table pair, then column, mask and field pair.
  datamodel::Changes changes() const;
  // Throws ErrTypeChangeUnsupported for the first column whose type change
  // is unsupported and whose values are stored (table "value", read
  // through the transaction in the context); database errors pass
  // unchanged.
  void ChangesAreSupported(const global::Context& ctx) const;
  // The API ids of the current tables that head lacks, in pair order.
  std::vector<int64_t> DeletedTableApiIds() const;
  // Logs the summary and every pair with changes at debug level.
  void Dump() const;
};

// Whether a column of type from may become one of type to (types that
// differ).
bool TypeChangeAllowed(std::string_view from, std::string_view to);

}  // namespace vyro::datamodel
