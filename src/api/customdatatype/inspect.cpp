// The custom data page of the inspector: the stored values of the plugins'
// custom data types, one value with the objects that use it, and a run of
// a type's updater over the values the page selects.
#include <boost/json.hpp>

#include <set>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/plugin.h"
#include "api/customdatatype/customdatatype.h"
#include "api/object/codec/custom_data.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/store/object_load.h"
#include "api/userevent/userevent.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "json/util.h"
#include "record/record.h"

namespace vyro::customdatatype {

namespace {

// Marks a type that has an updater in the page's list of types. The marked name comes back in the
// type parameter, so building the list, matching the chosen type and stripping the mark for the
// query all have to use this one constant.
constexpr std::string_view kUpdaterSuffix = " [updater]";

// The page's parameters as decoded from the URL. Limit and Offset are corrected after decoding, so
// the copy that QueryJson sends back shows the values in force and not those asked for.
struct query {
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string Type;
  std::string Filter;
  bool Run = false;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Limit", &query::Limit).Json("limit"),
                            Field("Offset", &query::Offset).Json("offset"),
                            Field("Type", &query::Type).Json("type"),
                            Field("Filter", &query::Filter).Json("filter"),
                            Field("Run", &query::Run).Json("run"));
  }
};

// The names the page reads, and those the inspector's framework reads.
const std::set<std::string, std::less<>>& KnownParams() {
  static const std::set<std::string, std::less<>> known{
      "limit", "offset", "type", "filter", "run", "accept", "csrf", "access_token", "who"};
  return known;
}

// A row of value_custom_data as the page reads it. Data stays the stored text until RowJson parses
// it, and the two optional times are the columns that may be NULL.
struct ListRow {
  int64_t Id = 0;
  std::string UUID;
  object::ValueCustomData::Time CreatedAt{};
  object::ValueCustomData::Time UpdatedAt{};
  std::optional<object::ValueCustomData::Time> ExpiresAt;
  std::optional<object::ValueCustomData::Time> UpdateRequestedAt;
  std::string Type;
  std::string Data;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Id", &ListRow::Id).Column("id,pk"), Field("UUID", &ListRow::UUID).Column("uuid"),
        Field("CreatedAt", &ListRow::CreatedAt).Column("created_at"),
        Field("UpdatedAt", &ListRow::UpdatedAt).Column("updated_at"),
        Field("ExpiresAt", &ListRow::ExpiresAt).Column("expires_at"),
        Field("UpdateRequestedAt", &ListRow::UpdateRequestedAt).Column("update_requested_at"),
        Field("Type", &ListRow::Type).Column("type"), Field("Data", &ListRow::Data).Column("data"));
  }
};

// A time that is not set becomes JSON null, so the key is still there for the page.
boost::json::value TimeJson(const std::optional<object::ValueCustomData::Time>& t) {
  if (!t) return nullptr;
  return boost::json::value(
      base::FormatRfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(*t)));
}

// A stored value as the page shows it; expires is the shown expiry.
boost::json::object RowJson(const ListRow& r,
                            const std::optional<object::ValueCustomData::Time>& expires) {
  boost::json::object o{{"ID", r.Id},
                        {"UUID", r.UUID},
                        {"CreatedAt", TimeJson(r.CreatedAt)},
                        {"UpdatedAt", TimeJson(r.UpdatedAt)},
                        {"ExpiresAt", TimeJson(expires)},
                        {"UpdateRequestedAt", TimeJson(r.UpdateRequestedAt)},
                        {"Type", r.Type}};
  boost::json::value data;
  // Text that does not parse is shown as a plain string, so one such value does not fail a whole
  // list.
  try {
    data = json::ParseStrict(r.Data);
  } catch (const std::exception&) {
    data = r.Data;
  }
  o["Data"] = std::move(data);
  return o;
}

boost::json::object QueryJson(const query& q) {
  return {{"limit", q.Limit},
          {"offset", q.Offset},
          {"type", q.Type},
          {"filter", q.Filter},
          {"run", q.Run}};
}

// A run that matched nothing has no event; the page then gets null under the same key.
boost::json::value EventJson(const std::shared_ptr<event::Event>& ev) {
  if (ev == nullptr) return nullptr;
  return userevent::ObjectToApi(userevent::Event{ev, nullptr}).ToJson();
}

// A type with an updater that the page may run.
struct Current {
  // Both pointers lead into the plugin list of the context and own nothing, so a Current must not
  // outlive that list.
  const baseconfig::Plugin* Plugin = nullptr;
  const baseconfig::CustomType* Type = nullptr;
  std::string Name;
};

// An update section without a service name counts as no updater, the same test by which RunDue
// passes over a type.
bool HasUpdater(const baseconfig::CustomType& t) {
  return t.Update && !t.Update->Exec.Service.empty();
}

// Turns a list entry back into the name stored in the type column: "a:b [updater]" gives "a:b",
// and a name without the suffix comes back unchanged.
std::string WithoutSuffix(std::string_view type) {
  if (type.size() >= kUpdaterSuffix.size() &&
      type.substr(type.size() - kUpdaterSuffix.size()) == kUpdaterSuffix) {
    type.remove_suffix(kUpdaterSuffix.size());
  }
  return std::string(type);
}

bool DecimalAboveZero(std::string_view text) {
  // Eighteen digits always fit into an int64_t, whose largest value has nineteen, so the
  // conversion below cannot overflow. "42" passes, while "", "0", "-5" and "4x" do not.
  if (text.empty() || text.size() > 18) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return base::GetInt(text, 0) > 0;
}

// The page after a run: the run's event, or none when nothing matched.
InspectPage RunPage(const global::Context& ctx, const Current& cur, const query& q,
                    std::string_view condition, const rowsmith::Args& args, bool pageError) {
  Updater u(*cur.Plugin, *cur.Type);
  const RunResult r = u.RunUpdate(ctx, condition, args);
  // With pageError the failure of the run becomes the failure of the page. Without it the event
  // page is still shown, and the error stands in the event's log.
  if (pageError && r.Err != nullptr) r.Err->Rethrow();
  InspectPage page{"event",
                   {{"Event", EventJson(r.Event)},
                    {"CurrentCustomType", json::Encode(*cur.Type)},
                    {"Query", QueryJson(q)}}};
  if (r.Event == nullptr) page.Data["Message"] = "No value matched: the updater did not run.";
  return page;
}

}  // namespace

// Answers with one of three pages: "event" after a run, "customdata" for the value whose id is in
// the path, and "list" otherwise. The types are collected before the branch because both a run and
// the two display pages depend on them.
InspectPage InspectCustomDataDump(const global::Context& ctx, const base::UrlValues& form,
                                  const std::string& path0, bool start) {
  query q;
  base::WithContext("Unable to read url values", [&] {
    for (const auto& [name, values] : form) {
      // Names are checked before anything is decoded, so a misspelt parameter fails loudly instead
      // of being dropped.
      if (KnownParams().count(name) == 0) {
        throw base::Error(base::Sprintf("unknown parameter %q", name));
      }
    }
    json::JsonUnmarshalQuery(form, q);
  });
  // A missing limit decodes as 0 and so becomes 100, as does a negative one.
  if (q.Limit < 1) q.Limit = 100;
  if (q.Offset < 0) q.Offset = 0;

  std::optional<ListRow> value;
  if (!path0.empty()) {
    const int64_t id = base::GetInt(path0, 0);
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      value = tx.Get<ListRow>("SELECT * FROM value_custom_data WHERE id = ?", {id});
    });
    if (!value) throw base::Error(base::Sprintf("Custom data %d not found", id));
  }

  boost::json::array types;
  Current cur;
  if (const baseconfig::PluginList* plugins = ctx.Find(baseconfig::kPluginListKey)) {
    for (const auto& p : *plugins) {
      if (p == nullptr) continue;
      for (const auto& [key, type] : p->Manifest.CustomTypes) {
        const std::string name = p->CustomTypeName(key);
        const bool updater = HasUpdater(type);
        types.emplace_back(updater ? name + std::string(kUpdaterSuffix) : name);
        // The first match is kept; later types only add their names to the list.
        if (!updater || cur.Type != nullptr) continue;
        if (q.Type == name + std::string(kUpdaterSuffix) || (value && value->Type == name)) {
          cur = {p.get(), &type, name};
        }
      }
    }
  }
  const boost::json::value currentJson =
      cur.Type != nullptr ? json::Encode(*cur.Type) : boost::json::value(nullptr);
  // The run parameter alone starts nothing: the caller has to pass start as well, and a type with
  // an updater must have been found above.
  const bool run = q.Run && start && cur.Type != nullptr;

  if (value) {
    // For a single value the run is limited to its id; the filter plays no part.
    if (run) return RunPage(ctx, cur, q, "id = ?", {value->Id}, true);
    object::ValueCustomData d;
    d.Data = base::WithContext("Unable to read custom data", [&] {
      return object::CustomDataMembers(value->Data);
    });
    // The expiry shown for a single value is the one held in d after this call, whereas the list
    // shows the expires_at column.
    object::ParseSystemData(d, ctx);
    // Stays an empty array when no object uses the value, so the page never has to deal with null
    // here.
    boost::json::value objects = boost::json::array();
    base::WithContext("Unable to find objects for custom types", [&] {
      database::ExecReadTX(ctx, [&](database::Tx& tx) {
        object::ObjectList list;
        object::LoadContext lc;
        lc.MaxDepth = 1;
        lc.Where = "id IN (SELECT object_id FROM value WHERE value_custom_data_id = ?)";
        lc.WhereArgs = {value->Id};
        object::Load(tx, list, lc);
        if (!list.empty()) {
          objects = boost::json::parse(object::MarshalJSON(ctx, list, vcontext::Output{}));
        }
      });
    });
    boost::json::array langs;
    if (const auto* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
      for (const auto& l : bc->DatabaseLanguages) langs.emplace_back(l.Language.String());
    }
    return {"customdata",
            {{"CurrentCustomType", currentJson},
             {"Objects", std::move(objects)},
             {"Value", RowJson(*value, d.ExpiresAt)},
             {"StandardLangs", std::move(langs)},
             {"Types", std::move(types)},
             {"Query", QueryJson(q)}}};
  }

  std::string where;
  rowsmith::Args args;
  // The parentheses are needed because the filter condition is a chain of ORs. Without them, a
  // following AND type = ? would bind to the last alternative only.
  auto add = [&where](const std::string& cond) {
    if (!where.empty()) where += " AND ";
    where += "(" + cond + ")";
  };
  if (!q.Filter.empty()) {
    std::string cond;
    // A number is also tried as an id. Its placeholder comes first, so its argument must be added
    // first: the filter 42 gives the arguments 42, "%42%", "%42%" and "42", in the order of the
    // question marks.
    if (DecimalAboveZero(q.Filter)) {
      cond = "id = ? OR ";
      args.emplace_back(base::GetInt(q.Filter, 0));
    }
    cond += "UPPER(uuid) LIKE ? OR UPPER(data) LIKE ? OR type = ?";
    std::string pattern = "%";
    // The pattern is put in upper case to match UPPER() on the column side. The comparison with
    // type uses the filter as typed and needs the exact name.
    for (char c : q.Filter) pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    pattern += "%";
    args.emplace_back(pattern);
    args.emplace_back(pattern);
    args.emplace_back(q.Filter);
    add(cond);
  }
  if (!q.Type.empty()) {
    add("type = ?");
    args.emplace_back(WithoutSuffix(q.Type));
  }
  if (run) return RunPage(ctx, cur, q, where.empty() ? "1=1" : where, args, false);

  std::vector<ListRow> rows;
  database::ExecReadTX(ctx, [&](database::Tx& tx) {
    // Limit and offset go into a copy, behind the arguments of the conditions, as their
    // placeholders come last in the statement.
    rowsmith::Args page = args;
    // One row more than the page shows is read, which tells whether a next page exists without a
    // separate count.
    page.emplace_back(q.Limit + 1);
    page.emplace_back(q.Offset);
    tx.Query(rows,
             "SELECT * FROM value_custom_data" + (where.empty() ? "" : " WHERE " + where) +
                 " ORDER BY id ASC LIMIT ? OFFSET ?",
             page);
  });
  // The value -1 stands for no such page. With limit 100, offset 30 leads back to 0 and not to
  // -70, and offset 0 has no previous page.
  const int64_t prev = q.Offset > 0 ? std::max<int64_t>(q.Offset - q.Limit, 0) : -1;
  int64_t next = -1;
  // With limit 100 and offset 200, reading 101 rows sets the next offset to 300. The extra row is
  // dropped here, since it belongs to that next page.
  if (static_cast<int64_t>(rows.size()) == q.Limit + 1) {
    next = q.Offset + q.Limit;
    rows.pop_back();
  }
  boost::json::array list;
  for (const ListRow& r : rows) list.push_back(RowJson(r, r.ExpiresAt));
  return {"list",
          {{"CustomData", std::move(list)},
           {"CurrentCustomType", currentJson},
           {"Query", QueryJson(q)},
           {"Types", std::move(types)},
           {"Prev", prev},
           {"Next", next}}};
}

}  // namespace vyro::customdatatype
