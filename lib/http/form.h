// http forms: reads a request's query and body (URL-encoded, multipart or
// JSON) into one set of form values.
//
// Called by handlers on their own request; the Form it returns owns the
// uploaded files (temporary files are removed when the last FormFile goes).
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/query.h"
#include "http/headers.h"
#include "http/multipart.h"
#include "http/request.h"

namespace http {

// One file part of a multipart form: small ones are held in memory, larger
// ones in a temporary file.
class FormFile {
 public:
  FormFile() = default;
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;
  ~FormFile();

  // The base name of the file name the client sent.
  std::string Filename;
  // The part's own headers (Content-Disposition, Content-Type, ...).
  http::Headers Header;
  int64_t Size = 0;

  // Reads the content from its start.
  std::unique_ptr<std::istream> Open() const;

 private:
  friend class FormFileBuilder;
  std::string content_;   // when held in memory
  std::string tempPath_;  // when held in a temporary file
};

struct Form {
  // Values by name: those of a URL-encoded or multipart body before those of
  // the query; a JSON body replaces each of its members' values.
  base::UrlValues Values;
  std::map<std::string, std::vector<std::shared_ptr<FormFile>>, std::less<>> Files;

  // The first value of the name, or empty.
  std::string_view Value(std::string_view name) const { return base::FirstValue(Values, name); }
};

// At most this many bytes of a multipart form's file parts are held in
// memory; the rest goes to temporary files.
inline constexpr int64_t kFormFileMemory = 4096;

// Parses the query and the body of the request by its Content-Type:
// "application/x-www-form-urlencoded" (POST, PUT, PATCH), "multipart/form-data"
// (failure: "Unable to parse form" wrapping the cause, a FormLimitError
// for a body beyond the limits) or "application/json"
// (one JSON object; failure: "ParseForm failed" wrapping the cause; each
// member's value becomes its single form value: a JSON string as its text,
// anything else as its compact JSON text). Query and Content-Type failures
// are thrown unchanged. The body is consumed.
Form ParseForm(http::Request& req);

}  // namespace http
