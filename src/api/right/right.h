// right: the vocabulary of rights: the target contexts of ACL rows, right
// names with their ladders, the entries and parameters of the right
// catalogue, and the rights question Check.
//
// Catalogue entries are plain values; the catalogue that holds them (acl)
// is built once per cache generation and then only read, so lookups here
// read from any thread. A Check belongs to the request that builds it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.h"

namespace vyro::right {

// The target kind of an ACL row.
enum class RightContext : int {
  kObject = 1,
  kPool = 2,
  kObjecttypeWithoutPool = 3,
  kCollection = 4,
  kUser = 5,
  kGroup = 6,
  kTag = 7,
  kUnknown = 8,
};

// "object", "pool", "objecttype-without-pool", "collection", "user",
// "group", "tag", "<unknown>"; any other value is a programming fault
// (base::Panic "RightContext unknown.").
std::string_view String(RightContext context);
// The context of a name that String gives for 1 to 7; kUnknown for any
// other text.
RightContext ContextFromName(std::string_view name);

// The text name of a right ("read", "bag_write", "system.root").
using RightName = std::string;

// The names whose holding answers a question for one name, in ladder order.
class Ladder {
 public:
  const std::string_view* begin() const { return names_.data(); }
  const std::string_view* end() const { return names_.data() + size_; }
  std::size_t size() const { return size_; }

 private:
  friend Ladder EqualOrHigher(std::string_view name);
  std::array<std::string_view, 3> names_{};
  std::size_t size_ = 0;
};

// "read": read, write, delete; "write": write, delete; "bag_read":
// bag_read, bag_write, bag_delete; "bag_write": bag_write, bag_delete;
// any other name: itself. The ladder refers to `name` for names outside it.
Ladder EqualOrHigher(std::string_view name);

// Whether items of the right restrict by object type in the context: pool
// "acl", "link", "read", "write", "create", "delete", "unlink",
// "change_owner"; collection "link", "unlink".
bool SupportObjecttypeIds(std::string_view name, RightContext context);
// Whether items of the right restrict by pool: collection "link", "unlink".
bool SupportPoolIds(std::string_view name, RightContext context);

// One parameter of a catalogue entry.
struct Param {
  std::string Comment{};
  std::string Name{};
  std::string Type{};
  std::vector<std::string> Choices{};
  std::string MergePolicy{};  // "less" or empty

  // The position of value among the choices (exact), or -1.
  int ChoiceIdx(std::string_view value) const;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Comment", &Param::Comment).Json("comment"),
                            Field("Name", &Param::Name).Json("name"),
                            Field("Type", &Param::Type).Json("type"),
                            Field("Choices", &Param::Choices).Json("choices,omitempty"),
                            Field("MergePolicy", &Param::MergePolicy).Json("merge_policy"));
  }
};
using Params = std::vector<Param>;

// A copy of the first parameter of that name.
std::optional<Param> ByName(const Params& params, std::string_view name);

// One catalogue entry: a right, or a choice of rights in ladder order.
struct Right {
  std::string Type{};  // "right" (or empty) or "choice"
  std::string Comment{};
  std::string Group{};  // display group of a system right
  bool HasGrantable = false;
  std::string Name{};
  right::Params Parameters{};
  std::vector<Right> Rights{};  // the members of a choice
  // On a member returned by ByName: the choice that holds it, in the list
  // the lookup searched. Neither written nor read.
  const Right* Choice = nullptr;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Type", &Right::Type).Json("type,omitempty"),
                            Field("Comment", &Right::Comment).Json("comment,omitempty"),
                            Field("Group", &Right::Group).Json("group,omitempty"),
                            Field("HasGrantable", &Right::HasGrantable).Json("has_grantable"),
                            Field("Name", &Right::Name).Json("name,omitempty"),
                            Field("Parameters", &Right::Parameters).Json("parameters,omitempty"),
                            Field("Rights", &Right::Rights).Json("rights,omitempty"));
  }
};
using Rights = std::vector<Right>;

// A copy of the entry of that name: a right (type "right" or empty) by its
// own name, a choice's member with Choice set; choices themselves and
// entries of other types never match.
std::optional<Right> ByName(const Rights& rights, std::string_view name);

// A capability of a context; presence alone is the flag.
using CapMap = std::map<std::string, std::string>;

struct Caps {
  std::optional<CapMap> Active{};
  std::optional<CapMap> Preset{};
  std::optional<CapMap> Tagfilter{};
  std::optional<CapMap> Valid{};
  std::optional<CapMap> Sticky{};

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Active", &Caps::Active).Json("active,omitempty"),
                            Field("Preset", &Caps::Preset).Json("preset,omitempty"),
                            Field("Tagfilter", &Caps::Tagfilter).Json("tagfilter,omitempty"),
                            Field("Valid", &Caps::Valid).Json("valid,omitempty"),
                            Field("Sticky", &Caps::Sticky).Json("sticky,omitempty"));
  }
};

// One rights question; absent fields are not tested. A present TagIds
// (even empty) applies the rows' tag filters.
struct Check {
  std::optional<bool> AllowUpdateAndRemove{};
  std::optional<std::string> Class{};
  std::optional<int64_t> ColumnApiId{};
  std::optional<bool> Grantable{};
  std::optional<int64_t> MaskApiId{};
  std::optional<int64_t> ObjecttypeId{};
  std::optional<int64_t> PoolId{};
  right::RightName RightName{};
  std::optional<int64_t> Size{};
  std::optional<std::vector<int64_t>> TagIds{};
  std::optional<std::string> Version{};  // "<class>.<version>"

  // "read<ot-id:5,grantable,objecttype-id:5,tag-ids: [1 2]>": the present
  // fields (class and size are not shown).
  std::string String() const;
};

}  // namespace vyro::right
