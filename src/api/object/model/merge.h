// object merge: completing a posted update with its stored latest version.
// Fields that were not sent keep their stored content; in group mode the
// modifiers of a value (":search"/":replace" on texts, ":group_mode" on
// nested tables) and of the object ("_tags:group_mode", "_acl:group_mode")
// say how sent and stored data combine. checkUpdateRights refuses changes
// of hierarchy, tags, owner, ACL and UUID that the posted mask does not
// allow.
//
// Contract: the posted object is changed in place; the stored one only
// lends values, rows, tags and rights (shared, not copied). The first
// failure is thrown and the merge stops, possibly half done: the caller
// abandons the request.
#pragma once

#include "api/object/model/object.h"
#include "core/global/context_fwd.h"
#include "core/verrors/typed.h"

namespace vyro::object {

// clang-format off
VYRO_ERR(ParentNotWritable, 400,
         R"(Object #{{ .SystemObjectID }} with mask "{{ .Mask }}" cannot update hierarchy information)",
         (Mask, Text), (SystemObjectID, Int))
VYRO_ERR(TagsNotWritable, 400,
         R"(Object #{{ .SystemObjectID }} with mask "{{ .Mask }}" cannot update tags)",
         (Mask, Text), (SystemObjectID, Int))
VYRO_ERR(OwnerNotWritable, 400,
         R"(Object #{{ .SystemObjectID }} with mask "{{ .Mask }}" cannot update owner)",
         (Mask, Text), (SystemObjectID, Int))
VYRO_ERR(AclNotWritable, 400,
         R"(Object #{{ .SystemObjectID }} with mask "{{ .Mask }}" cannot update acl.")",
         (Mask, Text), (SystemObjectID, Int))
VYRO_ERR(CannotUpdateUUID, 400,
         R"(Cannot update UUID from "{{ .Current }}" to "{{ .New }}" for object {{ .Object }})",
         (Current, Text), (New, Text), (Object, Text))
// clang-format on

// The top-level values: stored values of columns that were not sent join
// the posted record; texts with a "search" modifier become the stored text
// with the replacement applied; nested values combine by "group_mode"
// (append, prepend, remove, replace), rows matched by their unique-key part.
// Throws "Unable to use :search together with an actual value in <field>".
void MergeRecord(const global::Context& ctx, Object& posted, const Object& stored);

// Parent and UUID, then checkUpdateRights, then child position, poly
// parents, pool, owner, rights and tags by their group modes.
void MergeSystemFields(Object& posted, const Object& stored);

// Throws ErrParentNotWritable, ErrTagsNotWritable, ErrOwnerNotWritable,
// ErrAclNotWritable or ErrCannotUpdateUUID, checked in that order.
void checkUpdateRights(const Object& posted, const Object& stored);

}  // namespace vyro::object
