/*
 * Converts tag settings between stored rows, JSON form and lists of shared records. The list
 * operations copy pointers, not records, so a change made through one list shows in each list that
 * holds the same record. ApiToObject relies on this: an entry with a lookup joins the list at once
 * under its posted id and gets the real one when AfterLoad runs, so Ids and ById give its final id
 * only after that.
 */
#include "api/privatetag/privatetag.h"

#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/global.h"

namespace vyro::privatetag {

std::string Tag::String() const {
  return base::Sprintf("tag: %d enabled: %t default: %t sticky: %t origin: %s", TagId, Enabled,
                       IsDefault, Sticky, Origin);
}

TagList TagList::Filter(const std::function<bool(const Tag&)>& predicate) const {
  TagList out;
  for (const auto& t : *this) {
    if (predicate(*t)) out.push_back(t);
  }
  return out;
}

TagList TagList::AppendIfMissing(const TagList& other) const {
  TagList out = *this;
  for (const auto& t : other) {
    // The test runs against out, which grows in this loop, so a tag repeated in other is added
    // once: 3, 0 merged with 3, 5, 5 gives 3, 0, 5. Duplicates already in this list stay.
    if (out.ById(t->TagId) == nullptr) out.push_back(t);
  }
  return out;
}

std::shared_ptr<Tag> TagList::ById(int64_t tagId) const {
  for (const auto& t : *this) {
    if (t->TagId == tagId) return t;
  }
  return nullptr;
}

std::vector<int64_t> TagList::Ids() const {
  std::vector<int64_t> ids;
  ids.reserve(size());
  for (const auto& t : *this) ids.push_back(t->TagId);
  return ids;
}

void TagList::Dump() const {
  std::string out;
  for (const auto& t : *this) out += t->String() + "\n";
  global::G().Logger.Debug().Msg(out);
}

std::shared_ptr<Tag> TagApi::ApiToObject(tag::TagLookups* lookups) const {
  auto t = std::make_shared<Tag>();
  t->TagId = Id;
  t->Enabled = Enabled;
  t->IsDefault = IsDefault;
  t->Sticky = Sticky;
  if (Lookup && lookups != nullptr) {
    auto l = std::make_shared<tag::TagLookup>(*Lookup);
    // The callback shares ownership of t, the record returned below, so it can overwrite the
    // posted id in place even if the list is gone by then.
    l->AfterLoad = [t](const tag::Tag& found) { t->TagId = found.Id; };
    lookups->push_back(std::move(l));
  }
  return t;
}

TagList ApiToObject(const TagApiList& list, tag::TagLookups* lookups) {
  TagList out;
  out.reserve(list.size());
  for (const TagApi& api : list) out.push_back(api.ApiToObject(lookups));
  return out;
}

TagApi ObjectToApi(const Tag& t) {
  return TagApi{.Id = t.TagId,
                .Enabled = t.Enabled,
                .IsDefault = t.IsDefault,
                .Sticky = t.Sticky,
                .Lookup = std::nullopt,
                .Origin = t.Origin};
}

TagApiList ObjectToApi(const TagList& list) {
  TagApiList out;
  out.reserve(list.size());
  for (const auto& t : list) out.push_back(ObjectToApi(*t));
  return out;
}

TagList load(const global::Context& ctx, std::string_view keyColumn, std::string_view table,
             std::span<const int64_t> ownerIds) {
  // No owners means no rows, so the query is skipped and never gets an empty IN list.
  if (ownerIds.empty()) return {};
  std::vector<Tag> rows;
  database::TX(ctx).Query(rows, "SELECT * FROM @ WHERE @ IN ?",
                          {std::string(table), std::string(keyColumn),
                           std::vector<int64_t>(ownerIds.begin(), ownerIds.end())});
  TagList out;
  out.reserve(rows.size());
  for (Tag& r : rows) out.push_back(std::make_shared<Tag>(std::move(r)));
  return out;
}

}  // namespace vyro::privatetag
