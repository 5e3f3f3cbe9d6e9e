// The OAI-PMH request, the response document and the verbs that need no
// object search.
#include "api/oaipmh/oaipmh.h"

#include "api/oaipmh/encoder.h"
#include "api/oaipmh/output_list.h"
#include "api/oaipmh/verbs.h"

#include <chrono>
#include <ctime>
#include <string>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/exports/delivery.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/files.h"
#include "api/objectexport/objectexport.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "base/xml_attr.h"
#include "core/config/config.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/verrors/catalogue.h"
#include "crypto/base64.h"

namespace vyro::oaipmh {

namespace {

// Turns an HTTP query into a Request and answers it with one XML document. RequestFromHTTPRequest
// collects the arguments; Output then opens the document, writes the request element, loads the
// formats, applies a resumption token and the metadata prefix, and calls dispatch to run the verb.
// The text passes from an Encoder into one Buffer and from there to the response writer, with an
// XSLT filter ahead of the Buffer for formats that have a sheet. Verbs report failure by throwing;
// Output turns that into an error element and sets the HTTP status if nothing has been sent yet.
constexpr size_t kOutputBuffer = 10000;
constexpr const char* kOAINamespace = "http://www.openarchives.org/OAI/2.0/";
constexpr const char* kOAISchema = "http://www.openarchives.org/OAI/2.0/OAI-PMH.xsd";
constexpr const char* kXSINamespace = "http://www.w3.org/2001/XMLSchema-instance";
constexpr const char* kOAIdcNamespace = "http://www.openarchives.org/OAI/2.0/oai_dc/";
constexpr const char* kOAIdcSchema = "http://www.openarchives.org/OAI/2.0/oai_dc.xsd";
constexpr int64_t kMaxLimit = 10000;
constexpr int64_t kSmallLimit = 100;
constexpr size_t kMaxEventInfo = 4096;

// The first 10000 bytes of the answer, held back so that a late error
// still sets the status; then each full buffer goes out.
class Buffer {
 public:
  explicit Buffer(http::ResponseWriter& w) : w_(w) {}
  void Write(std::string_view data) {
    buf_ += data;
    // The threshold is tested after appending, so a piece is never split. Three pieces of 4096
    // bytes bring the buffer to 12288, and all of it goes out in one write.
    if (buf_.size() >= kOutputBuffer) Flush();
  }
  void Flush() {
    // An empty buffer returns before sent_ is set, so a flush with nothing to send leaves the
    // status open.
    if (buf_.empty()) return;
    w_.Write(buf_);
    buf_.clear();
    sent_ = true;
  }
  // Whether the status can still be set.
  bool Open() const { return !sent_ && !w_.HeadersSent(); }

 private:
  http::ResponseWriter& w_;
  std::string buf_;
  bool sent_ = false;
};

bool knownVerb(std::string_view v) {
  for (const char* k : {"Identify", "ListSets", "GetRecord", "ListRecords", "ListIdentifiers",
                        "ListMetadataFormats"}) {
    if (v == k) return true;
  }
  return false;
}

// The request element; a bad verb or argument keeps only the URL, since
// the protocol wants no attributes there.
// Whether the text is a datestamp of the protocol: "YYYY-MM-DD" or
// "YYYY-MM-DDThh:mm:ssZ".
bool protocolDate(std::string_view t) {
  static constexpr std::string_view kDay = "dddd-dd-dd", kSecond = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != kDay.size() && t.size() != kSecond.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    // The day form is the first 10 characters of the 20-character second form, so one pattern
    // serves both lengths. A "d" in the pattern stands for a digit and any other character must
    // match itself; only this shape is checked, not the calendar.
    const char want = kSecond[i];
    if (want == 'd' ? t[i] < '0' || t[i] > '9' : t[i] != want) return false;
  }
  return true;
}

// The request element; bare, it carries no attributes. A from or until
// that the searches read but that is no datestamp of the protocol (a bare
// year) is left out: the element's attributes must be datestamps.
void writeRequest(Encoder& enc, const Request& r, bool bare) {
  base::XmlStartElement e = Elem("request");
  if (!bare) {
    Attr(e, "verb", r.Verb);
    Attr(e, "identifier", r.Identifier);
    Attr(e, "resumptionToken", r.ResumptionToken);
    if (protocolDate(r.From)) Attr(e, "from", r.From);
    if (protocolDate(r.Until)) Attr(e, "until", r.Until);
    Attr(e, "set", r.Set);
    Attr(e, "metadataPrefix", r.MetadataPrefix);
  }
  enc.X().Element(e, r.Url);
}

// A token with the list's arguments continues that list: the request's
// are the token's. The token being the protocol's exclusive argument, one
// sent again must be the token's; "limit", this server's own, may change.
// A bare integer leaves the arguments as sent.
void takeTokenArguments(Request& r, const TokenState& t) {
  if (!t.Carried) return;
  const bool list = r.Verb == "ListRecords" || r.Verb == "ListIdentifiers";
  if (!list && r.Verb != "ListSets") return;
  // The record lists continue after a system object id, ListSets at a position in its list.
  // Without this check an id such as 5000 from a ListRecords token would be taken for the 5000th
  // position among the sets.
  if (t.Keyed != list) {
    throw ErrBadResumptionToken(
        std::string("Resumption token could not be decoded. not a token of ") + r.Verb);
  }
  const std::pair<const char*, std::pair<std::string*, const std::string*>> args[] = {
      {"metadataPrefix", {&r.MetadataPrefix, &t.MetadataPrefix}},
      {"set", {&r.Set, &t.Set}},
      {"from", {&r.From, &t.From}},
      {"until", {&r.Until, &t.Until}},
  };
  for (const auto& [name, values] : args) {
    // An argument that was not sent passes. One that was sent must equal the token's, so a set
    // sent along with a token that carries none is refused too.
    if (!values.first->empty() && *values.first != *values.second) {
      throw ErrBadArgument(
          base::Sprintf("%s %q differs from the resumption token", name, *values.first));
    }
  }
  // Copied only after all four have been compared, so a refused request keeps its arguments as
  // sent. Empty token values are copied as well.
  for (const auto& a : args) *a.second.first = *a.second.second;
}

// Gives the page size in the range 1 to 10000, from the request's limit if there is one and from
// the configuration otherwise. "50" gives 50, "0" and "-5" give 100, and "20000" gives 10000.
int64_t pageSize(const Request& r) {
  int64_t n = r.oaiPMHConfig.Limit;
  if (!r.Limit.empty()) {
    try {
      size_t used = 0;
      n = std::stoll(r.Limit, &used, 10);
      // stoll stops at the first character it cannot use: "50x" yields 50 with used at 2, while
      // the text has 3 characters. The exception thrown here lands in the handler below, like
      // those of stoll for text without a number or out of range, and becomes a badArgument.
      if (used != r.Limit.size()) throw std::invalid_argument("trailing text");
    } catch (const std::exception&) {
      throw ErrBadArgument("limit: " + r.Limit);
    }
  }
  if (n < 1) return kSmallLimit;
  return n > kMaxLimit ? kMaxLimit : n;
}

void verbIdentify(const global::Context& ctx, database::Tx& tx, Encoder& enc, const Request& r) {
  // The current time stands as the earliest datestamp while there are no objects.
  std::chrono::system_clock::time_point earliest = std::chrono::system_clock::now();
  const auto oldest = base::WithContext("VerIdentify failed", [&] {
    return tx.Get<rowsmith::Time>(
        R"(SELECT "created_at" FROM "object" ORDER BY "created_at" ASC LIMIT 1)");
  });
  if (oldest) earliest = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*oldest);
  // Placed after the query, so that a database failure shows in the answer to a HEAD request as
  // well.
  if (r.methodHead) return;
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  enc.Start(Elem("Identify"));
  enc.Element("repositoryName", bc != nullptr ? bc->General.Name : "");
  enc.Element("baseURL", global::G().Config.Vyro.ExternalURL + "/api/v1/oai");
  enc.Element("protocolVersion", "2.0");
  for (const std::string& a : r.oaiPMHConfig.AdminEmail) enc.Element("adminEmail", a);
  enc.Element("earliestDatestamp", Datestamp(earliest));
  // The protocol's element is "deletedRecord".
  enc.Element("deletedRecord", "persistent");
  enc.Element("granularity", "YYYY-MM-DDThh:mm:ssZ");
  enc.End("Identify");
}

void verbListMetadataFormats(Encoder& enc, Request& r) {
  if (r.methodHead) return;
  const size_t n = r.metadataFormats.size();
  // Replaces the page size and offset that Output took from the request. The limit lies one above
  // the number of formats and the offset is 0, so the whole list is handed over as one page,
  // whatever limit or bare integer token was sent.
  r.limit = static_cast<int64_t>(n) + 1;
  r.offset = 0;
  outputList(
      enc.X(), "ListMetadataFormats", n,
      [&](size_t i) {
        const MetadataFormat& f = r.metadataFormats[i];
        enc.Start(Elem("metadataFormat"));
        enc.Element("metadataPrefix", f.Prefix);
        enc.Element("schema", f.Schema);
        enc.Element("metadataNamespace", f.Namespace);
        enc.End("metadataFormat");
      },
      r, static_cast<int64_t>(n));
}

// Runs the verb. A format with an XSLT sheet sends the verb's whole
// element through the filter, which writes into the answer's buffer.
void dispatch(const global::Context& ctx, database::Tx& tx, Encoder& enc, Buffer& buf, Request& r) {
  if (r.Verb == "Identify") return verbIdentify(ctx, tx, enc, r);
  if (r.Verb == "ListMetadataFormats") return verbListMetadataFormats(enc, r);
  if (r.Verb == "ListSets") return VerbListSets(tx, enc, r);
  if (r.Verb == "ListIdentifiers") return VerbListIdentifiers(tx, enc, r);
  // GetRecord has been checked in Output already; this covers ListRecords, including one continued
  // by a bare integer token, which brings no prefix along.
  if (!r.metadataFormat) throw ErrBadArgument("metadataPrefix missing");
  const auto run = [&](Encoder& e) {
    if (r.Verb == "GetRecord") return VerbGetRecord(tx, e, r);
    VerbListRecords(tx, e, r);
  };
  if (r.metadataFormat->xsltFile == nullptr) return run(enc);
  // The opening of the document may still sit in enc. It has to reach buf before the filter writes
  // there, or the records would come ahead of it.
  enc.Flush();
  auto [xslt, done] = base::WithContext("ExportFile: Error starting xslt writer.", [&] {
    return exports::WriterWrapXSLT(
        ctx, [&buf](std::string_view d) { buf.Write(d); }, *r.metadataFormat->xsltFile);
  });
  // On every way out the filter's input is closed and the filter awaited,
  // so that its task never outlives the buffer it writes into.
  struct Close {
    // Declared after xslt and done, so it is destroyed before them. On the normal path Close and
    // Wait have already run below, and the destructor calls them a second time.
    exports::XSLTWriter& x;
    exports::WaitHandle& h;
    ~Close() {
      x.Close();
      h.Wait();
    }
  } close{*xslt, *done};
  // A second encoder, because the verb's output must go to the filter's input and not to buf. Its
  // sink holds a plain pointer to the writer, so it must not be used once xslt is gone.
  Encoder filtered([x = xslt.get()](std::string_view d) { x->Write(d); });
  run(filtered);
  // Hands over the last bytes, fewer than 4096, that Spill left behind; after Close the input has
  // ended.
  filtered.Flush();
  xslt->Close();
  // The filter writes into buf while it runs. Waiting here keeps Output from adding the closing
  // tag to the same buffer in the meantime, and Check looks at the filter only when it has ended.
  done->Wait();
  xslt->Check();
}

}  // namespace

const MetadataFormat* ByPrefix(const MetadataFormats& list, std::string_view prefix) {
  for (const MetadataFormat& f : list) {
    if (f.Prefix == prefix) return &f;
  }
  return nullptr;
}

// RequestFromHTTPRequest calls this before a token is decoded, so the event info shows the
// arguments as the caller sent them.
boost::json::object Request::JSON() const {
  boost::json::object o;
  const auto put = [&o](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  put("verb", Verb);
  put("identifier", Identifier);
  put("resumptionToken", ResumptionToken);
  put("url", Url);
  put("from", From);
  put("until", Until);
  put("set", Set);
  put("metadataPrefix", MetadataPrefix);
  put("limit", Limit);
  return o;
}

// The status in each of these errors takes effect only while the Buffer is still open; after that
// the error element alone tells the harvester.
oaiErr ErrBadArgument(std::string_view arg) { return {"badArgument", std::string(arg), 400}; }
oaiErr ErrBadResumptionToken(std::string_view arg) {
  return {"badResumptionToken", base::Sprintf("Resumption token could not be parsed: \"%s\"", arg),
          400};
}
oaiErr ErrBadVerb(std::string_view verb) {
  return {"badVerb", base::Sprintf("OAI/PMH: bad verb \"%s\"", verb), 400};
}
oaiErr ErrCannotDisseminateFormat(std::string_view prefix) {
  return {"cannotDisseminateFormat",
          base::Sprintf("MetadataPrefix \"%s\" is unknown in this context", prefix), 400};
}
oaiErr ErrIdDoesNotExist(std::string_view identifier) {
  return {"idDoesNotExist", base::Sprintf("No matching identifier: \"%s\"", identifier), 404};
}
oaiErr ErrNoRecordsMatch() { return {"noRecordsMatch", "OAI/PMH Error: noRecordsMatch", 404}; }
oaiErr ErrNoMetadataFormats() {
  return {"noMetadataFormats", "OAI/PMH Error: noMetadataFormats", 404};
}
oaiErr ErrNoSetHierarchy() { return {"noSetHierarchy", "OAI/PMH Error: noSetHierarchy", 404}; }
oaiErr ErrInternalServerError(std::string_view text) {
  return {"internalServerError", base::Sprintf("Internal Server Error: %q", text), 500};
}

std::string resumptionToken::Token() const {
  // A nextCursor of 0 means there is no further page, and the empty text says so.
  if (nextCursor <= 0) return std::string();
  TokenState next = Arguments;
  // Only the position changes. Whether it is written as "after" or "offset" comes from
  // Arguments.Keyed, which has to suit the verb or takeTokenArguments refuses the token on the
  // next request.
  next.Position = nextCursor;
  return EncodeResumptionToken(next);
}

namespace {

// The order is part of the token format: EncodeResumptionToken writes the keys in it, and
// NewResumptionToken compares the text byte for byte. Reordering them makes tokens already handed
// out unreadable if they carry several arguments.
constexpr const char* kTokenArguments[] = {"metadataPrefix", "set", "from", "until"};

// The token's argument of that key.
std::string& tokenArgument(TokenState& t, std::string_view key) {
  if (key == "metadataPrefix") return t.MetadataPrefix;
  if (key == "set") return t.Set;
  if (key == "from") return t.From;
  // Any key other than the first three ends here, so callers must pass one of kTokenArguments.
  // NewResumptionToken refuses unknown keys before it calls this.
  return t.Until;
}

// Reads the token as JSON and accepts integers from 0 up to the int64 maximum. "120" gives 120,
// "-3" is a negative offset, "1.5" is not an integer, and "12x" fails in the parser.
int64_t integerToken(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec) throw base::Error(ec.message());
  if (v.is_int64() && v.as_int64() < 0) throw base::Error("negative offset");
  if (v.is_int64()) return v.as_int64();
  // The parser uses the unsigned kind only for values above the int64 maximum, such as
  // 9223372036854775808.
  if (v.is_uint64()) throw base::Error("number out of range");
  throw base::Error("not an integer");
}

}  // namespace

std::string EncodeResumptionToken(const TokenState& t) {
  boost::json::object o;
  // Written first, ahead of the arguments, because the object keeps insertion order. Position 120
  // of a keyed list in oai_dc gives {"after":120,"metadataPrefix":"oai_dc"} before the Base64
  // step.
  o[t.Keyed ? "after" : "offset"] = t.Position;
  // A copy, since tokenArgument needs an object it may hand out for writing.
  TokenState args = t;
  for (const char* key : kTokenArguments) {
    const std::string& v = tokenArgument(args, key);
    if (!v.empty()) o[key] = v;
  }
  return crypto::Base64Url(boost::json::serialize(o));
}

TokenState NewResumptionToken(std::string_view text) {
  // Tested before any decoding, so the work done on a token is bounded.
  if (text.size() > kMaxResumptionToken) {
    throw base::Error(base::Sprintf("longer than %d bytes", kMaxResumptionToken));
  }
  TokenState t;
  // A bare integer: a number's first character is never one of an
  // encoded JSON object, which starts with "ey".
  if (!text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) {
    // Carried stays false here, so takeTokenArguments leaves the request's own arguments in place.
    t.Position = integerToken(text);
    return t;
  }
  std::string json;
  try {
    json = crypto::Base64UrlDecode(text);
  } catch (const base::Error& e) {
    throw base::Error(std::string("not a token: ") + e.what());
  }
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(json, ec);
  if (ec) throw base::Error("not a token: " + ec.message());
  if (!v.is_object()) throw base::Error("not a token: no JSON object");
  bool position = false;
  for (const auto& [key, value] : v.as_object()) {
    if (key == "after" || key == "offset") {
      if (position) throw base::Error("both \"after\" and \"offset\"");
      // Token() writes no position below 1, so 0 is refused here, although a bare integer 0 is
      // accepted above.
      if (!value.is_int64() || value.as_int64() <= 0) {
        throw base::Error(base::Sprintf("%q is no positive integer", std::string(key)));
      }
      position = true;
      t.Keyed = key == "after";
      t.Position = value.as_int64();
      continue;
    }
    bool known = false;
    for (const char* k : kTokenArguments) known = known || key == k;
    if (!known) throw base::Error(base::Sprintf("unknown key %q", std::string(key)));
    // The encoder leaves empty arguments out, so an empty text cannot come from it either.
    if (!value.is_string() || value.as_string().empty()) {
      throw base::Error(base::Sprintf("%q is no text", std::string(key)));
    }
    tokenArgument(t, key) = std::string(value.as_string());
  }
  if (!position) throw base::Error("neither \"after\" nor \"offset\"");
  // Only the encoder's own form: no repeated key, no other spacing or
  // order, no other spelling of the same number.
  if (EncodeResumptionToken(t) != text) throw base::Error("not a token of this server");
  t.Carried = true;
  return t;
}

std::string Datestamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Converted as UTC, which the literal "Z" in the format promises. The text has 20 characters for
  // a four-digit year, well within the 32 bytes.
  gmtime_r(&secs, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

// Must run to the end before Output is called, which dereferences httpResponse. The Request only
// points to the writer, so w has to outlive it.
Request RequestFromHTTPRequest(const global::Context& ctx, http::ResponseWriter& w,
                               const http::Request& req, bool callerLoggedIn) {
  Request r;
  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  const auto first = [&q](std::string_view k) { return std::string(base::FirstValue(q, k)); };
  r.ResumptionToken = first("resumptionToken");
  r.From = first("from");
  r.Until = first("until");
  r.Verb = first("verb");
  r.Set = first("set");
  r.Identifier = first("identifier");
  r.MetadataPrefix = first("metadataPrefix");
  r.Limit = first("limit");
  r.Url = req.Path;
  r.httpResponse = &w;
  r.methodHead = req.Method == "HEAD";
  if (const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey))
    r.oaiPMHConfig = bc->OAIpmhConfig;
  // Only a logged-in caller adds to the download events; a harvester
  // without a login could otherwise fill every event of a harvest.
  const std::string_view info = base::FirstValue(q, "event.info");
  if (!info.empty() && callerLoggedIn) {
    if (info.size() > kMaxEventInfo) {
      throw verrors::ServerGeneric().Msg(
          base::Sprintf("event.info: more than %d bytes", kMaxEventInfo));
    }
    // Replaces the whole event info, so it has to come before the two Set calls below; later it
    // would discard the URL and the request.
    r.evInfo = event::NewInfoFromStr(info);
  }
  r.evInfo.Set("url", boost::json::string(r.Url));
  r.evInfo.Set("oai_pmh", r.JSON());
  return r;
}

namespace {

// The output options of every format's records: the export options in the
// session's languages, every file version, linked objects merged as
// configured.
std::shared_ptr<const vcontext::Output> recordOutput(const global::Context& ctx, const Request& r) {
  auto out = std::make_shared<vcontext::Output>(vcontext::OutputExport(ctx));
  const user::Session* session = user::SessionFromContext(ctx);
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (session != nullptr) {
    out->User = session->User;
    // Has to precede the block below, which replaces the Data part of these preferences with the
    // user's database languages.
    out->PrefLang = session->PrefLang(ctx);
  }
  if (bc != nullptr) {
    out->StandardLangs = bc->DatabaseLanguages;
    if (session != nullptr && session->User != nullptr) {
      baseconfig::LanguageConfigs data;
      for (const std::string& code : session->User->CompileDatabaseLanguages(ctx)) {
        // Languages the user has chosen but the configuration does not list are skipped; the
        // others keep the user's order.
        if (const baseconfig::LanguageConfig* lc = bc->DatabaseLanguages.ByName(code)) {
          data.push_back(*lc);
        }
      }
      out->PrefLang.Data = std::move(data);
    }
  }
  out->ExportFilesForObjectsFunc = object::AllVersionsFunc;
  out->SetMergeDepth(r.oaiPMHConfig.MergeLinkedObjects,
                     static_cast<int>(r.oaiPMHConfig.MergeMaxDepth));
  return out;
}

}  // namespace

MetadataFormats loadMetadataFormats(const global::Context& ctx, const Request& r) {
  // One options object is built and shared by all formats, as a pointer to const, so no format can
  // change it for another.
  const std::shared_ptr<const vcontext::Output> out = recordOutput(ctx, r);
  MetadataFormats list;
  // The null sheet makes dispatch write this format's records directly, without a filter.
  list.push_back({"oai_dc", kOAIdcSchema, kOAIdcNamespace, nullptr, out});
  std::string host(objectexport::kObjectsNamespace);
  host = host.substr(0, host.find('/', std::string_view("https://").size()));
  list.push_back(
      {"ambrel", host + "/AMBREL/1.0/objects.xsd", host + "/AMBREL/1.0/objects/", nullptr, out});
  if (const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
    for (const auto& s : bc->XSLTSheets) {
      list.push_back({"xslt:" + s->Name, s->SchemaOAIpmh, s->NamespaceOAIpmh, s->XSLT, out});
    }
  }
  return list;
}

void Output(const global::Context& ctx, database::Tx& tx, Request& r) {
  http::ResponseWriter& w = *r.httpResponse;
  w.Header().Set("Content-Type", "text/xml; charset=utf-8");
  Buffer buf(w);
  struct FlushOnExit {
    // Sends what is left in buf on every way out, including an exception. Being declared after
    // buf, it runs while buf still exists. Exceptions are swallowed because one leaving a
    // destructor would end the process.
    Buffer& b;
    ~FlushOnExit() {
      try {
        b.Flush();
      } catch (...) {
      }
    }
  } flushOnExit{buf};
  Encoder enc([&buf](std::string_view d) { buf.Write(d); });
  enc.X().Raw("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
  enc.Start(Elem("OAI-PMH",
                 {{{{}, "xmlns"}, kOAINamespace},
                  {{"xmlns", "xsi"}, kXSINamespace},
                  {{"xsi", "schemaLocation"}, std::string(kOAINamespace) + " " + kOAISchema}}));
  enc.Element("responseDate", Datestamp(std::chrono::system_clock::now()));
  const bool bare = !knownVerb(r.Verb);
  std::optional<oaiErr> failure;
  // The limit and the list verbs' dates are read here only to decide the
  // request element's form: a "badArgument" answer's carries no attributes.
  if (!bare) {
    try {
      // The result is dropped, only the check matters here; r.limit is set further down, just
      // before the verb runs.
      pageSize(r);
    } catch (const oaiErr&) {
      failure = ErrBadArgument("limit: " + r.Limit);
    }
  }
  if (!failure && (r.Verb == "ListRecords" || r.Verb == "ListIdentifiers")) {
    try {
      CheckRequestDates(r);
    } catch (const oaiErr& e) {
      failure = e;
    }
  }
  // Written before the token is decoded, so the element shows the arguments as sent and not those
  // taken over from the token.
  writeRequest(enc, r, bare || failure.has_value());
  if (!failure && bare) failure = ErrBadVerb(r.Verb);
  if (!failure) {
    // Outside the try block: a failure here leaves Output as an exception and does not become an
    // error element.
    r.metadataFormats = base::WithContext("Loading metadata formats failed",
                                          [&] { return loadMetadataFormats(ctx, r); });
    try {
      if (!r.ResumptionToken.empty()) {
        TokenState t;
        try {
          t = NewResumptionToken(r.ResumptionToken);
        } catch (const std::exception& e) {
          throw ErrBadResumptionToken(std::string("Resumption token could not be decoded. ") +
                                      e.what());
        }
        takeTokenArguments(r, t);
        // Both start from the same position. ListSets pages by offset, while for the record lists
        // the value is the object id to go on after.
        r.token = t.Position;
        r.offset = r.token;
      }
      // Comes after the token's arguments are taken over, so that a request with only a verb and a
      // token finds the format named in the token.
      if (!r.MetadataPrefix.empty()) {
        const MetadataFormat* f = ByPrefix(r.metadataFormats, r.MetadataPrefix);
        if (f == nullptr) throw ErrCannotDisseminateFormat(r.MetadataPrefix);
        r.metadataFormat = *f;
      }
      if (r.Verb == "GetRecord") {
        // Checked ahead of the lookup, so a GetRecord that lacks the prefix and also has an
        // unknown identifier is answered with badArgument.
        if (!r.metadataFormat) throw ErrBadArgument("metadataPrefix missing");
        lookupRecord(tx, r);
      }
      r.limit = pageSize(r);
      dispatch(ctx, tx, enc, buf, r);
      enc.Flush();
    } catch (const oaiErr& e) {
      failure = e;
    } catch (const base::Panic& e) {
      global::Log(ctx).Error().Err(e).Msg("OAI/PMH: programming fault while answering a verb");
      failure = ErrInternalServerError(e.what());
    } catch (const std::exception& e) {
      failure = ErrInternalServerError(e.what());
    }
  }
  if (failure) {
    // The status must be set before buf sends its first bytes. Once they are out it stays as it
    // was, and the error element is still added to the document.
    if (buf.Open()) w.WriteHeader(failure->StatusCode);
    base::XmlStartElement e = Elem("error");
    Attr(e, "code", failure->Code);
    enc.X().Element(e, failure->Err);
  }
  enc.End("OAI-PMH");
  // Moves the end of the document into buf only; flushOnExit then sends it to the response writer.
  enc.Flush();
}

}  // namespace vyro::oaipmh
