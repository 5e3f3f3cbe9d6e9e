/*
 * Holds sets of names and of flagged columns behind a shared, read-only body that copies have in
 * common. Both writers change the body in place when nobody else holds it, and otherwise fill a
 * copy and swap that in, so other holders keep what they had.
 */
#include "api/vcontext/text_set.h"

namespace vyro::vcontext {

TextSet::TextSet(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) Add(std::string(n));
}

bool TextSet::Contains(std::string_view name) const {
  return body_ && body_->find(name) != body_->end();
}

void TextSet::Add(std::string name) {
  // The cast is allowed because the body was created as a non-const Set.
  auto own = body_ && body_.use_count() == 1 ? std::const_pointer_cast<Set>(body_)
                                             : std::make_shared<Set>(body_ ? *body_ : Set{});
  own->insert(std::move(name));
  body_ = std::move(own);
}

ColumnFlags::ColumnFlags(std::initializer_list<std::pair<std::string_view, bool>> flags) {
  for (const auto& [name, keep] : flags) Set(std::string(name), keep);
}

void ColumnFlags::Set(std::string name, bool keep) {
  auto own = body_ && body_.use_count() == 1 ? std::const_pointer_cast<Map>(body_)
                                             : std::make_shared<Map>(body_ ? *body_ : Map{});
  (*own)[std::move(name)] = keep;
  body_ = std::move(own);
}

bool ColumnFlags::IsSet(std::string_view name) const {
  if (!body_) return false;
  auto it = body_->find(name);
  // A name listed with false answers like an unlisted one.
  return it != body_->end() && it->second;
}

bool ColumnFlags::HasSubColumn(std::string_view prefix) const {
  if (!body_) return false;
  std::string start(prefix);
  start += '.';
  // For "a" the search starts at "a.": "a.b" matches, while "a" sorts before it and "ab" lacks the
  // dot.
  auto it = body_->lower_bound(start);
  return it != body_->end() && it->first.starts_with(start);
}

}  // namespace vyro::vcontext
