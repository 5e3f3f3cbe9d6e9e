// oaipmh: the OAI-PMH 2.0 provider: one protocol request read from an HTTP
// request, and the response document written around the verb's answer,
// with the protocol errors and the resumption tokens of the list verbs.
//
// Contract: a Request lives for one HTTP request and is answered once by
// Output, in the caller's read transaction. Output holds back the first
// 10000 bytes of the answer, so that an error found before then still sets
// the HTTP status. Protocol errors are written into the document; Output
// throws only when the format list cannot be built or writing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>

#include <boost/json/object.hpp>

#include "api/baseconfig/base_config.h"
#include "core/global/context_fwd.h"
#include "db/event/event.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vyro::database {
class Tx;
}
namespace vyro::object {
struct Object;
}
namespace vyro::vcontext {
struct Output;
}

namespace vyro::oaipmh {

// A metadata format offered to the session.
struct MetadataFormat {
  std::string Prefix;
  std::string Schema;
  std::string Namespace;
  std::shared_ptr<baseconfig::File> xsltFile;
  // The output options of the records' metadata.
  std::shared_ptr<const vcontext::Output> outputContext;
};

using MetadataFormats = std::vector<MetadataFormat>;
// The first format of the list with the prefix, or null.
const MetadataFormat* ByPrefix(const MetadataFormats& list, std::string_view prefix);

struct Request {
  std::string Verb;
  std::string Identifier;
  std::string ResumptionToken;
  std::string Url;
  std::string From;
  std::string Until;
  std::string Set;
  std::string MetadataPrefix;
  std::string Limit;

  int64_t offset = 0;
  int64_t limit = 0;
  // The decoded token's position. For ListRecords and ListIdentifiers it
  // is the system object id the page starts after (so that a harvest
  // reaches past the search engine's result window) and offset the count
  // of the items up to it; for ListSets it is the offset.
  int64_t token = 0;
  MetadataFormats metadataFormats;
  std::optional<MetadataFormat> metadataFormat;
  std::shared_ptr<object::Object> object;  // GetRecord's item
  http::ResponseWriter* httpResponse = nullptr;
  std::string format;
  event::Info evInfo;
  baseconfig::OAIpmh oaiPMHConfig;
  bool methodHead = false;

  // The JSON form kept in the event info (empty members left out).
  boost::json::object JSON() const;
};

// The protocol error, written as the "error" element.
class oaiErr : public std::exception {
 public:
  oaiErr(std::string code, std::string err, int status)
      : Code(std::move(code)), Err(std::move(err)), StatusCode(status) {}
  const char* what() const noexcept override { return Err.c_str(); }
  std::string Code;
  std::string Err;
  int StatusCode;
};

// The error catalogue: one factory per code.
oaiErr ErrBadArgument(std::string_view arg);
oaiErr ErrBadResumptionToken(std::string_view arg);
oaiErr ErrBadVerb(std::string_view verb);
oaiErr ErrCannotDisseminateFormat(std::string_view prefix);
oaiErr ErrIdDoesNotExist(std::string_view identifier);
oaiErr ErrNoRecordsMatch();
oaiErr ErrNoMetadataFormats();
oaiErr ErrNoSetHierarchy();
oaiErr ErrInternalServerError(std::string_view text);

// What a resumption token stands for. A token of this server is the
// URL-safe Base64 (no padding) of a JSON object: the page's position
// ("after": the system object id the page starts after, for ListRecords
// and ListIdentifiers; "offset": the position in ListSets' list) and the
// list's arguments, empty ones left out, so that a harvester that sends
// only the verb and the token goes on with the same list. A bare JSON
// integer is the position alone; its arguments are sent again.
struct TokenState {
  int64_t Position = 0;
  bool Keyed = false;    // "after" rather than "offset"
  bool Carried = false;  // the list's arguments are the token's
  std::string MetadataPrefix;
  std::string Set;
  std::string From;
  std::string Until;
};
// The longest token text read.
constexpr size_t kMaxResumptionToken = 2048;
std::string EncodeResumptionToken(const TokenState& t);
// Reads a bare integer or a token of EncodeResumptionToken, exactly as it
// writes it; throws base::Error with the reason (the JSON reader's message
// for a bad integer; unknown keys, wrong kinds, an over-long text, a text
// not in the encoder's form).
TokenState NewResumptionToken(std::string_view text);

// The token element of a page: cursor, completeListSize and, for a further
// page, the token of the next position with the list's arguments.
struct resumptionToken {
  int64_t Cursor = 0;
  int64_t nextCursor = 0;
  int64_t CompleteListSize = 0;
  TokenState Arguments;  // the list's kind and arguments
  // The text of the token: the next position with the arguments, empty
  // when it is 0.
  std::string Token() const;
};

// Reads the protocol arguments and, for a caller that came with a session
// user (callerLoggedIn), the "event.info" argument: a JSON object of at most 4096 bytes (errors
// thrown as API errors, before anything is written).
Request RequestFromHTTPRequest(const global::Context& ctx, http::ResponseWriter& w,
                               const http::Request& req, bool callerLoggedIn);

// Writes the whole answer document; tx.Ctx() carries the session the
// items are read for.
void Output(const global::Context& ctx, database::Tx& tx, Request& req);

// The formats the session may ask for: "oai_dc", "ambrel", then one
// "xslt:<name>" per configured XSLT sheet.
MetadataFormats loadMetadataFormats(const global::Context& ctx, const Request& req);

// "YYYY-MM-DDThh:mm:ssZ" of the instant, cut to whole seconds.
std::string Datestamp(std::chrono::system_clock::time_point t);

}  // namespace vyro::oaipmh
