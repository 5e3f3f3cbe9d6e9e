// The query language: any text either becomes the JSON form of a search
// request or fails with the parser's error; the result is written out.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api/search/query/query.h"
#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const boost::json::value v = vyro::search::query::ParseText(text);
    (void)boost::json::serialize(v);
  } catch (const base::Error&) {
  }
  return 0;
}
