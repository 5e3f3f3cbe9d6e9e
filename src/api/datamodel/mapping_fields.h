// datamodel mapping fields: the values of a mask that metadata mapping
// profiles address by a dotted name, with whether an import may fill each
// and an export may write it (Mask::CompileMappingFields).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "api/datamodel/datamodel.h"

namespace vyro::datamodel {

struct MappingField {
  const datamodel::Table* Table = nullptr;    // the mask's table
  const datamodel::Column* Column = nullptr;  // the column holding the value
  // The link column through which a linked object's value is reached;
  // none for the object's own values.
  const datamodel::Column* LinkedObjectColumn = nullptr;
  std::string MappingApiName;
  std::string FieldApiName;  // empty for the standard and system id entries
  bool Import = false;
  bool Export = false;
  std::string SubField;  // custom types: "_standard" or the sub-value's name

  const datamodel::Column* RootColumn() const {
    return LinkedObjectColumn != nullptr ? LinkedObjectColumn : Column;
  }
  const std::string& String() const { return MappingApiName; }
};

// By MappingApiName; a later entry of a name replaces the earlier one.
struct MappingFields : std::map<std::string, MappingField, std::less<>> {
  using std::map<std::string, MappingField, std::less<>>::map;
};

}  // namespace vyro::datamodel
