/*
 * Renders one source filter in two forms, a JSON value and URL parameters, and in both the flag is
 * checked before the lists.
 */
#include "elastic/fetch_source_context.h"

#include <boost/json.hpp>

#include "elastic/settings.h"

namespace elastic {

namespace {

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

}  // namespace

boost::json::value FetchSourceContext::Source() const {
  if (!fetchSource_) return false;
  if (includes_.empty() && excludes_.empty()) return true;
  boost::json::object o;
  PutIfAny(o, "includes", includes_);
  PutIfAny(o, "excludes", excludes_);
  return o;
}

base::UrlValues FetchSourceContext::Query() const {
  base::UrlValues q;
  if (!fetchSource_) {
    q["_source"] = {"false"};
    return q;
  }
  // With the flag on and both lists empty no parameter is set, where Source gives true.
  if (!includes_.empty()) q["_source_includes"] = {JoinNames(includes_)};
  if (!excludes_.empty()) q["_source_excludes"] = {JoinNames(excludes_)};
  return q;
}

}  // namespace elastic
