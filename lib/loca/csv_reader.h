// CSV reading after RFC 4180 with "," as separator.
//
// Fields may be enclosed in double quotes; inside them a doubled quote
// stands for one quote and line breaks belong to the field. A quote inside
// an unquoted field is an error, blanks around fields are kept, empty lines
// are skipped, and every record must have as many fields as the first one.
// A line break is "\n" or "\r\n" (inside a quoted field "\r\n" reads as
// "\n"). A reader belongs to one thread and reads its stream as it goes.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace loca {

class CsvReader {
 public:
  explicit CsvReader(std::istream& in) : in_(in) {}

  // Reads the next record into `fields`; false at the end of the input.
  // Throws base::Error naming the line of a malformed record.
  bool Read(std::vector<std::string>& fields);

 private:
  // Reads the next physical line without its line break; false at the end.
  bool NextLine(std::string& line);

  std::istream& in_;
  long line_ = 0;             // the number of the last line read
  long expectedFields_ = -1;  // set by the first record
};

}  // namespace loca
