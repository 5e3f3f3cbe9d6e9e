// The typed errors of the data model: refusals of its schema, mask, version
// and diff operations, each sent to clients as the API error record (realm
// "api", status 400), and the walk signal ErrSkipNested.
#pragma once

#include "base/error.h"
#include "core/verrors/typed.h"

namespace vyro::datamodel {

// clang-format off
VYRO_ERR(DatamodelVersionNotFound, 400,
         R"(Data model with version "{{ .Version }}" was not found)",
         (Version, Text))
VYRO_ERR(InheritanceNotSupported, 400,
         "Inheritance is not supported for field {{ .Field }}",
         (Field, Text))
VYRO_ERR(InvalidIdentifier, 400,
         R"(Identifier "{{ .Identifier }}" not allowed)",
         (Identifier, Text))
VYRO_ERR(InvalidMaskMode, 400,
         R"(The mode "{{ .Mode }}" for field "{{ .Field }}" is invalid. Allowed are: {{ .Allowed }})",
         (Allowed, Text), (Field, Text), (Mode, Text))
VYRO_ERR(LinkMaskNotFound, 400,
         "The Link Mask of Field {{ .Field }} cannot be found.",
         (Field, Text))
VYRO_ERR(MaskSearchNestedMustBeTheSame, 400,
         R"(The nested field "{{ .Field }}" has different settings for search.nested. This is not supported. All search.nested must be equal.)",
         (Field, Text))
VYRO_ERR(ObjecttypeMustHaveExtactlyOnePreferredMask, 400,
         R"(The objecttype "{{ .Objecttype }}" must have exactly one preferred mask.)",
         (Objecttype, Text))
VYRO_ERR(TypeChangeUnsupported, 400,
         R"(The type change in column "{{ .Column }}" from "{{ .Current }}" to "{{ .Head }}"" is not supported.)",
         (Column, Text), (Current, Text), (Head, Text))
VYRO_ERR(UnknownFieldInNestedSort, 400,
         "Unknown field {{ .Field }} in nested_sort",
         (Field, Text))
VYRO_ERR(UnknownOrderInNestedSort, 400,
         "Unknown order {{ .Order }} in nested_sort",
         (Order, Text))
VYRO_ERR(UnsupportedTypeInNestedSort, 400,
         "Unsupported type {{ .Type }} of field {{ .Field }} in nested_sort",
         (Field, Text), (Type, Text))
// clang-format on

// The signal of a field walk's visitor not to enter the field's sub-mask and
// link mask (see FieldVisitor); its text is "skip nested". Recognised by
// the walk also when wrapped in another error.
class SkipNestedError : public base::ErrorBase<SkipNestedError> {
 public:
  SkipNestedError() : ErrorBase("skip nested") {}
};
inline SkipNestedError ErrSkipNested() { return SkipNestedError(); }

}  // namespace vyro::datamodel
