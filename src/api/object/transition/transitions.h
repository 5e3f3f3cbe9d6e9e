// object transitions: the workflow transitions that apply when a list of
// objects is inserted, updated or deleted (which ones can apply to an
// object, which ones the session user's change meets, whether the change
// is rejected or must be confirmed first), the actions they bring with the
// objects each action concerns, and the tag changes of a set-tags action.
//
// Contract: called by the save and delete handlers on the request's
// objects, before the save. The request context carries the session, the
// cached global transitions (transition::kTransitionListKey) and, for
// SetTags, the cached tags (tag::kTagListKey); the transitions of object
// types and pools are those their records hold. Nothing here touches the
// database; the transitions and tags are shared read-only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/object/model/object.h"
#include "api/transition/transition.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "core/verrors/verrors.h"

namespace vyro::object {

// One action of a transition with the objects it concerns, in the order
// they were added.
struct TransitionAction {
  // The transition through which the action was found first.
  std::shared_ptr<const transition::Transition> Transition;
  std::shared_ptr<const transition::TransitionAction> Action;
  ObjectList Objects;
};

// At most one entry per action id, in the order first added.
class TransitionActions : public base::List<TransitionAction> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;
  // For each action of t in order: the entry of its action id (appended
  // when new) gets the objects appended.
  void Add(const std::shared_ptr<const transition::Transition>& t,
           std::span<const std::shared_ptr<Object>> objects);
  // Calls fn for each entry in order; the first throw stops the walk.
  void ForEach(const std::function<void(TransitionAction&)>& fn);
};

// The transitions that can apply to the object, in order: the cached
// global ones; when the object type keeps private transitions, their sticky
// ones followed by the object type's own; else, when the table has pools,
// along the pool path from the top, every pool with private transitions
// replaces the list by its sticky entries followed by the pool's own.
transition::TransitionList CompileTransitions(const global::Context& ctx, const Object& o);

// The text of the "confirmTransition" parameter that skips the check (for
// holders of "system.root"), and the one that confirms every confirmation
// in advance.
inline constexpr std::string_view kConfirmSkip = "SKIP";
inline constexpr std::string_view kConfirmAll = "ALL";

struct TransitionCheck {
  // The actions to run with their objects; on a rejection those of the
  // rejecting transitions, with every object of the list.
  TransitionActions Actions;
  std::optional<verrors::TransitionRejectError> Reject;
};

// Checks the session user's change of every object against its
// transitions. A transition applies when one of its principals covers the
// user, its operation fits (deletion mark, else update for a version above
// 1, else insert for version 1), the object type is among its object
// types and, where the table has tags, the before filters match the
// stored tags and (not for deletions) the after filters match the new tags
// and the change. "reject" and "resolve" end an object's test,
// "exit_reject" and "exit_resolve" decide unless a later one does,
// "process" only acts. A rejected object ends the check with Reject. Each
// passing transition with a confirm text asks for confirmation unless
// confirm is "ALL" or the confirmation value of the transitions that ask;
// otherwise verrors::Response202 is thrown with one task per such
// transition and object, the last one carrying the button
// "confirmTransition" with that value. "SKIP" needs "system.root" and
// checks nothing. Throws base::Error "CompileTransitions: No user in
// environment." without a session user.
TransitionCheck CheckTransitions(const global::Context& ctx, const ObjectList& list,
                                 std::string_view confirm);

// For each object in order: its tags keep what the first entry of their id
// says (kept without one), then each set entry's tag from the request's
// cached tags is appended unless the object carries it. An unknown tag id
// throws base::Error "ObjectList.SetTags: Tag not found <id>"; the objects
// before it keep their new tags.
void SetTags(const global::Context& ctx, const ObjectList& list,
             std::span<const transition::TagSet> tags);

}  // namespace vyro::object
