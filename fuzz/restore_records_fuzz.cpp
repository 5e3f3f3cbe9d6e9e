// Records a restore reads from outside: "progress.json" and the payload
// files of a backup directory, fitted to a target's right catalogue, and
// the answers of the target that name users, groups and presets. Each is
// read or refused with an error, never a crash.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "api/acl/rights.h"
#include "backup/jsonimport/payload_import.h"
#include "backup/jsonimport/progress.h"
#include "cmd/restore_cmd.h"
#include "core/global/context.h"

namespace {

const vyro::global::Context& catalogue() {
  static const vyro::global::Context ctx = vyro::global::Context().With(
      vyro::acl::kRightsKey, std::make_shared<vyro::acl::Rights>(vyro::acl::LoadRights({})));
  return ctx;
}

template <class Fn>
void tryIt(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ji = vyro::jsonimport;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec) return 0;
  tryIt([&] {
    const ji::Progress p = ji::Progress::FromJson(v);
    (void)vyro::cmd::resumeTable({}, p.ProgressList);
    (void)p.ToJson();
  });
  if (v.is_array()) {
    const auto& ctx = catalogue();
    using Fix = void (*)(const vyro::global::Context&, boost::json::array&);
    for (Fix fix : {Fix(ji::fixPoolApiList), Fix(ji::fixTagApiList), Fix(ji::fixUserApiList),
                    Fix(ji::fixGroupApiList), Fix(ji::fixObjecttypeApiList),
                    Fix(ji::fixObjectApiList), Fix(ji::fixCollectionApiList)}) {
      boost::json::array list = v.as_array();
      tryIt([&] { fix(ctx, list); });
    }
    for (const char* context : {"collection", "object", "none"}) {
      boost::json::array list = v.as_array();
      tryIt([&] { ji::fixPresetApiList(ctx, context, list); });
    }
    ji::PrincipalIds ids;
    tryIt([&] {
      ids.Learn("user", v);
      ids.Learn("group", v);
      ids.LearnPresets({1, 2, 3}, v);
      for (boost::json::value r : v.as_array()) ids.Resolve("user", r);
    });
  }
  tryIt([&] { (void)ji::Payload::FromJson(v).String(); });
  return 0;
}
