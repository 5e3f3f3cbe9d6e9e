// The event inspection pages.
#include <algorithm>

#include <boost/json.hpp>

#include "api/userevent/userevent.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/with_context.h"
#include "core/database/tx.h"

namespace vyro::userevent {

namespace {

boost::json::array Records(const EventList& list) {
  boost::json::array out;
  for (const Event& e : list) out.push_back(ObjectToApi(e).ToJson());
  return out;
}

// Event type names are ASCII.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Only the blank separates words, so a tab stays inside one. Runs of blanks and blanks at either
// end give no empty word, which ApiDump would turn into "%%", a pattern every type matches.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

DumpPage ApiDump(database::Tx& tx, const base::UrlValues& query, std::string_view path0) {
  DumpPage page;
  if (!path0.empty()) {
    const int64_t id = base::GetInt(path0, 0);
    // Serves twice: as the context of a failing load and as the whole message when no row has the
    // id.
    const std::string context = "Events: Event could not be loaded: " + std::string(path0);
    const EventList found = base::WithContext(
        context, [&] { return LoadEventsByIds(tx, std::vector<int64_t>{id}); });
    if (found.empty()) throw base::Error(context);
    page.Template = "event";
    page.Data["Event"] = ObjectToApi(found[0]).ToJson();
    return page;
  }

  const std::string filter(base::FirstValue(query, "filter"));
  int64_t limit = base::GetInt(base::FirstValue(query, "limit"), 100);
  int64_t offset = base::GetInt(base::FirstValue(query, "offset"), 0);
  // A negative window would fail on PostgreSQL and list every row on SQLite.
  if (limit <= 0) limit = 100;
  if (offset < 0) offset = 0;

  std::vector<int64_t> ids;
  const int64_t filterId = base::GetInt(filter, 0);
  if (filterId > 0) {
    // With one id at most, ids.size() never reaches limit + 1, so "Next" stays -1, and 0 - 100
    // makes "Prev" -1 too.
    limit = 100;
    offset = 0;
    tx.Query(ids, "SELECT id FROM event WHERE id = ?", {filterId});
  } else {
    std::string where;
    rowsmith::Args args;
    for (const std::string& w : Words(filter)) {
      if (!where.empty()) where += " OR ";
      where += "(type LIKE ?)";
      args.push_back("%" + Upper(w) + "%");
    }
    // One row more than the page holds is asked for, to learn whether a next page exists without
    // counting. With limit 100 and offset 200, 101 ids mean the last one is dropped and next
    // becomes 300.
    args.push_back(limit + 1);
    args.push_back(offset);
    tx.Query(ids,
             "SELECT id FROM event" + (where.empty() ? "" : " WHERE " + where) +
                 " ORDER BY id DESC LIMIT ? OFFSET ?",
             args);
  }
  int64_t next = -1;
  if (int64_t(ids.size()) == limit + 1) {
    ids.pop_back();
    next = offset + limit;
  }
  EventList list;
  if (!ids.empty()) {
    LoadOptions options;
    options.Users = true;
    // The order is repeated because an IN condition does not keep the order of its ids.
    options.Where = "id IN ? ORDER BY id DESC";
    options.WhereArgs = {ids};
    Load(tx, list, options);
  }
  // An offset past the last row gives an empty page, and then both links are -1.
  const bool empty = list.empty();
  page.Template = "events";
  page.Data["Events"] = Records(list);
  page.Data["Filter"] = filter;
  page.Data["Offset"] = offset;
  page.Data["Limit"] = limit;
  page.Data["Prev"] = offset - limit >= 0 && !empty ? offset - limit : -1;
  page.Data["Next"] = !empty ? next : -1;
  return page;
}

}  // namespace vyro::userevent
