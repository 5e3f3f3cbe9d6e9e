// Answers of a custom data type's updater program: any text is read into
// the answer record or refused with an error, never a crash, and the data
// of every returned value reads into its members or is refused likewise.
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "api/customdatatype/customdatatype.h"
#include "api/object/codec/custom_data.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec) return 0;
  try {
    const vyro::customdatatype::UpdaterResponse r = vyro::customdatatype::UpdaterResponse::FromJson(v);
    for (const auto& item : r.Body.Payload.Items) {
      try {
        (void)vyro::object::CustomDataMembers(json::Write(item.Data));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
