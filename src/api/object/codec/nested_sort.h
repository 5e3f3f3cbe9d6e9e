// nested sort: the order of the rows of nested values whose field names
// sort keys in the data model, kept whenever objects are loaded or
// rendered; the sort keys of a row, also used for the index's nested-sort
// values.
//
// Sorting changes the objects in place; they belong to the caller's task.
// The only failure is a sort key on a column whose value type has no sort
// form: base::Error "Unsupported value type for nested_sort: <type>".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/object/model/object.h"
#include "api/user/pref_lang.h"

namespace vyro::global {
class Context;
}

namespace vyro::object {

// Every object in order, with the session's languages. Throws "ObjectList.Load
// sort nested failed: <cause>".
void SortNested(const global::Context& ctx, ObjectList& list);
// The nested values of the object's own mask, outer tables before the
// tables inside their rows; nothing unless the mask's table has a nested
// sort. Rows with equal keys keep their order.
void SortNested(const global::Context& ctx, Object& o, const user::PrefLang& langs);

// The keys of one nested row, one per sort entry; texts are padded or cut
// to pad characters when pad is above 0. A link sorted by
// "_standard.1.text" takes the level-1 standard text of the linked object
// through its mask in the best of the data languages.
std::vector<std::string> SortBy(const global::Context& ctx, const Record& row,
                                const datamodel::NestedSorts& sorts, int pad,
                                const user::PrefLang& langs);

// Whether row a comes before row b: at the first entry whose keys differ,
// a non-empty key smaller byte by byte (or against an empty one) comes
// first, inverted for "desc"; so empty keys go last ascending, first
// descending.
bool NestedLess(const std::vector<std::string>& a, const std::vector<std::string>& b,
                const datamodel::NestedSorts& sorts);

}  // namespace vyro::object
