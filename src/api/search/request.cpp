/*
 * Turns parts of a search request into values that later steps can use: a capped limit, language
 * options, engine sorts and the text mode of older "match" elements. SearchOptsForLang builds the
 * options for the whole request, and setLanguage and SearchObject::setLanguages derive a changed
 * copy for one sort entry or element, so the caller's options stay as they were. Language codes
 * are checked against the database languages found through the context. CompileLimit, Sorter,
 * MatchCompat and CompileSearchFields also write into the request or element they work on.
 */
#include "api/search/request.h"

#include <algorithm>

#include "api/baseconfig/base_config.h"
#include "api/search/search_field.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/global/context.h"

namespace vyro::search {
namespace {

const baseconfig::LanguageConfigs& databaseLanguages(const global::Context& ctx) {
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  return bc != nullptr ? bc->DatabaseLanguages : baseconfig::DefaultLanguageConfigs();
}

// Compares whole names exactly: with "de-DE" configured, "de" does not match.
bool isDatabaseLanguage(const baseconfig::LanguageConfigs& langs, const std::string& code) {
  return std::any_of(langs.begin(), langs.end(),
                     [&](const baseconfig::LanguageConfig& lc) { return lc.Name() == code; });
}

void requireDatabaseLanguage(const global::Context& ctx, const std::string& code) {
  if (!isDatabaseLanguage(databaseLanguages(ctx), code)) {
    throw base::Error(base::Sprintf("Search.Language %q not in database languages", code));
  }
}

// Null both without a session and for a session without a user, so callers need one test. The
// session keeps ownership.
const user::User* sessionUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s != nullptr ? s->User.get() : nullptr;
}

std::string upperAscii(std::string s) {
  for (char& c : s) {
    // Only a to z change, independent of the locale; other bytes, such as those of UTF-8
    // sequences, pass through.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

int64_t SearchRequest::CompileLimit(int64_t def, int64_t max) {
  if (max < -1) throw base::Panic("max or limit < 0");
  int64_t limit = Limit.value_or(def);
  // The cap also applies to the default: no Limit, def 100 and max 50 give 50. A given 0 is kept,
  // and a negative limit passes, as there is no lower bound.
  if (max != -1 && limit > max) limit = max;
  CompiledLimit = limit;
  return limit;
}

bool SearchRequest::NeedsChangelog() const {
  for (const auto& [key, _] : CollectFields) {
    // The dot is part of the prefix, so a bare "_changelog" does not count.
    if (key.starts_with("_changelog.")) return true;
  }
  return std::any_of(IncludeFields.begin(), IncludeFields.end(),
                     [](const std::string& f) { return f.starts_with("_changelog."); });
}

bool SearchRequest::NeedsOwner() const {
  return std::find(IncludeFields.begin(), IncludeFields.end(), "_owner") != IncludeFields.end();
}

void SearchRequest::AddSearchObject(const SearchObject& element) { Search.push_back(element); }

Sorts SearchRequest::Sorter(const global::Context& ctx, const SearchOpts& opts,
                            const SearchFields& fields) {
  Sorts out;
  for (SearchRequestSort& entry : Sort) {
    // The lambda names its reference return type because a deduced one would drop the reference.
    const SearchField& field = base::WithContext(
        base::Sprintf("field %q is not valid for \"sort\"", entry.Field),
        [&]() -> const SearchField& { return fields.Get(entry.Field, QueryType::SORT); });
    const SearchOpts entryOpts = setLanguage(ctx, opts, entry.Language);
    const std::string order = upperAscii(entry.Order);
    // Ascending must be settled before field.Sorter below, which receives the entry.
    if (order.empty() || order == "ASC") {
      entry.Ascending = true;
    } else if (order == "DESC") {
      entry.Ascending = false;
    } else {
      throw base::Error(base::Sprintf("Unknown sort order %q", entry.Order));
    }
    Sorts sorts = field.Sorter(entryOpts, entry);
    // One entry can yield several sorts; they stay together, ahead of those of later entries.
    out.insert(out.end(), std::make_move_iterator(sorts.begin()),
               std::make_move_iterator(sorts.end()));
  }
  return out;
}

void SearchObject::MatchCompat() {
  if (Type != "match") return;
  if (Mode.empty() || Mode == "fulltext") {
    Query = "match";
  } else if (Mode == "token") {
    Query = "token";
  } else if (Mode == "wildcard") {
    Query = "text";
  } else {
    throw base::Error(base::Sprintf("Match mode %q not supported", Mode));
  }
  // Phrase overrides the query chosen by Mode, but only after the mode check, so an unsupported
  // mode throws even for a phrase.
  if (Phrase) Query = "intervals_ordered";
}

SearchOpts SearchObject::setLanguages(const global::Context& ctx, const SearchOpts& opts) const {
  if (Languages.empty()) return opts;
  // An empty code is not skipped here, unlike in SearchOptsForLang.
  for (const std::string& code : Languages) requireDatabaseLanguage(ctx, code);
  SearchOpts out = opts;
  out.SearchLangs = Languages;
  return out;
}

void CompileSearchFields(const global::Context& ctx, SearchRequest& request) {
  request.RequestFields = std::make_shared<const RequestSearchFields>(
      CompileRequestSearchFields(ctx, request.ObjectTypes));
}

SearchOpts SearchOptsForLang(const global::Context& ctx,
                             const std::vector<std::string>& languages) {
  const baseconfig::LanguageConfigs& dbLangs = databaseLanguages(ctx);
  const user::User* u = sessionUser(ctx);
  SearchOpts opts;
  // The user's language goes first; it appears twice if it is also configured.
  if (u != nullptr && !u->FrontendLanguage.empty())
    opts.FrontendLangs.push_back(u->FrontendLanguage);
  if (const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
    for (const loca::LanguageTag& t : bc->FrontendLanguages)
      opts.FrontendLangs.push_back(t.String());
  }
  for (const std::string& code : languages) {
    if (code.empty()) continue;
    if (!isDatabaseLanguage(dbLangs, code)) {
      throw base::Error(
          base::Sprintf("Search.Language %q not in base config database languages", code));
    }
    opts.SearchLangs.push_back(code);
  }
  // A list holding only empty texts ends up here with nothing collected and falls through to the
  // defaults.
  if (!opts.SearchLangs.empty()) return opts;
  if (u != nullptr) {
    opts.SearchLangs = u->CompileSearchLanguages(ctx);
  } else {
    opts.SearchLangs.reserve(dbLangs.size());
    for (const baseconfig::LanguageConfig& lc : dbLangs) opts.SearchLangs.push_back(lc.Name());
  }
  return opts;
}

SearchOpts setLanguage(const global::Context& ctx, const SearchOpts& opts,
                       const std::string& code) {
  if (code.empty()) return opts;
  requireDatabaseLanguage(ctx, code);
  SearchOpts out = opts;
  out.SearchLangs = {code};
  return out;
}

}  // namespace vyro::search
