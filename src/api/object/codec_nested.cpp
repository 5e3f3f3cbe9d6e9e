// The nested-sort value of a nested table for the search index: the sort
// keys of its first row per data language, so that objects sort by it.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/object/codec.h"
#include "api/object/nested_sort.h"
#include "api/vcontext/output.h"
#include "core/global/global.h"
#include "core/logging/log.h"

namespace vyro::object {

namespace {

bool OneOf(std::string_view t, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

}  // namespace

// Only the first nested row counts. The result has one text per data language of the output, or is
// empty when there is no field or no first row.
loca::LocaValue NestedSortValue(const Value& v, const vcontext::Output& out) {
  loca::LocaValue result;
  const datamodel::Field* f = v.context_.Field;
  if (f == nullptr || v.Nested.empty() || v.Nested[0] == nullptr) return result;
  // A copy, because the columns added below must not end up in the shared data model.
  datamodel::NestedSorts sorts = f->NestedSort;
  if (f->SubMask != nullptr) {
    for (const auto& sf : f->SubMask->Fields) {
      if (sf == nullptr || sf->Column == nullptr || !sf->IsOutputVisible()) continue;
      const datamodel::Column& c = *sf->Column;
      // The configured sorts come first and keep their direction; a visible column is appended
      // only if no sort names it yet.
      const bool named =
          std::any_of(sorts.begin(), sorts.end(),
                      [&](const datamodel::NestedSort& s) { return s.ApiId == c.ApiId; });
      if (named) continue;
      if (OneOf(c.Type,
                {"date", "text", "text_oneline", "string", "boolean", "datetime", "daterange"})) {
        sorts.push_back({c.ApiId, "", "asc", sf->Column});
      } else if (c.Type == "link") {
        sorts.push_back({c.ApiId, "_standard.1.text", "asc", sf->Column});
      }
    }
  }
  // The 256 characters are a budget: 22 for each date or number, 1 for each boolean, the rest
  // shared by the texts. One date and six texts leave 234 / 6 = 39 each; with three texts the
  // share of 78 is capped at 50.
  int fixed = 256, texts = 0;
  for (const auto& s : sorts) {
    const std::string_view t = s.Column != nullptr ? std::string_view(s.Column->Type) : "";
    if (OneOf(t, {"date", "number", "datetime", "daterange", "integer.2"})) {
      fixed -= 22;
    } else if (t == "boolean") {
      fixed -= 1;
    } else {
      ++texts;
    }
  }
  int pad = 0;
  if (texts > 0) {
    pad = std::min(static_cast<int>(std::floor(static_cast<double>(fixed) / texts)), 50);
    pad = std::max(pad, 0);  // 0: neither padded nor cut
  }
  for (const auto& lang : out.PrefLang.Data) {
    user::PrefLang langs;
    // The language being built goes to the front of both lists, with the output's own languages
    // behind it.
    langs.Frontend.push_back(lang.Language);
    langs.Frontend.insert(langs.Frontend.end(), out.PrefLang.Frontend.begin(),
                          out.PrefLang.Frontend.end());
    langs.Data.push_back(lang);
    for (const auto& l : out.PrefLang.Data) langs.Data.push_back(l);
    std::string text;
    try {
      for (const auto& key : SortBy(*v.Nested[0], sorts, pad, langs)) text += key;
    } catch (const std::exception& e) {
      // A failure in one language is only logged; its text stays empty and the loop goes on.
      global::G()
          .Logger.Error()
          .Err(e)
          .Str("Field", f->FullApiName())
          .Msg("Unable to compile nested sort value");
    }
    result.Set(lang.Name(), text);
  }
  return result;
}

}  // namespace vyro::object
