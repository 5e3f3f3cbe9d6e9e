/*
 * Turns a filled search request into its JSON value. The setters only store or adjust members;
 * SearchSource::Source later walks them in a fixed order, asks the held components for their own
 * values and leaves out what was not set. The nesting can repeat: an InnerHit wraps a
 * SearchSource, which may hold a CollapseBuilder with another InnerHit. MarshalJSON writes the
 * finished value as text.
 */
#include "elastic/search_source.h"

#include <boost/json.hpp>

#include "elastic/settings.h"
#include "json/json.h"

namespace elastic {

namespace json = boost::json;

json::value IndexBoost::Source() const { return Wrap(Index, Boost); }

// One object per entry inside an array, so the order and a repeated index survive, which a single
// object would lose. SearchSource::Source tests Entries before calling, so the null does not reach
// its body.
json::value IndexBoosts::Source() const {
  if (Entries.empty()) return nullptr;
  json::array a;
  a.reserve(Entries.size());
  for (const auto& b : Entries) a.push_back(b.Source());
  return a;
}

SearchSource& SearchSource::Sort(std::string field, bool ascending) {
  auto info = std::make_shared<SortInfo>();
  info->Field = std::move(field);
  info->Ascending = ascending;
  sorters_.push_back(std::move(info));
  return *this;
}

SearchSource& SearchSource::SortWithInfo(const SortInfo& info) {
  // Being a copy, the sorter does not follow later changes to info, unlike those added by SortBy.
  sorters_.push_back(std::make_shared<SortInfo>(info));
  return *this;
}

SearchSource& SearchSource::FetchSource(bool flag) {
  // Changing the held filter keeps its include and exclude lists, but the change also shows to
  // whoever shares that filter.
  if (fetchSource_) {
    fetchSource_->SetFetchSource(flag);
  } else {
    fetchSource_ = NewFetchSourceContext(flag);
  }
  return *this;
}

SearchSource& SearchSource::FetchSourceIncludeExclude(std::vector<std::string> includes,
                                                      std::vector<std::string> excludes) {
  // A new filter replaces the held one, so one shared through FetchSourceContext stays as it was.
  fetchSource_ = NewFetchSourceContext(true);
  for (auto& name : includes) fetchSource_->Include(std::move(name));
  for (auto& name : excludes) fetchSource_->Exclude(std::move(name));
  return *this;
}

elastic::Highlight& SearchSource::Highlighter() {
  // Hold the returned reference no longer than the highlight itself: a later Highlight call may
  // release it.
  if (!highlight_) highlight_ = NewHighlight();
  return *highlight_;
}

SearchSource& SearchSource::InnerHit(std::string name,
                                     std::shared_ptr<const elastic::InnerHit> hit) {
  innerHits_[std::move(name)] = std::move(hit);
  return *this;
}

SearchSource& SearchSource::Collapse(std::shared_ptr<const CollapseBuilder> collapse) {
  collapse_ = std::move(collapse);
  return *this;
}

json::value SearchSource::Source() const {
  json::object o;
  // Only -1 means unset, so an explicit 0 is written.
  if (from_ != -1) o["from"] = from_;
  if (size_ != -1) o["size"] = size_;
  PutIfNotEmpty(o, "timeout", timeout_);
  PutIfSet(o, "terminate_after", terminateAfter_);
  PutChild(o, "query", query_);
  PutChild(o, "post_filter", postFilter_);
  PutIfSet(o, "min_score", minScore_);
  PutIfSet(o, "version", version_);
  PutIfSet(o, "explain", explain_);
  // A plain bool, so Profile(false) gives the same body as no call.
  if (profile_) o["profile"] = true;
  PutChild(o, "_source", fetchSource_);
  // No list writes no key, one name writes a bare string, and an empty or longer list writes an
  // array.
  if (storedFields_) {
    if (storedFields_->size() == 1) {
      o["stored_fields"] = storedFields_->front();
    } else {
      o["stored_fields"] = TextList(*storedFields_);
    }
  }
  if (!docvalueFields_.empty()) {
    json::array a;
    a.reserve(docvalueFields_.size());
    for (const auto& f : docvalueFields_) a.push_back(f.Source());
    o["docvalue_fields"] = std::move(a);
  }
  if (!scriptFields_.empty()) {
    json::object fields;
    // Keyed by field name: of two script fields with one name, the later wins.
    for (const auto& f : scriptFields_) fields[f->FieldName] = f->Source();
    o["script_fields"] = std::move(fields);
  }
  if (!sorters_.empty()) {
    json::array a;
    a.reserve(sorters_.size());
    for (const auto& s : sorters_) a.push_back(s->Source());
    o["sort"] = std::move(a);
  }
  PutIfSet(o, "track_scores", trackScores_);
  PutIfSet(o, "track_total_hits", trackTotalHits_);
  if (!searchAfter_.empty())
    o["search_after"] = json::array(searchAfter_.begin(), searchAfter_.end());
  PutChild(o, "slice", slice_);
  if (!indexBoosts_.Entries.empty()) o["indices_boost"] = indexBoosts_.Source();
  if (!aggregations_.empty()) {
    json::object aggs;
    for (const auto& [name, agg] : aggregations_) aggs[name] = agg->Source();
    o["aggregations"] = std::move(aggs);
  }
  PutChild(o, "highlight", highlight_);
  // The global text shares the object with the suggesters' names and is written only when there is
  // a suggester.
  if (!suggesters_.empty()) {
    json::object suggest;
    for (const auto& s : suggesters_) suggest[s->Name()] = s->Source(false);
    PutIfNotEmpty(suggest, "text", globalSuggestText_);
    o["suggest"] = std::move(suggest);
  }
  if (!rescores_.empty()) {
    json::array steps;
    for (const auto& r : rescores_) {
      if (r->IsEmpty()) continue;
      // The default must arrive before Source reads the window. This method is const, yet the
      // shared rescore changes.
      r->DefaultRescoreWindowSize(defaultRescoreWindowSize_);
      steps.push_back(r->Source());
    }
    // Empty steps were skipped, so the form depends on those left: three rescorers with two empty
    // give a bare object, and all empty give null.
    if (steps.size() == 1) {
      o["rescore"] = std::move(steps.front());
    } else if (steps.empty()) {
      o["rescore"] = nullptr;
    } else {
      o["rescore"] = std::move(steps);
    }
  }
  PutIfAny(o, "stats", stats_);
  PutChild(o, "collapse", collapse_);
  PutIfSet(o, "seq_no_primary_term", seqNoAndPrimaryTerm_);
  if (!innerHits_.empty()) {
    json::object hits;
    for (const auto& [name, hit] : innerHits_) {
      // Path wins over type, and an inner hit with neither is left out. Path "_tags" under the
      // name "t" gives {"t":{"path":{"_tags":{...}}}}.
      if (!hit->PathName().empty()) {
        hits[name] = Wrap("path", Wrap(hit->PathName(), hit->Source()));
      } else if (!hit->TypeName().empty()) {
        hits[name] = Wrap("type", Wrap(hit->TypeName(), hit->Source()));
      }
    }
    o["inner_hits"] = std::move(hits);
  }
  PutChild(o, "pit", pointInTime_);
  PutChild(o, "runtime_mappings", runtimeMappings_);
  return o;
}

// The leading :: is needed because json alone means boost::json inside this namespace.
std::string SearchSource::MarshalJSON() const { return ::json::Write(Source()); }

json::value InnerHit::Source() const {
  json::value body = source_.Source();
  // The pointer reaches into body, so the name is added in place and returned with it.
  json::object* o = body.if_object();
  if (o == nullptr) return nullptr;
  PutIfNotEmpty(*o, "name", name_);
  return body;
}

json::value CollapseBuilder::Source() const {
  json::object o{{"field", field_}};
  // Here the inner hit stands without the path or type wrapper that SearchSource::Source puts
  // around its own.
  PutChild(o, "inner_hits", innerHit_);
  PutIfSet(o, "max_concurrent_group_searches", maxConcurrentGroupRequests_);
  return o;
}

}  // namespace elastic
