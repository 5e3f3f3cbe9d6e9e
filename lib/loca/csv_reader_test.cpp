#include "loca/csv_reader.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace loca {
namespace {

using Records = std::vector<std::vector<std::string>>;

// All records of the input, or the error text in place of a last record.
Records ReadAll(const std::string& input, std::string* error) {
  std::istringstream in(input);
  CsvReader reader(in);
  Records out;
  std::vector<std::string> fields;
  try {
    while (reader.Read(fields)) out.push_back(fields);
  } catch (const base::Error& e) {
    *error = e.Message();
  }
  return out;
}

TEST(CsvReader, Records) {
  const struct {
    std::string name;
    std::string input;
    Records records;
    std::string error;
  } cases[] = {
      {"plain", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}, ""},
      {"no final line break", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}, ""},
      {"crlf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, ""},
      {"empty lines skipped", "\na,b\n\n\r\nc,d\n\n", {{"a", "b"}, {"c", "d"}}, ""},
      {"blanks kept", " a , b \n", {{" a ", " b "}}, ""},
      {"empty fields", ",\n,\n", {{"", ""}, {"", ""}}, ""},
      {"quoted", "\"a,b\",\"say \"\"hi\"\"\"\n", {{"a,b", "say \"hi\""}}, ""},
      {"quoted line breaks", "\"one\r\ntwo\n\nthree\",x\n", {{"one\ntwo\n\nthree", "x"}}, ""},
      {"quoted empty", "\"\",\"\"\n", {{"", ""}}, ""},
      {"empty input", "", {}, ""},
      {"wrong field count",
       "a,b\nc\nd,e\n",
       {{"a", "b"}},
       "line 2: wrong number of fields (1, expected 2)"},
      {"quote in unquoted field", "a,b\"c\n", {}, "line 1, column 4: quote in an unquoted field"},
      {"text after closing quote",
       "a,b\n\"c\"d,e\n",
       {{"a", "b"}},
       "line 2, column 4: text after the closing quote of a field"},
      {"quote not closed",
       "a,b\n\"c,d\n",
       {{"a", "b"}},
       "line 2: quoted field not closed at the end of the input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(ReadAll(c.input, &error), c.records);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace loca
