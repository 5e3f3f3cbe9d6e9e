/*
 * Decodes the JSON text of a search answer into SearchResult and its nested records, and reads
 * typed lists out of a hit's raw fields. FromJson starts a cursor on the body, and Decode hands
 * each record to its DecodeJson overload, most of them made from the tables of keys and members
 * below. Field values of a hit stay raw text at that stage; Strings and Float64s open a second
 * cursor on one field's text when they are called.
 */
#include "elastic/search_result.h"

#include "base/error.h"
#include "elastic/answer_decode.h"

namespace elastic {

using detail::Cursor;
using detail::Decode;

// The records of the answer: a value of the wrong type fails the answer.
void DecodeJson(Cursor& c, TotalHits& r);
// Declared ahead of the bodies because the records refer to each other: a hit holds inner hits,
// which hold hits again.
void DecodeJson(Cursor& c, SearchHit& r);
void DecodeJson(Cursor& c, SearchHitInnerHits& r);
void DecodeJson(Cursor& c, NestedHit& r);
void DecodeJson(Cursor& c, SearchExplanation& r);
void DecodeJson(Cursor& c, SearchHitFields& r);
void DecodeJson(Cursor& c, ShardsInfo& r);
void DecodeJson(Cursor& c, ShardOperationFailedException& r);
void DecodeJson(Cursor& c, SearchResultCluster& r);
void DecodeJson(Cursor& c, ErrorDetails& r);
void DecodeJson(Cursor& c, ScriptErrorPosition& r);
void DecodeJson(Cursor& c, SearchProfile& r);
void DecodeJson(Cursor& c, SearchProfileShardResult& r);
void DecodeJson(Cursor& c, QueryProfileShardResult& r);
void DecodeJson(Cursor& c, ProfileResult& r);
void DecodeJson(Cursor& c, SearchSuggestion& r);
void DecodeJson(Cursor& c, SearchSuggestionOption& r);

// Tries the object form first and turns to the bare count only after a type mismatch; other errors
// pass straight through. For 42, Members fails, the cursor goes back, the first character is a
// digit, and the result is {42, "eq"}.
void DecodeJson(Cursor& c, TotalHits& r) {
  // {"value": n, "relation": "eq"} since version 7, a bare count before.
  Cursor::State s = c.Save();
  try {
    c.Members("total hits", [&](std::string_view key) {
      if (key == "value") {
        Decode(c, r.Value);
      } else if (key == "relation") {
        Decode(c, r.Relation);
      } else {
        // An unknown key is tolerated, but its value still has to be consumed so that the cursor
        // stands at the next member.
        c.Skip();
      }
    });
  } catch (const detail::TypeMismatch&) {
    // The place of the failure is kept before rewinding, since the fallback moves the cursor and
    // may fail as well.
    Cursor::State failed = c.Save();
    c.Restore(s);
    char first = c.Peek();
    // Tells a bare number from an object with a bad member: the latter starts with "{" and keeps
    // its original error.
    if (first == '-' || (first >= '0' && first <= '9')) {
      int64_t value = 0;
      try {
        Decode(c, value);
        // Replaces the whole record, so nothing from the first attempt can remain in it.
        r = {value, "eq"};
        return;
      } catch (const detail::TypeMismatch&) {
      }
    }
    // Puts the cursor back where the object form failed, so the caller finds it as if no second
    // attempt had been made.
    c.Restore(failed);
    // Rethrows the first mismatch, not the one from reading the number: that inner handler has
    // already ended.
    throw;
  }
}

// clang-format off
VYRO_ELASTIC_PLAIN(SearchHits,
    VYRO_ELASTIC_KEY("total", TotalHits)
    VYRO_ELASTIC_KEY("max_score", MaxScore)
    VYRO_ELASTIC_KEY("hits", Hits))
VYRO_ELASTIC_PLAIN(SearchHit,
    VYRO_ELASTIC_KEY("_score", Score)
    VYRO_ELASTIC_KEY("_index", Index)
    VYRO_ELASTIC_KEY("_type", Type)
    VYRO_ELASTIC_KEY("_id", Id)
    VYRO_ELASTIC_KEY("_uid", Uid)
    VYRO_ELASTIC_KEY("_routing", Routing)
    VYRO_ELASTIC_KEY("_parent", Parent)
    VYRO_ELASTIC_KEY("_version", Version)
    VYRO_ELASTIC_KEY("_seq_no", SeqNo)
    VYRO_ELASTIC_KEY("_primary_term", PrimaryTerm)
    VYRO_ELASTIC_KEY("sort", Sort)
    VYRO_ELASTIC_KEY("highlight", Highlight)
    VYRO_ELASTIC_KEY("_source", Source)
    VYRO_ELASTIC_KEY("fields", Fields)
    VYRO_ELASTIC_KEY("_explanation", Explanation)
    VYRO_ELASTIC_KEY("matched_queries", MatchedQueries)
    VYRO_ELASTIC_KEY("inner_hits", InnerHits)
    VYRO_ELASTIC_KEY("_nested", Nested)
    VYRO_ELASTIC_KEY("_shard", Shard)
    VYRO_ELASTIC_KEY("_node", Node))
VYRO_ELASTIC_PLAIN(SearchHitInnerHits,
    VYRO_ELASTIC_KEY("hits", Hits))
VYRO_ELASTIC_PLAIN(NestedHit,
    VYRO_ELASTIC_KEY("field", Field)
    VYRO_ELASTIC_KEY("offset", Offset)
    VYRO_ELASTIC_KEY("_nested", Child))
VYRO_ELASTIC_PLAIN(SearchExplanation,
    VYRO_ELASTIC_KEY("value", Value)
    VYRO_ELASTIC_KEY("description", Description)
    VYRO_ELASTIC_KEY("details", Details))
VYRO_ELASTIC_PLAIN(ShardsInfo,
    VYRO_ELASTIC_KEY("total", Total)
    VYRO_ELASTIC_KEY("successful", Successful)
    VYRO_ELASTIC_KEY("failed", Failed)
    VYRO_ELASTIC_KEY("failures", Failures)
    VYRO_ELASTIC_KEY("skipped", Skipped))
VYRO_ELASTIC_PLAIN(ShardOperationFailedException,
    VYRO_ELASTIC_KEY("shard", Shard)
    VYRO_ELASTIC_KEY("index", Index)
    VYRO_ELASTIC_KEY("status", Status)
    VYRO_ELASTIC_KEY("reason", Reason)
    VYRO_ELASTIC_KEY("_node", Node)
    VYRO_ELASTIC_KEY("primary", Primary))
VYRO_ELASTIC_PLAIN(SearchResultCluster,
    VYRO_ELASTIC_KEY("successful", Successful)
    VYRO_ELASTIC_KEY("total", Total)
    VYRO_ELASTIC_KEY("skipped", Skipped))
VYRO_ELASTIC_PLAIN(ErrorDetails,
    VYRO_ELASTIC_KEY("type", Type)
    VYRO_ELASTIC_KEY("reason", Reason)
    VYRO_ELASTIC_KEY("resource.type", ResourceType)
    VYRO_ELASTIC_KEY("resource.id", ResourceId)
    VYRO_ELASTIC_KEY("index", Index)
    VYRO_ELASTIC_KEY("phase", Phase)
    VYRO_ELASTIC_KEY("grouped", Grouped)
    VYRO_ELASTIC_KEY("caused_by", CausedBy)
    VYRO_ELASTIC_KEY("root_cause", RootCause)
    VYRO_ELASTIC_KEY("suppressed", Suppressed)
    VYRO_ELASTIC_KEY("failed_shards", FailedShards)
    VYRO_ELASTIC_KEY("header", Header)
    VYRO_ELASTIC_KEY("script_stack", ScriptStack)
    VYRO_ELASTIC_KEY("script", Script)
    VYRO_ELASTIC_KEY("lang", Lang)
    VYRO_ELASTIC_KEY("position", Position))
VYRO_ELASTIC_PLAIN(ScriptErrorPosition,
    VYRO_ELASTIC_KEY("offset", Offset)
    VYRO_ELASTIC_KEY("start", Start)
    VYRO_ELASTIC_KEY("end", End))
VYRO_ELASTIC_PLAIN(SearchProfile,
    VYRO_ELASTIC_KEY("shards", Shards))
VYRO_ELASTIC_PLAIN(SearchProfileShardResult,
    VYRO_ELASTIC_KEY("id", ID)
    VYRO_ELASTIC_KEY("searches", Searches)
    VYRO_ELASTIC_KEY("aggregations", Aggregations))
VYRO_ELASTIC_PLAIN(QueryProfileShardResult,
    VYRO_ELASTIC_KEY("query", Query)
    VYRO_ELASTIC_KEY("rewrite_time", RewriteTime)
    VYRO_ELASTIC_KEY("collector", Collector))
VYRO_ELASTIC_PLAIN(ProfileResult,
    VYRO_ELASTIC_KEY("type", Type)
    VYRO_ELASTIC_KEY("description", Description)
    VYRO_ELASTIC_KEY("time", NodeTime)
    VYRO_ELASTIC_KEY("time_in_nanos", NodeTimeNanos)
    VYRO_ELASTIC_KEY("breakdown", Breakdown)
    VYRO_ELASTIC_KEY("children", Children))
VYRO_ELASTIC_PLAIN(SearchSuggestion,
    VYRO_ELASTIC_KEY("text", Text)
    VYRO_ELASTIC_KEY("offset", Offset)
    VYRO_ELASTIC_KEY("length", Length)
    VYRO_ELASTIC_KEY("options", Options))
VYRO_ELASTIC_PLAIN(SearchSuggestionOption,
    VYRO_ELASTIC_KEY("text", Text)
    VYRO_ELASTIC_KEY("_index", Index)
    VYRO_ELASTIC_KEY("_type", Type)
    VYRO_ELASTIC_KEY("_id", Id)
    VYRO_ELASTIC_KEY("score", Score)
    VYRO_ELASTIC_KEY("_score", ScoreUnderscore)
    VYRO_ELASTIC_KEY("highlighted", Highlighted)
    VYRO_ELASTIC_KEY("collate_match", CollateMatch)
    VYRO_ELASTIC_KEY("freq", Freq)
    VYRO_ELASTIC_KEY("_source", Source)
    VYRO_ELASTIC_KEY("contexts", Contexts))
VYRO_ELASTIC_PLAIN(SearchResult,
    VYRO_ELASTIC_KEY("took", TookInMillis)
    VYRO_ELASTIC_KEY("terminated_early", TerminatedEarly)
    VYRO_ELASTIC_KEY("num_reduce_phases", NumReducePhases)
    VYRO_ELASTIC_KEY("_clusters", Clusters)
    VYRO_ELASTIC_KEY("_scroll_id", ScrollId)
    VYRO_ELASTIC_KEY("hits", Hits)
    VYRO_ELASTIC_KEY("suggest", Suggest)
    VYRO_ELASTIC_KEY("aggregations", Aggregations)
    VYRO_ELASTIC_KEY("timed_out", TimedOut)
    VYRO_ELASTIC_KEY("error", Error)
    VYRO_ELASTIC_KEY("profile", Profile)
    VYRO_ELASTIC_KEY("_shards", Shards)
    VYRO_ELASTIC_KEY("status", Status)
    VYRO_ELASTIC_KEY("pit_id", PitId))
// clang-format on

void DecodeJson(Cursor& c, SearchHitFields& r) {
  // The cast to the base class picks the decoding of a plain map of raw values; SearchHitFields
  // adds no data of its own to fill.
  detail::DecodeValue(c, static_cast<std::map<std::string, record::RawJson, std::less<>>&>(r));
}

// Fills a fresh result from the text. Nothing partial gets out: on an error the half-filled record
// is dropped with the exception.
SearchResult SearchResult::FromJson(std::string_view body) {
  // The aggregation results point into this copy of the body.
  auto owner = std::make_shared<const std::string>(body);
  // The cursor reads the shared copy, not the argument, and is given its owner too, so results
  // need not depend on the caller's buffer.
  Cursor c(*owner, &owner);
  SearchResult out;
  try {
    // Only an object is an answer; a list, a text, a number or null at the top is reported here
    // before Decode sees it.
    if (c.Peek() != '{') c.Mismatch("a search answer");
    Decode(c, out);
    c.End();
  } catch (const std::runtime_error& e) {
    // Runtime errors of decoding become base::Error with one common prefix. Other exceptions, such
    // as std::bad_alloc, pass unchanged.
    throw base::Error(std::string("search answer: ") + e.what());
  }
  return out;
}

// Gives 0 both for a true count of zero and for an answer without hits or without a total.
// Relation is not looked at, so with "gte" the number is only a lower bound.
int64_t SearchResult::TotalHits() const {
  return Hits && Hits->TotalHits ? Hits->TotalHits->Value : 0;
}

namespace {

// The elements of the field's list that read(cursor, out) takes.
template <class T, class Take>
std::optional<std::vector<T>> ListOf(const SearchHitFields& fields, std::string_view field,
                                     Take take) {
  auto it = fields.find(field);
  if (it == fields.end()) return std::nullopt;
  // Reads the text in place, without an owner: the map holds it for the whole call, and the
  // elements are copied into out.
  Cursor c(it->second.data, nullptr);
  // A missing field and a value that is no list both give nullopt, whereas an empty list gives an
  // empty vector.
  if (c.Peek() != '[') return std::nullopt;
  std::vector<T> out;
  c.Elements("list", [&] {
    // The contract of take: return true after consuming exactly one element, or false with the
    // cursor still at its start. Otherwise Skip would begin in the wrong place and upset the walk
    // through the list.
    if (!take(c, out)) c.Skip();
  });
  return out;
}

}  // namespace

// For ["a",1,"b"] the result is "a" and "b"; the 1 is declined and skipped.
std::optional<std::vector<std::string>> SearchHitFields::Strings(std::string_view field) const {
  return ListOf<std::string>(*this, field, [](Cursor& c, std::vector<std::string>& out) {
    if (c.Peek() != '"') return false;
    // The new element is added only after the quote was seen, and the text is read straight into
    // it.
    c.ReadString(out.emplace_back());
    return true;
  });
}

// For [1,"x",1e999,-2.5] the result is 1 and -2.5: the text fails the check of the first
// character, the huge number fails in Decode.
std::optional<std::vector<double>> SearchHitFields::Float64s(std::string_view field) const {
  return ListOf<double>(*this, field, [](Cursor& c, std::vector<double>& out) {
    char first = c.Peek();
    if (first != '-' && (first < '0' || first > '9')) return false;
    // A number beyond the double range counts as none.
    Cursor::State s = c.Save();
    double v = 0;
    try {
      detail::Decode(c, v);
    } catch (const detail::TypeMismatch&) {
      // Decode may have moved past part of the number, so the cursor returns to its start before
      // ListOf skips it.
      c.Restore(s);
      return false;
    }
    // Appended only once Decode has succeeded, so a refused number leaves no 0 behind.
    out.push_back(v);
    return true;
  });
}

}  // namespace elastic
