// The query grammar run by a bison-generated canonical LR(1) parser: a
// second, independent parser of the same rules and actions, for tests and
// benchmarks to compare ours with. Not part of the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api/search/query/lexer.h"

namespace vyro::search::query::oracle {

struct Result {
  bool Accepted = false;
  int64_t ErrorIndex = -1;  // which token (0 is the first) the error was found at
  Pos ErrorPos;
  std::vector<std::string> Expected;  // token names, in type order
  boost::json::value Request;         // with build, once accepted
};

// Reads tokens from the scanner until it accepts or finds an error; with
// build it also runs the actions (which throw what they throw).
Result Run(Scanner& scanner, bool build = false);

}  // namespace vyro::search::query::oracle
