/*
 * Rewrites the principals in rights lists, recipient lists and transition e-mail actions so that
 * they name records by reference instead of by the source's ids. Each lookup goes through the
 * identifier built from a principal's kind and id, and mapWho decides between the stored entry,
 * the root user and no result. The list mappings build new arrays and leave their input alone,
 * while mapWhoInTransition changes the transition it is given. Warnings go through one set per
 * process that has no lock, so they belong to a single thread.
 */
#include "cmd/whomap.h"

#include <set>

#include "base/error.h"
#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::cmd {
namespace {

namespace bj = boost::json;

// The warnings given in this process.
std::set<std::string>& givenWarnings() {
  static std::set<std::string> given;
  return given;
}

// The result points into who and is valid only while who is unchanged. A missing key and a value
// that is not an object both give null.
const bj::object* part(const bj::object& who, std::string_view key) {
  const auto* p = who.if_contains(key);
  return p != nullptr && p->is_object() ? &p->as_object() : nullptr;
}

// Only a real boolean counts: 1 or "true" reads as false.
bool flag(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::string idText(const bj::object& record) {
  const auto* id = record.if_contains("_id");
  if (id == nullptr) return "0";
  // Boost.JSON keeps integers in two kinds, so both are read. An id that is missing or of another
  // type, such as the text "5", gives "0".
  if (id->is_int64()) return std::to_string(id->as_int64());
  if (id->is_uint64()) return std::to_string(id->as_uint64());
  return "0";
}

std::string textOf(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

std::string whoIdentifier(const bj::object& who) {
  // The member decides, not "_basetype", and a user wins over a group: {"user": {"_id": 5}} gives
  // "user-5".
  if (const bj::object* u = part(who, "user")) return "user-" + idText(*u);
  if (const bj::object* g = part(who, "group")) return "group-" + idText(*g);
  return {};
}

std::string whoString(const bj::object& who) {
  if (const bj::object* u = part(who, "user")) {
    std::string name = textOf(*u, "_generated_displayname");
    if (name.empty()) name = textOf(*u, "login");
    return "user:" + name + " [" + idText(*u) + "]";
  }
  if (const bj::object* g = part(who, "group")) {
    std::string name = textOf(*g, "name");
    if (name.empty()) name = textOf(*g, "reference");
    return "group:" + name + "[" + idText(*g) + "]";
  }
  if (flag(who, "_owner")) return "owner";
  return "<empty who>";
}

bj::object whoByReference(std::string_view kind, std::string_view reference) {
  return bj::object{{"_basetype", kind},
                    {kind, bj::object{{"lookup:_id", bj::object{{"reference", reference}}}}}};
}

bj::object rootFallback() { return whoByReference("user", "system:root"); }

std::optional<bj::object> whoMap::mapWho(const bj::object& who, bool fallback) const {
  // Tested before the lookup, because such a principal needs no identifier and has no entry in the
  // map.
  if (flag(who, "_pool_contact")) return who;
  const std::string id = whoIdentifier(who);
  if (!id.empty()) {
    if (auto it = Entries.find(id); it != Entries.end()) return it->second;
  }
  warnOnce("mapRightList: %q could not be mapped, skipping, using \"system:root\"", id);
  if (fallback) return rootFallback();
  return std::nullopt;
}

bj::array whoMap::mapRightList(const bj::array& rights) const {
  bj::array out;
  for (const bj::value& entry : rights) {
    if (!entry.is_object()) continue;
    const bj::value* who = entry.as_object().if_contains("who");
    // An entry without a principal, or one for the owner, names nobody the
    // target could resolve: it goes like an entry that does not map.
    if (who == nullptr || !who->is_object() || whoIdentifier(who->as_object()).empty()) {
      global::Log({}).Info().Msgf(
          "Removing entry from rights list, not found: %s",
          who != nullptr && who->is_object() ? whoString(who->as_object()) : "<nil who>");
      continue;
    }
    // Without the fallback an unknown principal comes back empty and its entry is dropped, so its
    // rights do not pass to the root user.
    std::optional<bj::object> mapped = mapWho(who->as_object(), false);
    if (!mapped) {
      global::Log({}).Info().Msgf("Removing entry from rights list, not found: %s",
                                  whoString(who->as_object()));
      continue;
    }
    // The copy keeps the entry's other members; only "who" is exchanged.
    bj::object e = entry.as_object();
    e["who"] = std::move(*mapped);
    out.emplace_back(std::move(e));
  }
  return out;
}

bj::array whoMap::mapWhos(const bj::array& whos) const {
  bj::array out;
  for (const bj::value& who : whos) {
    if (!who.is_object()) {
      // The result has as many elements as the input: what is not an object becomes the root user,
      // and several unknown principals give several root entries.
      out.emplace_back(rootFallback());
    } else if (flag(who.as_object(), "_owner")) {
      out.push_back(who);
    } else {
      // With the fallback set, mapWho returns a value on every path, so the dereference needs no
      // test.
      out.emplace_back(*mapWho(who.as_object(), true));
    }
  }
  return out;
}

void mapWhoInTransition(bj::object& transition, const whoMap& m) {
  bj::value* actions = transition.if_contains("actions");
  if (actions == nullptr || !actions->is_array()) return;
  for (bj::value& a : actions->as_array()) {
    if (!a.is_object() || textOf(a.as_object(), "type") != "email") continue;
    bj::object& action = a.as_object();
    const bj::value* infoIn = action.if_contains("info");
    // A missing or malformed "info" counts as empty, so the action still gets all four members:
    // empty objects for subject and message, false for batchable and an empty recipients list.
    const bj::object info =
        infoIn != nullptr && infoIn->is_object() ? infoIn->as_object() : bj::object{};
    const bj::value* recipients = info.if_contains("recipients");
    // Starting from an empty object drops any other member that the old "info" had.
    bj::object rebuilt;
    rebuilt["subject"] = info.contains("subject") ? info.at("subject") : bj::value(bj::object{});
    rebuilt["message"] = info.contains("message") ? info.at("message") : bj::value(bj::object{});
    rebuilt["batchable"] = flag(info, "batchable");
    rebuilt["recipients"] = m.mapWhos(
        recipients != nullptr && recipients->is_array() ? recipients->as_array() : bj::array{});
    action["info"] = std::move(rebuilt);
  }
}

void warnOnceText(const std::string& text) {
  // The formatted text is the key, so one format warns again for another id but stays silent when
  // the same id returns.
  if (!givenWarnings().insert(text).second) return;
  global::Log({}).Warn().Msg(text);
}

bj::value loadRights(const global::Context& ctx, const client::Connection& c) {
  bj::value rights;
  try {
    c.Get(&rights, "right", nullptr);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Reading rights from source: %s", e.what()));
  }
  (void)ctx;
  return rights;
}

}  // namespace vyro::cmd
