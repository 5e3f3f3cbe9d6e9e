#include "api/indexer/client.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "api/indexer/bulk.h"
#include "api/indexer/elastic_config.h"
#include "api/indexer/request_log.h"
#include "base/error.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "core/config/secrets.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "http/status.h"
#include "json/codec.h"
#include "json/json.h"
#include "metrics/metrics.h"

namespace vyro::indexer {

namespace json = boost::json;

namespace {

constexpr int kConnectRetries = 10;

void CheckContext(const global::Context& ctx, std::string_view what) {
  if (ctx.Done()) throw base::Error(std::string(what) + ": " + std::string(ctx.Err()));
}

// The read indexes a reindex's switch has put in the place of those the
// target names: a request keeps the index names it started with, while a
// switch stores new ones and deletes the old indexes at once. Each name of
// the (comma-separated) target that is the context's base or object read
// index is replaced by the stored one, read outside the caller's
// transaction; none when nothing changed or the names cannot be read.
std::optional<std::string> SwitchedReadIndexes(const global::Context& ctx,
                                               std::string_view target) {
  const systemconfig::Config* cached = ctx.Find(systemconfig::kSystemConfigKey);
  if (cached == nullptr || !global::G().DB) return std::nullopt;
  systemconfig::Config stored;
  try {
    systemconfig::Load(database::Tx(ctx, global::G().DB), stored);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (stored.UUID.empty()) return std::nullopt;
  std::string out;
  bool changed = false;
  for (size_t from = 0; from <= target.size();) {
    size_t comma = target.find(',', from);
    if (comma == std::string_view::npos) comma = target.size();
    const std::string_view part = target.substr(from, comma - from);
    from = comma + 1;
    std::string name(part);
    if (name == cached->IndexNames.BaseRead) {
      name = stored.IndexNames.BaseRead;
    } else if (name == cached->IndexNames.ObjectRead) {
      name = stored.IndexNames.ObjectRead;
    }
    changed = changed || name != part;
    out += (out.empty() ? "" : ",") + name;
  }
  if (!changed) return std::nullopt;
  return out;
}

// The engine's error answer as an error value.
base::Error EngineError(const elastic::Reply& reply) {
  return NewErrorResponse(reply.body).Error();
}

// The configured addresses for texts: "[a b]", passwords masked.
std::string AddressList(const std::vector<std::string>& addresses) {
  std::string out = "[";
  for (size_t i = 0; i < addresses.size(); ++i) {
    std::string a = addresses[i];
    config::MaskURLSetting(a);
    if (i > 0) out += ' ';
    out += a;
  }
  return out + "]";
}

// Go's %v of a list of causes: "[{<causes> <type> <reason>} ...]".
void AppendCauses(std::string& out, const std::vector<ErrorResponseReason>& causes) {
  out += '[';
  for (size_t i = 0; i < causes.size(); ++i) {
    if (i > 0) out += ' ';
    out += '{';
    AppendCauses(out, causes[i].RootCause);
    out += ' ' + causes[i].Type + ' ' + causes[i].Reason + '}';
  }
  out += ']';
}

json::value CausesJson(const std::vector<ErrorResponseReason>& causes) {
  if (causes.empty()) return nullptr;
  json::array out;
  for (const auto& c : causes) {
    json::object o;
    o["root_cause"] = CausesJson(c.RootCause);
    o["type"] = c.Type;
    o["reason"] = c.Reason;
    out.emplace_back(std::move(o));
  }
  return out;
}

template <class T>
T DecodeBody(std::string_view body) {
  T out;
  ::json::Decode(::json::ParseStrict(body), out);
  return out;
}

// The node of one index in a mapping answer.
struct IndexMappings {
  FieldMapping Mappings;

  static constexpr auto Fields() {
    return record::Describe(record::Field("Mappings", &IndexMappings::Mappings).Json("mappings"));
  }
};

[[maybe_unused]] const bool kHistogramsRegistered = (DocSizeHistogram(), SearchHistogram(), true);

}  // namespace

// ---------------------------------------------------------------------------
// Error answers

std::string ErrorResponse::String() const {
  std::string causes;
  AppendCauses(causes, ErrorValue.RootCause);
  std::string text =
      base::Sprintf("%s [Status: %d] [Reason: %s]", ErrorValue.Reason, Status, causes);
  if (!ErrorValue.RootCause.empty()) {
    text = base::Sprintf("%s [Reason: %s]", text, ::json::Write(CausesJson(ErrorValue.RootCause)));
  }
  return text;
}

ErrorResponse NewErrorResponse(std::string_view body) {
  ErrorResponse out;
  try {
    json::value v = ::json::ParseStrict(body);
    if (const json::object* o = v.if_object()) {
      if (const json::value* e = o->if_contains("error"); e && e->is_string()) {
        out.ErrorValue.Reason = std::string(e->get_string());
        if (const json::value* s = o->if_contains("status")) ::json::Decode(*s, out.Status);
        return out;
      }
    }
    ::json::Decode(v, out);
  } catch (const std::exception& e) {
    out = ErrorResponse{};
    out.ErrorValue.Reason = e.what();
  }
  return out;
}

ErrorResponse NewErrorResponseFromReader(std::istream& in) {
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    ErrorResponse out;
    out.ErrorValue.Reason = "read error";
    return out;
  }
  return NewErrorResponse(buf.str());
}

// ---------------------------------------------------------------------------
// Names, metrics, search body

void CheckIndexName(std::string_view index) {
  auto refuse = [&] { throw base::Error(base::Sprintf("invalid index name %q", index)); };
  if (index.empty() || index.size() > 255 || index == "." || index == "..") refuse();
  if (index[0] == '_' || index[0] == '-' || index[0] == '+') refuse();
  for (char c : index) {
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) refuse();
    if (std::string_view("\\/*?\"<>| ,#:").find(c) != std::string_view::npos) refuse();
  }
}

std::string IndexPath(std::string_view index) {
  CheckIndexName(index);
  std::string out = "/";
  base::AppendPathEscaped(out, index, false);
  return out;
}

metrics::HistogramVec& DocSizeHistogram() {
  static const std::shared_ptr<metrics::HistogramVec> h = [] {
    auto vec = std::make_shared<metrics::HistogramVec>(
        metrics::HistogramOpts{"vyro",
                               "elastic",
                               "doc_size",
                               "Document sizes in elastic in Mb",
                               {0.1, 0.5, 1, 10, 50, 100}},
        std::vector<std::string>{"type"});
    metrics::DefaultRegistry().Register(vec);
    return vec;
  }();
  return *h;
}

metrics::HistogramVec& SearchHistogram() {
  static const std::shared_ptr<metrics::HistogramVec> h = [] {
    auto vec = std::make_shared<metrics::HistogramVec>(
        metrics::HistogramOpts{"vyro",
                               "elastic",
                               "search",
                               "Number of HTTP requests",
                               {0.01, 0.05, 0.1, 0.5, 1, 2, 5}},
        std::vector<std::string>{"code"});
    metrics::DefaultRegistry().Register(vec);
    return vec;
  }();
  return *h;
}

void SearchSource::AddCustom(std::string key, json::value value) {
  Custom[std::move(key)] = std::move(value);
}

json::value SearchSource::Source() const {
  json::value body = Body.Source();
  for (const auto& [key, value] : Custom) body.as_object()[key] = value;
  return body;
}

// ---------------------------------------------------------------------------
// Connecting

ESClient::ESClient(std::shared_ptr<elastic::Transport> transport, Info info, bool authenticated,
                   std::shared_ptr<const RequestLog> requestLog)
    : transport_(std::move(transport)),
      info_(std::move(info)),
      authenticated_(authenticated),
      requestLog_(std::move(requestLog)) {}

std::shared_ptr<ESClient> NewClient(const global::Context& ctx,
                                    const ElasticClientSettings& settings,
                                    const ClientOptions& options) {
  const logging::Logger& log = global::Log(ctx);
  std::shared_ptr<elastic::Transport> transport;
  try {
    elastic::TransportOptions opts;
    opts.addresses = settings.Addresses;
    opts.username = settings.Username;
    opts.password = settings.Password;
    transport = std::make_shared<elastic::Transport>(std::move(opts));
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Init new client failed");
  }
  const std::string addresses = AddressList(settings.Addresses);
  if (!settings.Password.empty()) {
    for (const std::string& a : settings.Addresses) {
      if (a.starts_with("http://")) {
        log.Warn()
            .Str("addresses", addresses)
            .Msg("Elastic password is sent unencrypted over plain http");
        break;
      }
    }
  }
  elastic::Reply reply;
  for (int count = 1;; ++count) {
    try {
      reply = transport->Send("GET", "/", "");
      // Else a wrong password would connect and every later request fail.
      if (reply.status >= 300) {
        throw base::Wrap(EngineError(reply), base::Sprintf("status %d", reply.status));
      }
      break;
    } catch (const std::exception& e) {
      base::WrapError err =
          base::Wrap(e, base::Sprintf("Getting Elastic info failed: %s", addresses));
      if (count > kConnectRetries) throw err;
      log.Warn().Err(err).Msgf("Elastic connect: Try %d/%d failed. Trying again in 5 seconds",
                               count, kConnectRetries);
      std::this_thread::sleep_for(options.RetryPause);
    }
  }
  Info info;
  try {
    info = DecodeBody<Info>(reply.body);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unmarshal Info failed");
  }
  std::shared_ptr<const RequestLog> requestLog;
  if (settings.RequestLogger != ElasticRequestLogger::kNone && options.RequestLogTo != nullptr) {
    requestLog = std::make_shared<RequestLog>(settings.RequestLogger, *options.RequestLogTo,
                                              settings.Addresses.front());
  }
  return std::make_shared<ESClient>(std::move(transport), std::move(info),
                                    !settings.Username.empty(), std::move(requestLog));
}

// ---------------------------------------------------------------------------
// Requests

elastic::Reply ESClient::Request(const global::Context& ctx, std::string_view method,
                                 std::string_view target, std::string_view body) const {
  const logging::Logger& log = global::Log(ctx);
  log.Trace()
      .Str("method", method)
      .Str("target", target)
      .Str("Content-Type", "application/json")
      .Str("Authorization", authenticated_ ? "[redacted]" : "")
      .Int("bytes", static_cast<int64_t>(body.size()))
      .Msg("Elastic request");
  const auto start = std::chrono::steady_clock::now();
  elastic::Reply reply = transport_->Send(method, target, body);
  if (requestLog_) {
    requestLog_->Write(method, target, body, reply.status, reply.body,
                       std::chrono::steady_clock::now() - start);
  }
  log.Trace()
      .Str("method", method)
      .Str("target", target)
      .Int("status", reply.status)
      .Int("bytes", static_cast<int64_t>(reply.body.size()))
      .Msg("Elastic answer");
  return reply;
}

namespace {

template <class T>
T AnalyzeAnswer(const global::Context& ctx, const elastic::Reply& reply) {
  if (reply.body.empty()) throw base::Error("analyze: <nil> response body");
  if (reply.status != 200) {
    const ErrorResponse err = NewErrorResponse(reply.body);
    global::Log(ctx).Error().Str("error", err.String()).Msg("Elastic analyze failed");
    throw base::Error(
        base::Sprintf("Error from Elastic: %d %s", reply.status, http::StatusText(reply.status)));
  }
  return DecodeBody<T>(reply.body);
}

}  // namespace

AnalyzeTokenResponse ESClient::Analyze(const global::Context& ctx, std::string_view index,
                                       const AnalyzeRequest& request) const {
  const std::string target = index.empty() ? "/_analyze" : IndexPath(index) + "/_analyze";
  const elastic::Reply reply = Request(ctx, "POST", target, ::json::Write(::json::Encode(request)));
  return AnalyzeAnswer<AnalyzeTokenResponse>(ctx, reply);
}

AnalyzeDetailResponse ESClient::AnalyzeWithDetail(const global::Context& ctx,
                                                  std::string_view analyzer,
                                                  std::string_view text) const {
  AnalyzeRequest request;
  request.Text = {std::string(text)};
  request.Analyzer = std::string(analyzer);
  request.Explain = true;
  const elastic::Reply reply =
      Request(ctx, "POST", "/_analyze", ::json::Write(::json::Encode(request)));
  return AnalyzeAnswer<AnalyzeDetailResponse>(ctx, reply);
}

std::string ESClient::Get(const global::Context& ctx, std::string_view index,
                          std::string_view id) const {
  const std::string failure = base::Sprintf("get doc %s failed", id);
  elastic::Reply reply;
  try {
    CheckContext(ctx, "request");
    if (id.empty()) throw base::Error("empty document id");
    std::string target = IndexPath(index) + "/_doc/";
    base::AppendPathEscaped(target, id, false);
    reply = Request(ctx, "GET", target + "?pretty", "");
  } catch (const std::exception& e) {
    throw DocError(failure, base::Capture(e), "");
  }
  if (reply.status < 300) return std::move(reply.body);
  throw DocError(failure, EngineError(reply).Clone(), std::move(reply.body));
}

std::shared_ptr<const base::Error> ESClient::Unreachable(const global::Context& ctx) const {
  try {
    const elastic::Reply reply = Request(ctx, "GET", "/", "");
    if (!UndeliveredStatus(reply.status)) return nullptr;
    return base::Wrap(EngineError(reply), base::Sprintf("status %d", reply.status)).Clone();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    return base::Capture(e);
  }
}

elastic::Reply ESClient::GetOk(const global::Context& ctx,
                               const std::function<std::string()>& target,
                               const char* failure) const {
  elastic::Reply reply;
  try {
    CheckContext(ctx, "request");
    reply = Request(ctx, "GET", target(), "");
  } catch (const std::exception& e) {
    throw base::Wrap(e, failure);
  }
  // An error answer would otherwise fail as an answer that does not decode.
  if (reply.status != 200) throw base::Wrap(EngineError(reply), failure);
  return reply;
}

FieldMapping ESClient::GetMapping(std::string_view index) const {
  const elastic::Reply reply = GetOk(
      global::Context(), [&] { return IndexPath(index) + "/_mapping"; }, "GetMapping failed");
  std::map<std::string, IndexMappings> decoded;
  try {
    decoded = DecodeBody<std::map<std::string, IndexMappings>>(reply.body);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Decoding mapping failed");
  }
  auto it = decoded.find(std::string(index));
  if (it == decoded.end()) {
    throw base::Error(base::Sprintf("Unable find find mapping for index %q", index));
  }
  return std::move(it->second.Mappings);
}

FieldCapsContainer ESClient::GetCapFields(std::string_view index) const {
  const elastic::Reply reply = GetOk(
      global::Context(), [&] { return IndexPath(index) + "/_field_caps?fields=*"; },
      "GetCapFields failed");
  try {
    return DecodeBody<FieldCapsContainer>(reply.body);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Decoding cap fields failed");
  }
}

std::map<std::string, IndexStats> ESClient::GetIndicesStats(
    const global::Context& ctx, const std::vector<std::string>& indices) const {
  auto target = [&] {
    std::string names;
    for (const std::string& index : indices) {
      names += names.empty() ? "" : ",";
      names += IndexPath(index).substr(1);
    }
    return "/" + names + "/_stats/store?human=true";
  };
  const elastic::Reply reply = GetOk(ctx, target, "GetIndicesStats failed");
  std::map<std::string, IndexStats> out;
  try {
    json::value v = ::json::ParseStrict(reply.body);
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

elastic::SearchResult ESClient::Search(const global::Context& ctx, std::string_view index,
                                       const SearchSource& source) const {
  const auto start = std::chrono::steady_clock::now();
  std::string code = "err";
  struct Observe {
    const std::chrono::steady_clock::time_point& start;
    const std::string& code;
    ~Observe() {
      const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
      SearchHistogram().Observe({code}, d.count());
    }
  } observe{start, code};
  CheckContext(ctx, "search failed");
  const std::string target = index.empty() ? "/_search" : IndexPath(index) + "/_search";
  const std::string body = ::json::Write(source.Source());
  elastic::Reply reply = Request(ctx, "POST", target, body);
  if (reply.status == 404 && !index.empty() &&
      NewErrorResponse(reply.body).ErrorValue.Type == "index_not_found_exception") {
    if (std::optional<std::string> now = SwitchedReadIndexes(ctx, index)) {
      reply = Request(ctx, "POST", IndexPath(*now) + "/_search", body);
    }
  }
  code = std::to_string(reply.status);
  if (reply.status != 200) throw base::Wrap(EngineError(reply), "search failed");
  return elastic::SearchResult::FromJson(reply.body);
}

}  // namespace vyro::indexer
