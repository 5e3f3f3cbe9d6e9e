// acl right catalogue: per context the rights that ACL rows may grant, with
// their parameters and the row features of the context, and the system
// rights; read from the resource "resources/rights.yml" that the program
// carries inside itself.
//
// A catalogue is built by one task (the request cache, once per cache
// generation: LoadRights, then the presets and the plugins' system rights)
// and then only read; requests share it through kRightsKey.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

#include "api/acl/preset.h"
#include "api/right/right.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::acl {

// The catalogue of one context.
struct RightInfo {
  right::Caps Caps;
  right::Rights Rights;
  // The JSON records of the context's right presets; absent but for the
  // object and collection sections of a loaded catalogue.
  std::optional<boost::json::array> Presets;

  // Checks and completes the section: a merge policy must be "less" on a
  // "bool" parameter (else throws base::Error "Right <entry>.<param>[<type>]
  // has unknown merge policy "<policy>""), and "uxo-class-list" parameters
  // get versionClasses as their choices. Only top-level entries are visited.
  void Check(std::span<const std::string> versionClasses);

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Caps", &RightInfo::Caps).Json("capabilities"),
                            Field("Rights", &RightInfo::Rights).Json("rights"),
                            Field("Presets", &RightInfo::Presets).Json("presets,omitempty"));
  }
};

// The whole catalogue.
struct Rights {
  RightInfo System;
  RightInfo Pool;
  RightInfo Object;
  RightInfo Collection;
  RightInfo Tag;
  RightInfo User;
  RightInfo Group;
  RightInfo ObjecttypeWithoutPool;

  // RightInfo::Check on every section in member order; stops at the first
  // failure.
  void Check(std::span<const std::string> versionClasses);
  // The section of a context 1 to 7; any other throws base::Error
  // "Right.ByContext: Unknown context "<context>"".
  const RightInfo& ByContext(right::RightContext context) const;
  // Appends copies of a plugin's system rights to the system section, named
  // "plugin.<plugin>.<right>".
  void AppendPluginSystemRights(std::string_view plugin, const right::Rights& rights);
  // Lists the JSON records of the object and collection presets in their
  // sections (an empty list, never none, for a context without presets).
  void SetPresets(const PresetByContext& presets);
  // Logs the catalogue as YAML at debug level (a debugging aid).
  void Dump() const;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("System", &Rights::System).Json("system"), Field("Pool", &Rights::Pool).Json("pool"),
        Field("Object", &Rights::Object).Json("object"),
        Field("Collection", &Rights::Collection).Json("collection"),
        Field("Tag", &Rights::Tag).Json("tag"), Field("User", &Rights::User).Json("user"),
        Field("Group", &Rights::Group).Json("group"),
        Field("ObjecttypeWithoutPool", &Rights::ObjecttypeWithoutPool)
            .Json("objecttype-without-pool"));
  }
};

// Parses a catalogue document (YAML), ignoring keys the records do not
// declare. Throws base::Error with the parser's message.
Rights ParseRights(std::string_view yaml);

// The resource "resources/rights.yml", parsed and checked with the names of
// the file classes that produce versions (the base configuration's produce
// table). Throws base::Error: "Error loading rights: ..." when the resource
// is missing, the parser's message for a syntax error, "rights.yml has
// errors: ..." when the check fails.
Rights LoadRights(std::span<const std::string> versionClasses);

// The request's catalogue.
inline const global::Key<Rights> kRightsKey{"Rights"};

// The catalogue as clients and the checks see it: LoadRights with the
// system rights of the enabled plugins of the transaction's context, then every
// stored preset (through the caller's transaction), each brought into its
// context's form by checkPreset (a tag filter where the context has none is
// dropped; the verdicts are not used), listed in the object and collection
// sections. Throws LoadRights' failures and the preset load's.
Rights GetRights(database::Tx& tx, std::span<const std::string> versionClasses);

}  // namespace vyro::acl
