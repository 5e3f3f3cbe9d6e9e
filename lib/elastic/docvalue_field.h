// Doc-value fields of a request: fields read from the column store.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

namespace elastic {

struct DocvalueField {
  std::string Field;
  std::string Format;  // empty: none

  // The plain name without a format, else {"field", "format"}.
  boost::json::value Source() const;
};

// A list of doc-value fields that may be absent (the default) or present
// and empty.
class DocvalueFields {
 public:
  DocvalueFields() = default;
  explicit DocvalueFields(std::vector<DocvalueField> fields) : fields_(std::move(fields)) {}

  // null when absent, else the entries' values in order (also []).
  boost::json::value Source() const;

 private:
  std::optional<std::vector<DocvalueField>> fields_;
};

}  // namespace elastic
