#include "loca/csv_reader.h"

#include <fmt/format.h>

#include "base/error.h"

namespace loca {

bool CsvReader::NextLine(std::string& line) {
  if (!std::getline(in_, line)) return false;
  ++line_;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool CsvReader::Read(std::vector<std::string>& fields) {
  fields.clear();
  std::string line;
  do {
    if (!NextLine(line)) return false;
  } while (line.empty());
  const long recordLine = line_;

  size_t pos = 0;
  for (;;) {
    std::string field;
    bool last = false;
    if (pos < line.size() && line[pos] == '"') {
      ++pos;
      for (;;) {
        const size_t q = line.find('"', pos);
        if (q == std::string::npos) {
          // The field goes on in the next line.
          field.append(line, pos);
          field += '\n';
          if (!NextLine(line)) {
            throw base::Error(fmt::format(
                "line {}: quoted field not closed at the end of the input", recordLine));
          }
          pos = 0;
          continue;
        }
        field.append(line, pos, q - pos);
        if (q + 1 < line.size() && line[q + 1] == '"') {
          field += '"';
          pos = q + 2;
          continue;
        }
        if (q + 1 == line.size()) {
          last = true;
        } else if (line[q + 1] == ',') {
          pos = q + 2;
        } else {
          throw base::Error(fmt::format(
              "line {}, column {}: text after the closing quote of a field", line_, q + 2));
        }
        break;
      }
    } else {
      const size_t comma = line.find(',', pos);
      const size_t end = comma == std::string::npos ? line.size() : comma;
      const size_t quote = line.find('"', pos);
      if (quote < end) {
        throw base::Error(
            fmt::format("line {}, column {}: quote in an unquoted field", line_, quote + 1));
      }
      field.assign(line, pos, end - pos);
      if (comma == std::string::npos) {
        last = true;
      } else {
        pos = comma + 1;
      }
    }
    fields.push_back(std::move(field));
    if (last) break;
  }

  if (expectedFields_ < 0) {
    expectedFields_ = static_cast<long>(fields.size());
  } else if (static_cast<long>(fields.size()) != expectedFields_) {
    throw base::Error(fmt::format("line {}: wrong number of fields ({}, expected {})",
                                     recordLine, fields.size(), expectedFields_));
  }
  return true;
}

}  // namespace loca
