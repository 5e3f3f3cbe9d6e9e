/*
 * Answers questions about right names by exact text comparison, against fixed lists or a catalogue
 * the caller passes in. No state is kept between calls, but some results refer to their arguments:
 * a Ladder may view the name it was asked for, and a Right found inside a choice points to that
 * choice. Those arguments must outlive the results. A failed lookup gives kUnknown, -1 or an empty
 * optional, whereas String throws for a value outside the enum.
 */
#include "api/right/right.h"

#include "base/error.h"

namespace vyro::right {

namespace {

constexpr std::array<std::string_view, 3> kAccess = {"read", "write", "delete"};
constexpr std::array<std::string_view, 3> kBagAccess = {"bag_read", "bag_write", "bag_delete"};

void AppendPart(std::string& out, std::string_view part) {
  // Reads the last character, so out must not be empty. Check::String starts it with the right
  // name and '<', after which the first part gets no comma.
  if (out.back() != '<') out += ',';
  out += part;
}

}  // namespace

std::string_view String(RightContext context) {
  switch (context) {
    case RightContext::kObject:
      return "object";
    case RightContext::kPool:
      return "pool";
    case RightContext::kObjecttypeWithoutPool:
      return "objecttype-without-pool";
    case RightContext::kCollection:
      return "collection";
    case RightContext::kUser:
      return "user";
    case RightContext::kGroup:
      return "group";
    case RightContext::kTag:
      return "tag";
    case RightContext::kUnknown:
      return "<unknown>";
  }
  throw base::Panic("RightContext unknown.");
}

RightContext ContextFromName(std::string_view name) {
  // Counts through the enumerators, so their values must stay contiguous from 1 with kUnknown
  // last; a gap would make String throw.
  for (int c = 1; c < static_cast<int>(RightContext::kUnknown); ++c) {
    if (String(static_cast<RightContext>(c)) == name) return static_cast<RightContext>(c);
  }
  return RightContext::kUnknown;
}

Ladder EqualOrHigher(std::string_view name) {
  Ladder l;
  for (const auto* ladder : {&kAccess, &kBagAccess}) {
    // Only the first two steps have higher ones.
    for (std::size_t i = 0; i + 1 < ladder->size(); ++i) {
      if ((*ladder)[i] != name) continue;
      // For "write" i is 1, so write and delete are copied and the size becomes 2. A full ladder
      // of three fills names_ exactly.
      for (std::size_t j = i; j < ladder->size(); ++j) l.names_[l.size_++] = (*ladder)[j];
      return l;
    }
  }
  // Also reached for "delete" and "bag_delete", the top steps, so their ladders view the caller's
  // text too, not the constants.
  l.names_[0] = name;
  l.size_ = 1;
  return l;
}

bool SupportObjecttypeIds(std::string_view name, RightContext context) {
  switch (context) {
    case RightContext::kPool:
      for (std::string_view n :
           {"acl", "link", "read", "write", "create", "delete", "unlink", "change_owner"}) {
        if (n == name) return true;
      }
      return false;
    case RightContext::kCollection:
      return name == "link" || name == "unlink";
    default:
      return false;
  }
}

bool SupportPoolIds(std::string_view name, RightContext context) {
  return context == RightContext::kCollection && (name == "link" || name == "unlink");
}

int Param::ChoiceIdx(std::string_view value) const {
  for (std::size_t i = 0; i < Choices.size(); ++i) {
    if (Choices[i] == value) return static_cast<int>(i);
  }
  return -1;
}

std::optional<Param> ByName(const Params& params, std::string_view name) {
  for (const auto& p : params) {
    if (p.Name == name) return p;
  }
  return std::nullopt;
}

std::optional<Right> ByName(const Rights& rights, std::string_view name) {
  for (const auto& r : rights) {
    if (r.Type.empty() || r.Type == "right") {
      if (r.Name == name) return r;
    } else if (r.Type == "choice") {
      for (const auto& member : r.Rights) {
        if (member.Name != name) continue;
        Right found = member;
        // Points at the element in the caller's list, not at a copy, so it dangles once that list
        // is destroyed or reallocated.
        found.Choice = &r;
        return found;
      }
    }
  }
  return std::nullopt;
}

std::string Check::String() const {
  std::string out = RightName + "<";
  if (ObjecttypeId) AppendPart(out, "ot-id:" + std::to_string(*ObjecttypeId));
  // An explicit false prints nothing, just like an absent flag, whereas an id of 0 is printed
  // because only its presence is tested.
  if (Grantable.value_or(false)) AppendPart(out, "grantable");
  if (AllowUpdateAndRemove.value_or(false)) AppendPart(out, "allow_update_and_remove");
  if (ObjecttypeId) AppendPart(out, "objecttype-id:" + std::to_string(*ObjecttypeId));
  if (PoolId) AppendPart(out, "pool-id:" + std::to_string(*PoolId));
  if (MaskApiId) AppendPart(out, "mask-id:" + std::to_string(*MaskApiId));
  if (ColumnApiId) AppendPart(out, "column-api-id:" + std::to_string(*ColumnApiId));
  if (Version) AppendPart(out, "version:" + *Version);
  if (TagIds) {
    std::string ids = "tag-ids: [";
    for (std::size_t i = 0; i < TagIds->size(); ++i) {
      if (i > 0) ids += ' ';
      ids += std::to_string((*TagIds)[i]);
    }
    AppendPart(out, ids + "]");
  }
  return out + ">";
}

}  // namespace vyro::right
