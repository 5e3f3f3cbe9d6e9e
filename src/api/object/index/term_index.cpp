#include "api/object/index/term_index.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include <boost/json.hpp>

#include "api/datamodel/datamodel.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::object {

namespace {

using base::Sprintf;

// The ids of one statement.
constexpr size_t kIdsPerStatement = 1000;

// One row of the grouped count over "object_term".
struct UseCount {
  int64_t TermID = 0;
  int64_t ColumnApiID = 0;
  int64_t PoolID = 0;
  std::string Lang;
  int64_t CountObj = 0;

  static constexpr auto Fields() {
    using R = UseCount;
    using record::Field;
    return record::Describe(Field("TermID", &R::TermID).Column("term_id"),
                            Field("ColumnApiID", &R::ColumnApiID).Column("column_api_id"),
                            Field("PoolID", &R::PoolID).Column("pool_id"),
                            Field("Lang", &R::Lang).Column("lang"),
                            Field("CountObj", &R::CountObj).Column("count_obj"));
  }
};

template <class Fn>
void inParts(std::span<const int64_t> ids, Fn fn) {
  for (size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
    const auto part = ids.subspan(at, std::min(kIdsPerStatement, ids.size() - at));
    fn(std::vector<int64_t>(part.begin(), part.end()));
  }
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

}  // namespace

std::vector<DumpTerm> loadTermsByIds(database::Tx& tx, std::span<const int64_t> ids, bool counts,
                                     bool uses) {
  std::vector<DumpTerm> out;
  if (ids.empty()) return out;
  std::vector<Term> words;
  std::vector<UseCount> groups;
  // PostgreSQL takes the ids as one array value: the statements then stay
  // prepared with one parameter, instead of binding and planning a list of
  // a hundred values on every call of the index workers.
  const database::Dialect dialect = tx.Dialect();
  const bool pg = dialect == database::Dialect::kPostgres;
  const std::string_view idsIn = pg ? database::IdsParamOf(dialect, {}).In : "IN ?";
  // The words are ordered here, by the bytes of their text: an ORDER BY
  // would cost the database a sort in its collation.
  const std::string wordsQuery = Sprintf("SELECT id, term FROM term WHERE id %s", idsIn);
  const std::string groupsQuery = Sprintf(
      "SELECT term_id, column_api_id, pool_id, lang, COUNT(*) AS count_obj FROM object_term "
      "WHERE term_id %s GROUP BY term_id, column_api_id, pool_id, lang ORDER BY term_id, "
      "column_api_id, pool_id, lang",
      idsIn);
  base::WithContext("loadTermsById failed", [&] {
    inParts(ids, [&](const std::vector<int64_t>& part) {
      rowsmith::Args args;
      if (pg) {
        args = {database::IdsParamOf(dialect, part).Arg};
      } else {
        args = {part};
      }
      std::vector<Term> found;
      tx.Query(found, wordsQuery, args);
      words.insert(words.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
      if (!counts) return;
      std::vector<UseCount> g;
      tx.Query(g, groupsQuery, args);
      groups.insert(groups.end(), std::make_move_iterator(g.begin()),
                    std::make_move_iterator(g.end()));
    });
  });
  // The words of all statements by the bytes of their text.
  std::sort(words.begin(), words.end(),
            [](const Term& a, const Term& b) { return a.Word < b.Word; });
  std::unordered_map<int64_t, size_t> at;
  at.reserve(words.size());
  out.reserve(words.size());
  for (Term& w : words) {
    at.emplace(w.ID, out.size());
    out.push_back(DumpTerm{std::move(w), 0, {}, {}});
  }
  if (!counts) return out;

  const global::Context& ctx = tx.Ctx();
  const auto* dm = ctx.Find(datamodel::kCurrentKey);
  // The column and the contexts of a group depend on its column, pool and
  // language only, which the groups of many words share.
  struct Shared {
    const datamodel::Column* column = nullptr;
    std::vector<std::string> contexts;
  };
  std::map<std::tuple<int64_t, int64_t, std::string_view>, Shared> shared;
  // The groups' words and shared parts, then each word's contexts sized
  // once: a common word gathers hundreds of them.
  constexpr size_t kNone = size_t(-1);
  std::vector<std::pair<size_t, const Shared*>> found(groups.size(), {kNone, nullptr});
  std::vector<size_t> sizes(out.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    const UseCount& g = groups[i];
    auto it = at.find(g.TermID);
    if (it == at.end() || dm == nullptr || g.ColumnApiID == 0) continue;
    auto [s, fresh] = shared.try_emplace({g.ColumnApiID, g.PoolID, g.Lang});
    if (fresh) {
      s->second.column = dm->ColumnByApiId(g.ColumnApiID);
      if (s->second.column != nullptr) {
        ObjectTerm use;
        use.ColumnApiID = g.ColumnApiID;
        use.PoolID = g.PoolID;
        use.Lang = g.Lang;
        base::WithContext("loadTermsById failed with context error",
                          [&] { s->second.contexts = contexts(ctx, use); });
      }
    }
    if (s->second.column == nullptr) continue;  // a column gone from the data model
    found[i] = {it->second, &s->second};
    sizes[it->second] += s->second.contexts.size();
  }
  for (size_t i = 0; i < out.size(); ++i) out[i].Context.reserve(sizes[i]);
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto [term, s] = found[i];
    if (term == kNone) continue;
    const UseCount& g = groups[i];
    DumpTerm& t = out[term];
    t.Context.insert(t.Context.end(), s->contexts.begin(), s->contexts.end());
    t.CountObj += g.CountObj;
    if (!uses) continue;
    DumpObjectTerm group;
    group.Use.TermID = g.TermID;
    group.Use.ColumnApiID = g.ColumnApiID;
    group.Use.PoolID = g.PoolID;
    group.Use.Lang = g.Lang;
    group.CountObj = g.CountObj;
    group.Column = s->column;
    t.ObjectTerms.push_back(std::move(group));
  }
  return out;
}

std::vector<std::string> contexts(const global::Context& ctx, const ObjectTerm& use) {
  const auto* dm = ctx.Find(datamodel::kCurrentKey);
  const datamodel::Column* column =
      dm != nullptr && use.ColumnApiID != 0 ? dm->ColumnByApiId(use.ColumnApiID) : nullptr;
  if (column == nullptr || column->Table() == nullptr) {
    throw base::Error(Sprintf("ColumnApiID %d not found", use.ColumnApiID));
  }
  const datamodel::Table* top = column->Table()->Path().front();
  std::vector<std::string> out;
  for (const auto& mask : top->Masks) {
    if (use.ColumnApiID >= 0) {
      // A mask that leaves the column out neither shows nor searches it: it
      // adds no context, and the other masks of the table still do.
      const datamodel::Field* f = mask->FieldByColumnApiIdDeep(use.ColumnApiID);
      if (f == nullptr) continue;
      if (f->StandardOrder <= 0 && !f->SearchFulltext && !f->SearchExpert) continue;
    }
    // "<mask>:<pool>[:<lang>]" and "<mask>:<pool>:<column>[:<lang>]".
    std::string head;
    AppendInt(head, mask->ApiId);
    head += ':';
    AppendInt(head, use.PoolID);
    std::string withColumn = head;
    withColumn += ':';
    AppendInt(withColumn, use.ColumnApiID);
    if (!use.Lang.empty()) {
      head += ':';
      head += use.Lang;
      withColumn += ':';
      withColumn += use.Lang;
    }
    out.push_back(std::move(head));
    out.push_back(std::move(withColumn));
  }
  return out;
}

TermApi ObjectToApiIndex(const DumpTerm& t) {
  TermApi doc;
  doc.Term.ID = t.Term.ID;
  doc.Term.Term = t.Term.Word;
  doc.Term.Count = t.CountObj;
  doc.Term.Context = t.Context;
  return doc;
}

TermApi ObjectToApiDump(const DumpTerm& t) { return ObjectToApiIndex(t); }

std::string DebugApi(const DumpTerm& t) {
  try {
    return json::Write(json::Encode(ObjectToApiDump(t)), {.Indent = "   ", .EscapeHtml = false});
  } catch (const std::exception& e) {
    throw base::Panic(Sprintf("Error in json marshal: %s.", e.what()));
  }
}

}  // namespace vyro::object
