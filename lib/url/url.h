// url: a parsed URL value (absolute or relative reference) as records keep
// it: its text form in the database and in JSON.
//
// Contract: a plain value. The empty URL has the empty text. Failures throw
// base::Error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "rowsmith/column.h"

namespace url {

class URL {
 public:
  URL() = default;

  // Parses the text as a URI reference; throws
  // "Could not parse url \"<text>\": <reason>".
  static URL Parse(std::string_view text);

  // The text form (the database value); never fails.
  const std::string& Value() const { return text_; }
  const std::string& String() const { return text_; }
  bool Empty() const { return text_.empty(); }

  // A database value: nullopt (NULL) leaves the URL as it is; a text is
  // parsed, "Could not parse url from \"<text>\": <reason>" when it fails.
  void Scan(std::optional<std::string_view> value);

  const std::string& Scheme() const { return scheme_; }
  const std::string& User() const { return user_; }
  const std::string& Host() const { return host_; }
  const std::string& Path() const { return path_; }
  const std::string& RawQuery() const { return query_; }
  const std::string& Fragment() const { return fragment_; }

  bool operator==(const URL& o) const { return text_ == o.text_; }

 private:
  std::string text_;
  std::string scheme_, user_, host_, path_, query_, fragment_;
};

// The JSON form: a JSON string of the text; null reads as the empty URL.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const URL& u);
URL tag_invoke(const boost::json::value_to_tag<URL>&, const boost::json::value& jv);

}  // namespace url

namespace rowsmith {
// Stored as its text; NULL reads as the empty URL (Scan keeps the value).
template <>
struct ColumnType<url::URL> {
  static constexpr bool kIsRef = false;
  static Value ToValue(const url::URL& u) { return Value(u.Value()); }
  static void Read(RowReader& r, int col, url::URL& out) {
    std::string_view t;
    if (!r.ReadText(col, t)) return;
    out.Scan(t);
  }
};
}  // namespace rowsmith
