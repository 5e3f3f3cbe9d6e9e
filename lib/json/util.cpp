#include "json/util.h"

namespace json::detail {

std::string JsonTextOrFailure(const boost::json::value& v, const json::WriteOptions& options) {
  if (v.is_null()) return {};
  try {
    return json::Write(v, options);
  } catch (const base::Error& e) {
    return json::DebugText(v) + " [Json Error:" + e.Message() + "]";
  }
}

boost::json::value QueryToJson(const base::UrlValues& query) {
  boost::json::object obj;
  for (const auto& [name, values] : query) {
    if (values.empty()) continue;
    const std::string& raw = values.front();
    boost::json::value v;
    try {
      v = json::ParseStrict(raw);
    } catch (const base::Error&) {
      v = raw;
    }
    if (v.is_string() && v.get_string().empty()) continue;
    obj[name] = std::move(v);
  }
  return obj;
}

}  // namespace json::detail
