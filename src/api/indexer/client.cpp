#include "api/indexer/client.h"

#include <boost/json.hpp>

#include "base/error.h"
#include "base/query.h"
#include "core/global/context.h"
#include "elastic/transport.h"
#include "json/json.h"

namespace vyro::indexer {

namespace json = boost::json;

namespace {

void CheckContext(const global::Context& ctx, std::string_view what) {
  if (ctx.Done()) throw base::Error(std::string(what) + ": " + std::string(ctx.Err()));
}

// The engine's reason for a failed answer, else its body.
std::string Reason(const elastic::Reply& reply) {
  std::string text = "status " + std::to_string(reply.status);
  try {
    json::value v = json::parse(reply.body);
    if (const json::value* err = v.is_object() ? v.get_object().if_contains("error") : nullptr) {
      if (err->is_object()) {
        if (const json::value* r = err->get_object().if_contains("reason"); r && r->is_string()) {
          return text + ": " + std::string(r->get_string());
        }
      } else if (err->is_string()) {
        return text + ": " + std::string(err->get_string());
      }
    }
  } catch (const std::exception&) {
  }
  return text;
}

}  // namespace

json::value SearchSource::Source() const {
  json::value body = Body.Source();
  for (const auto& [key, value] : Custom) body.as_object()[key] = value;
  return body;
}

ESClient::ESClient(std::shared_ptr<elastic::Transport> transport)
    : transport_(std::move(transport)) {}

elastic::SearchResult ESClient::Search(const global::Context& ctx, std::string_view index,
                                       const SearchSource& source) const {
  CheckContext(ctx, "search failed");
  std::string target = "/";
  base::AppendPathEscaped(target, index, false);
  target += "/_search";
  elastic::Reply reply;
  try {
    reply = transport_->Send("POST", target, ::json::Write(source.Source()));
  } catch (const std::exception& e) {
    throw base::Wrap(e, "search failed");
  }
  if (reply.status != 200) throw base::Error("search failed: " + Reason(reply));
  try {
    return elastic::SearchResult::FromJson(reply.body);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "search failed");
  }
}

std::map<std::string, IndexStats> ESClient::GetIndicesStats(
    const global::Context& ctx, const std::vector<std::string>& indices) const {
  CheckContext(ctx, "GetIndicesStats failed");
  std::string target = "/";
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i > 0) target += ',';
    base::AppendPathEscaped(target, indices[i], false);
  }
  target += "/_stats/store?human=true";
  elastic::Reply reply;
  try {
    reply = transport_->Send("GET", target, "");
  } catch (const std::exception& e) {
    throw base::Wrap(e, "GetIndicesStats failed");
  }
  if (reply.status != 200) throw base::Error("GetIndicesStats failed: " + Reason(reply));
  std::map<std::string, IndexStats> out;
  try {
    json::value v = json::parse(reply.body);
    const json::object& per = v.at("indices").as_object();
    for (const auto& [name, stats] : per) {
      boost::system::error_code ec;
      const json::value* size = stats.find_pointer("/total/store/size", ec);
      out[std::string(name)].Store =
          size && size->is_string() ? std::string(size->get_string()) : "";
    }
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Decoding indices stats failed");
  }
  return out;
}

}  // namespace vyro::indexer
