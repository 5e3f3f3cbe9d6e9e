/*
 * Walks maps of ACL items against the catalogue section of one context, rewriting them in place
 * while collecting faults. An itemChecker handles one map: Check visits the entries, clean
 * normalises a single item, and both pass faults to report. The Check and Normalise functions
 * share this walk and differ in whether the kept fault is thrown afterwards. Row and preset
 * functions put their own FirstFault around the map level, so a failing element does not stop the
 * ones after it.
 */
#include "api/acl/right_check.h"

#include <charconv>
#include <cmath>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api/acl/errors.h"
#include "api/acl/rights.h"
#include "api/datamodel/datamodel.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::acl {

bool CheckLookups::RightsManagedVersion(std::string_view dotName) const {
  // An entry that exists with the value false is known but not managed, so it is refused just like
  // a missing one.
  auto it = FileVersions.find(dotName);
  return it != FileVersions.end() && it->second;
}

bool CheckLookups::HasClass(std::string_view fileClass) const {
  // Presence of the key is enough; its rights management flag plays no part. With "image.original"
  // mapped to false, "image" is still a known class.
  return FileVersions.contains(std::string(fileClass) + ".original");
}

const CheckLookups& LookupsOf(const global::Context& ctx) {
  // Static because the function returns a reference, which must stay valid after the call when the
  // context has no lookups.
  static const CheckLookups kNone;
  const CheckLookups* l = ctx.Find(kCheckLookupsKey);
  return l != nullptr ? *l : kNone;
}

namespace {

bool hasParam(const right::Right& r, std::string_view name) {
  for (const auto& p : r.Parameters) {
    if (p.Name == name) return true;
  }
  return false;
}

// A mask reference in its default text form with its decoded kind.
std::string refText(const boost::json::value& v) {
  // The shortest round-trip text of a double needs far fewer than 64 characters, so the conversion
  // result needs no check.
  char buf[64];
  switch (v.kind()) {
    case boost::json::kind::double_: {
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
      (void)ec;
      return std::string(buf, end) + "[float64]";
    }
    // Integers carry the same suffix as doubles, since JSON has one number type: 42 becomes
    // "42[float64]" and 3.5 becomes "3.5[float64]".
    case boost::json::kind::int64:
      return std::to_string(v.get_int64()) + "[float64]";
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64()) + "[float64]";
    case boost::json::kind::string:
      return std::string(v.get_string()) + "[string]";
    case boost::json::kind::bool_:
      return std::string(v.get_bool() ? "true" : "false") + "[bool]";
    case boost::json::kind::array:
      return boost::json::serialize(v) + "[array]";
    case boost::json::kind::object:
      return boost::json::serialize(v) + "[object]";
    case boost::json::kind::null:
      break;
  }
  return "null[null]";
}

// The integral value of a JSON number, or none.
std::optional<int64_t> integral(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    // NaN fails the first comparison because it is unequal to itself, and infinity fails the
    // second. The bound lies just under the int64_t maximum of about 9.22e18, which keeps the cast
    // below defined. So 40.0 gives 40 and 3.5 gives none.
    if (std::trunc(d) != d || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Serves one map and one walk: first_ is never reset, so reuse would carry an earlier map's fault
// into the next Throw. It holds references into the context and must not outlive it.
class itemChecker {
 public:
  itemChecker(const global::Context& ctx, right::RightContext context)
      : ctx_(ctx),
        contextName_(right::String(context)),
        section_(ctx.Get(kRightsKey).ByContext(context)),
        lookups_(LookupsOf(ctx)),
        model_(ctx.Find(datamodel::kCurrentKey)) {}

  void Check(AclItemRights& rights) {
    // Names of the choices already taken in this map; a second right of the same choice fails the
    // insert.
    std::set<std::string, std::less<>> choices;
    for (auto it = rights.begin(); it != rights.end();) {
      const std::string& name = it->first;
      std::optional<right::Right> def = right::ByName(section_.Rights, name);
      if (!def) {
        // Reported before the erase, because name refers into the entry that is about to go.
        report(acl::ErrUnknownRight().Right(name).Context(std::string(contextName_)));
        it = rights.erase(it);
        continue;
      }
      if (def->Choice != nullptr) {
        if (!choices.insert(def->Choice->Name).second) {
          // The later entry in map order is the one reported, for example "access[write]" after
          // "read" took the choice "access". It stays in the map as it was, without defaults or
          // trimming.
          report(acl::ErrChoiceNotUnique().Choice(def->Choice->Name + "[" + name + "]"));
          ++it;
          continue;
        }
      }
      // A cleaned copy replaces the item; the original may be shared.
      auto item = std::make_shared<RightItemApi>(it->second ? *it->second : RightItemApi{});
      clean(name, *def, *item);
      it->second = std::move(item);
      ++it;
    }
  }

  void Throw() const { first_.Throw(); }

 private:
  template <class E>
  void report(E err) {
    // Logging has to precede the move on the next line, which leaves err without its contents.
    global::Log(ctx_).Warn().Err(err).Str("RightContext", contextName_).Msg("Check failed");
    first_.Keep(std::make_exception_ptr(std::move(err)));
  }

  void reportValue(const std::string& right, boost::json::value value) {
    report(acl::ErrUnknownRightValue().Right(right).Value(std::move(value)));
  }

  // Keeps, in order, the ids that known accepts; reports the others.
  template <class Known>
  void keepIds(std::optional<base::IntArr>& ids, const std::string& right, const right::Right& def,
               std::string_view param, Known known) {
    // An absent list becomes an empty one if the right declares the parameter, and otherwise stays
    // absent. A present list is filtered even when the right does not declare it, in addition to
    // the fault clean reports for the key.
    if (ids) {
      base::IntArr kept;
      for (int64_t id : *ids) {
        if (known(id)) {
          kept.push_back(id);
        } else {
          reportValue(right, boost::json::value(id));
        }
      }
      *ids = std::move(kept);
    } else if (hasParam(def, param)) {
      ids.emplace();
    }
  }

  template <class Known>
  void keepTexts(std::optional<std::vector<std::string>>& texts, const std::string& right,
                 const right::Right& def, std::string_view param, Known known) {
    if (texts) {
      std::vector<std::string> kept;
      for (auto& t : *texts) {
        if (known(t)) {
          // Moving is fine here because the source vector is replaced after the loop; the refused
          // branch still needs the text for its report.
          kept.push_back(std::move(t));
        } else {
          reportValue(right, boost::json::value(t));
        }
      }
      *texts = std::move(kept);
    } else if (hasParam(def, param)) {
      texts.emplace();
    }
  }

  void clean(const std::string& name, const right::Right& def, RightItemApi& item) {
    // Goes by the keys the client sent, so a parameter is refused whatever its value. Classes,
    // _grantable and extensions are cleared when refused; others, such as versions, stay and are
    // trimmed below.
    for (const std::string& key : item.SentParams) {
      if (key == "_grantable" ? def.HasGrantable : hasParam(def, key)) continue;
      if (key == "classes") item.Classes.reset();
      if (key == "_grantable") item.Grantable.reset();
      if (key == "extensions") item.Extensions.reset();
      report(acl::ErrUnknownRightParam().Context(std::string(contextName_)).Right(name).Param(key));
    }
    // Runs after the loop above, so an undeclared _grantable that was just cleared is not filled
    // in again.
    if (def.HasGrantable && !item.Grantable) item.Grantable = false;
    if (hasParam(def, "allow_update_and_remove") && !item.AllowUpdateAndRemove) {
      item.AllowUpdateAndRemove = false;
    }
    // The order of the steps from here on decides which fault is the first. With an unknown class
    // "video" and an unknown column 13 in one item, the class is thrown and the column is just
    // logged.
    keepIds(item.ObjecttypeApiIds, name + ".objecttype_ids", def, "objecttype_ids",
            [&](int64_t id) { return lookups_.HasObjecttype(id); });
    keepTexts(item.Versions, name + ".versions", def, "versions",
              [&](const std::string& v) { return lookups_.RightsManagedVersion(v); });
    keepTexts(item.Classes, name + ".classes", def, "classes",
              [&](const std::string& c) { return lookups_.HasClass(c); });
    keepIds(item.ColumnApiIds, name + ".column_ids", def, "column_ids", [&](int64_t id) {
      // Without a data model no column is known, so each id is reported and dropped.
      return id > 0 && model_ != nullptr && model_->ColumnByApiId(id) != nullptr;
    });
    keepIds(item.PoolIds, name + ".pool_ids", def, "pool_ids",
            [&](int64_t id) { return lookups_.HasPool(id); });
    if (!item.Limit && hasParam(def, "limit")) item.Limit = datasize::ByteSize{};
    if (item.MaskApiIds) {
      RightMaskApiIdsMap kept;
      for (auto& [otId, refs] : *item.MaskApiIds) {
        auto ot = lookups_.ObjecttypeMasks.find(otId);
        if (ot == lookups_.ObjecttypeMasks.end()) {
          reportValue(name + ".mask_ids[objecttype]", boost::json::value(otId));
          continue;
        }
        // Creates the entry before any reference is tested, so a known object type keeps an empty
        // list when all its references are refused.
        RightMaskApiIds& keep = kept[otId];
        for (const auto& ref : refs) {
          bool ok = ref.is_string() && ref.get_string() == "standard";
          if (!ok) {
            if (auto id = integral(ref)) {
              // Accepts a mask of this object type alone. With masks 40 and 41 under type 5, the
              // reference 40 passes and 42 is reported.
              for (int64_t m : ot->second) ok = ok || m == *id;
            }
          }
          if (ok) {
            keep.push_back(ref);
          } else {
            reportValue(name + ".mask_ids[mask]", boost::json::value(refText(ref)));
          }
        }
      }
      *item.MaskApiIds = std::move(kept);
    } else if (hasParam(def, "mask_ids")) {
      item.MaskApiIds.emplace();
    }
  }

  const global::Context& ctx_;
  std::string_view contextName_;
  const RightInfo& section_;
  const CheckLookups& lookups_;
  const datamodel::Datamodel* model_;
  FirstFault first_;
};

}  // namespace

void CheckRightItems(const global::Context& ctx, right::RightContext context,
                     AclItemRights& rights) {
  itemChecker c(ctx, context);
  // The map is already cleaned when Throw raises the fault, so a caller that catches it sees the
  // normalised items.
  c.Check(rights);
  c.Throw();
}

void CheckRightList(const global::Context& ctx, right::RightContext context, RightList& rows) {
  FirstFault first;
  for (auto& row : rows) {
    if (row == nullptr || !row->Rights) continue;
    first.Run([&] { CheckRightItems(ctx, context, *row->Rights); });
  }
  first.Throw();
}

void NormaliseRightItems(const global::Context& ctx, right::RightContext context,
                         AclItemRights& rights) {
  itemChecker c(ctx, context);
  // The checker goes out of scope with its fault unthrown; the log entries are what remains of it.
  c.Check(rights);
}

void NormaliseRightList(const global::Context& ctx, right::RightContext context, RightList& rows) {
  for (auto& row : rows) {
    if (row != nullptr && row->Rights) NormaliseRightItems(ctx, context, *row->Rights);
  }
}

void checkPreset(const global::Context& ctx, Preset& preset) {
  const right::RightContext context = right::ContextFromName(preset.Context);
  // An unknown context has no catalogue section to check against, so the preset is left unchanged.
  if (context == right::RightContext::kUnknown) {
    throw base::Error(base::Sprintf("Preset context %q is unknown.", preset.Context));
  }
  FirstFault first;
  // Keeps an item fault back so that the tag filter is still examined. A refused tag filter throws
  // directly and takes precedence over that kept fault.
  first.Run([&] { CheckRightItems(ctx, context, preset.Rights); });
  if (preset.TagfilterList && !ctx.Get(kRightsKey).ByContext(context).Caps.Tagfilter) {
    preset.TagfilterList.reset();
    throw base::Error(
        base::Sprintf("Preset in context %q does not support tagfilter.", preset.Context));
  }
  first.Throw();
}

void CheckPresets(const global::Context& ctx, PresetList& presets) {
  FirstFault first;
  for (auto& p : presets) {
    // The kept fault is the first in list order, and null entries are passed over.
    if (p != nullptr) first.Run([&] { checkPreset(ctx, *p); });
  }
  first.Throw();
}

}  // namespace vyro::acl
