// Sort keys of nested fields in their mask JSON and stored forms.
#include <array>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/stored_list.h"
#include "core/global/run.h"

namespace vyro::datamodel {

namespace {

// Types are compared exactly, so "nested", "reverse" or "files" columns are refused. Keep the 10
// in step with the list: a missing entry would become an empty string and accept an empty type.
constexpr std::array<std::string_view, 10> kSortableTypes = {
    "date",    "link",     "text",      "number",    "string",
    "boolean", "datetime", "daterange", "integer.2", "text_oneline"};

// Touches only A to Z, independent of the locale, so "DESC" reads as "desc" and other bytes pass
// unchanged.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// The sub-field that text names for column c (nullopt: it does not name c).
std::optional<std::string> MatchColumn(const Column& c, std::string_view text) {
  // An empty string means the column itself, while nullopt means no match, so callers must test
  // the optional and not the text.
  if (text == c.ApiName) return std::string();
  if (!text.starts_with(c.ApiName)) return std::nullopt;
  // rest still holds its separator. For a column "price", the text "price_net" leaves "_net",
  // which fits no form below and so does not match.
  const std::string_view rest = text.substr(c.ApiName.size());
  if (c.Type == "link") {
    if (rest == "._standard.1.text") return std::string("_standard.1.text");
    if (c.OtherTable != nullptr && c.OtherTable->Pool) {
      const std::string pool = c.OtherTable->Name + "._pool.pool.name";
      // For a target table "place", ".place._pool.pool.name" matches and is returned without its
      // leading dot.
      if (rest.size() == pool.size() + 1 && rest[0] == '.' && rest.substr(1) == pool) return pool;
    }
  } else if (c.Type == "daterange") {
    if (rest == ":from") return std::string("from");
    if (rest == ":to") return std::string("to");
  }
  return std::nullopt;
}

}  // namespace

std::optional<NestedSort> NestedSortApi::ApiToObject(const global::Context& ctx,
                                                     const Mask& subMask) const {
  const datamodel::Column* column = nullptr;
  std::string subField;
  // The first matching field in mask order wins. Only columns shown in the sub-mask can be sorted
  // by.
  for (const auto& f : subMask.Fields) {
    if (f->Splitter || f->Column == nullptr) continue;
    if (auto sub = MatchColumn(*f->Column, Field)) {
      column = f->Column;
      subField = std::move(*sub);
      break;
    }
  }
  // Only this error can be skipped through the context; an unsortable type or an unknown order
  // throws in either case.
  if (column == nullptr) {
    auto err = ErrUnknownFieldInNestedSort().Field(Field);
    if (global::SkipApiErrors(ctx)) {
      global::Log(ctx).Debug().Err(err).Msg("NestedSort");
      return std::nullopt;
    }
    throw err;
  }
  if (std::find(kSortableTypes.begin(), kSortableTypes.end(), column->Type) ==
      kSortableTypes.end()) {
    throw ErrUnsupportedTypeInNestedSort().Field(column->Name).Type(column->Type);
  }
  NestedSort sort;
  sort.ApiId = column->ApiId;
  sort.SubField = std::move(subField);
  sort.Column = const_cast<datamodel::Column*>(column);
  const std::string order = AsciiLower(Order);
  if (order.empty() || order == "asc") {
    sort.Order = "asc";
  } else if (order == "desc") {
    sort.Order = "desc";
  } else {
    throw ErrUnknownOrderInNestedSort().Order(Order);
  }
  return sort;
}

NestedSorts NestedSortApis::ApiToObject(const global::Context& ctx, const Mask& subMask) const {
  NestedSorts sorts;
  sorts.reserve(size());
  for (const auto& api : *this) {
    // A skipped entry leaves no gap, so the result can be shorter than the posted list.
    if (auto sort = api.ApiToObject(ctx, subMask)) sorts.push_back(std::move(*sort));
  }
  return sorts;
}

// Reverses MatchColumn: column "period" with sub-field "from" becomes "period:from", while links
// join with a dot. Any other type with a sub-field is a programming error and panics.
NestedSortApi ObjectToApi(const NestedSort& sort) {
  NestedSortApi api;
  const std::string type = sort.Column != nullptr ? sort.Column->Type : "";
  api.Field = sort.Column != nullptr ? sort.Column->ApiName : "";
  if (!sort.SubField.empty()) {
    if (type == "link") {
      api.Field += "." + sort.SubField;
    } else if (type == "daterange") {
      api.Field += ":" + sort.SubField;
    } else {
      throw base::Panic("Unsupported field type for subfield");
    }
  }
  api.Order = sort.Order;
  return api;
}

std::vector<NestedSortApi> NestedSorts::ObjectToApi() const {
  std::vector<NestedSortApi> out;
  out.reserve(size());
  for (const auto& s : *this) out.push_back(datamodel::ObjectToApi(s));
  return out;
}

bool NestedSorts::ContainsField(const Field& field) const {
  if (field.Column == nullptr) return false;
  for (const auto& s : *this) {
    // Compares the ApiId and ignores the sub-field, so a sort by "period:from" counts for the
    // field "period".
    if (s.ApiId == field.Column->ApiId) return true;
  }
  return false;
}

std::string NestedSortsToJson(const NestedSorts& sorts) { return WriteStoredList(sorts); }

NestedSorts NestedSortsFromJson(std::string_view text) {
  NestedSorts sorts;
  ReadStoredList(text, sorts, "nested sort");
  return sorts;
}

}  // namespace vyro::datamodel
