// The search request as the search route reads it: the first JSON value of
// the body decoded into a SearchRequest (unknown keys ignored), which is
// then written back in its JSON form.
#include <cstdint>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api/search/request.h"
#include "base/error.h"
#include "json/codec.h"
#include "server/searchapi/run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    vyro::search::SearchRequest request;
    json::Decode(vyro::searchapi::FirstJsonValue(text), request, json::kLenient);
    (void)boost::json::serialize(json::Encode(request));
  } catch (const base::Error&) {
  }
  return 0;
}
