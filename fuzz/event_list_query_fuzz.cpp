// The event list's query: any URL query text either becomes the event
// search request of the list or is refused with the decoder's or the
// query's error.
#include <cstdint>
#include <string_view>

#include <boost/json/value.hpp>

#include "api/search/event_list.h"
#include "api/search/request.h"
#include "base/error.h"
#include "base/query.h"
#include "json/codec.h"
#include "json/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    vyro::search::EventListQuery q;
    json::JsonUnmarshalQuery(base::ParseQuery(text), q);
    const vyro::search::SearchRequest r = q.Request();
    (void)json::Encode(r);
  } catch (const base::Error&) {
  }
  return 0;
}
