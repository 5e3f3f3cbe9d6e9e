// Templates: parsing anything and executing what parses never crashes, and
// a budgeted execution stays within its budget.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "tmpl/tmpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const boost::json::value kData = boost::json::parse(
      R"({"A":"x<y>","N":3,"F":1.5,"L":[1,"two",null,{"k":"v"}],"M":{"a":1,"b":[true]},"Nil":null})");
  for (bool html : {false, true}) {
    tmpl::Template t("f");
    t.Html(html);
    try {
      t.Parse(text);
    } catch (const tmpl::Error&) {
      return 0;
    }
    std::string out;
    const tmpl::Budget budget{.Steps = 20000, .OutputBytes = 1 << 20};
    try {
      t.ExecuteTo(out, kData, nullptr, budget);
    } catch (const tmpl::Error&) {
    }
    // Written text plus one last piece beyond the limit.
    if (out.size() > 2 * budget.OutputBytes + size) abort();
  }
  return 0;
}
