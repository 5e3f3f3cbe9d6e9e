// search event list: the events of the event log that a query finds, read
// through the event search of the base index page by page and written to
// the response as they arrive, as one JSON document or as CSV; or, with
// the same query, deleted in the caller's write transaction.
//
// Contract: runs on the request's task in the request's transaction, with
// the timers, session and cached configuration of its context; checks no
// right (the caller does). At most one page of 1000 events is held at a
// time. Once the start of the answer is written (status 200 sent), a
// failure ends the list and is thrown to the caller, whose error answer
// follows what was written. Both entry points work on a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace http {
class ResponseWriter;
}

namespace vyro::search {

struct SearchRequest;

// The query of the event list, as json::JsonUnmarshalQuery fills it from
// the URL. A number given for "id", "user_id" or "group_id" counts as its
// decimal text.
struct EventListQuery {
  int64_t Limit = 0;  // below 1: no limit
  int64_t Offset = 0;
  std::string Format;           // "json" (also when empty) or "csv"
  std::optional<bool> Pretty;   // absent: true
  boost::json::value Id;        // "5", "3-7,12", "7-", "-7"
  std::optional<bool> Pollable;
  std::string Type;             // comma-separated
  std::string Basetype;         // comma-separated
  boost::json::value UserId;    // comma-separated
  boost::json::value GroupId;   // comma-separated
  std::string UserType;         // comma-separated
  std::string Sort;             // "key.ASC,key.DESC"; empty: "_id.DESC"
  std::string DateFrom;
  std::string DateTo;
  std::string CsvDelimiter;  // empty: ","
  std::string CsvQuote;      // empty: "\""
  std::string CsvEscape;     // empty: "\""
  bool CsvExplode = false;
  std::string CsvExplodeArrayConcat;
  int64_t CsvMaxLength = 0;  // accepted, without effect
  bool CvsUseBom = false;

  static constexpr auto Fields() {
    using Q = EventListQuery;
    using record::Field;
    return record::Describe(
        Field("Limit", &Q::Limit).Json("limit"), Field("Offset", &Q::Offset).Json("offset"),
        Field("Format", &Q::Format).Json("format"), Field("Pretty", &Q::Pretty).Json("pretty"),
        Field("Id", &Q::Id).Json("id"), Field("Pollable", &Q::Pollable).Json("pollable"),
        Field("Type", &Q::Type).Json("type"), Field("Basetype", &Q::Basetype).Json("basetype"),
        Field("UserId", &Q::UserId).Json("user_id"),
        Field("GroupId", &Q::GroupId).Json("group_id"),
        Field("UserType", &Q::UserType).Json("user_type"), Field("Sort", &Q::Sort).Json("sort"),
        Field("DateFrom", &Q::DateFrom).Json("date_from"),
        Field("DateTo", &Q::DateTo).Json("date_to"),
        Field("CsvDelimiter", &Q::CsvDelimiter).Json("csv_delimiter"),
        Field("CsvQuote", &Q::CsvQuote).Json("csv_quote"),
        Field("CsvEscape", &Q::CsvEscape).Json("csv_escape"),
        Field("CsvExplode", &Q::CsvExplode).Json("csv_explode"),
        Field("CsvExplodeArrayConcat", &Q::CsvExplodeArrayConcat).Json("csv_explode_array_concat"),
        Field("CsvMaxLength", &Q::CsvMaxLength).Json("csv_max_length"),
        Field("CvsUseBom", &Q::CvsUseBom).Json("cvs_use_bom"));
  }

  // Writes the events to w: JSON, or CSV with "format" "csv". Throws
  // "Unknown format %q" for another format, the query's parse errors
  // ("Unable to parseID %q", "Unable to parse sort %q", "Unknown sort %q",
  // "Unknown soret %q"), "info_keys term did not return string but %T", the
  // search's errors unchanged and the response's write errors.
  void Search(database::Tx& tx, http::ResponseWriter& w) const;
  // Deletes the events the query finds (DeleteById: their index documents
  // are queued for removal in the same transaction). Any "format" fails
  // with "Unknown format %q".
  void Delete(database::Tx& tx) const;
  // The event search request of the list as the query's parse makes it:
  // the search elements, the sort list and, for CSV with "csv_explode",
  // the aggregation "info_keys"; limit and offset are the pages' to set.
  // Throws the parse errors of Search.
  SearchRequest Request() const;

 private:
  // Parses, searches and writes (w) or deletes (no w) by Format.
  void searchOrDelete(database::Tx& tx, http::ResponseWriter* w) const;
};

}  // namespace vyro::search
