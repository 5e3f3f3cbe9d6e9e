// The typed errors that reading and saving objects report to clients and
// that have no home next to a single raiser. The others of the package stand
// beside their raisers: merge.h (rights of an update), object_save.h (pool
// and owner), lookup.h, unique.h, value_check.h and custom_data.h.
#pragma once

#include "core/verrors/typed.h"

namespace vyro::object {

// clang-format off
VYRO_ERR(AclRemoveAllNotSupportedWithAcl, 400, R"(_acl:group_mode "acl_remove_all" not supported with _acl)")
VYRO_ERR(FieldNotAllowed, 400,
         R"(The field "{{ .Field }}" in "{{ .Objecttype }}" with mask "{{ .Mask }}" is not allowed. Allowed fields are: "{{ .FieldsAllowed }}".)",
         (Field, Text), (FieldsAllowed, Text), (Mask, Text), (Objecttype, Text))
VYRO_ERR(IdsMustBePositive, 400, "All Ids must be positive integer: {{ .Object }}", (Object, Text))
VYRO_ERR(IllegalPathForObject, 400,
         "The object #{{ .SystemObjectID }} [_uuid: {{ .Uuid }}] contains itself as parent and cannot be saved",
         (SystemObjectID, Int), (Uuid, Text))
VYRO_ERR(MaskHasTagfilter, 400, "The mask {{ .Mask }} has a configured tagfilter and thus is read-only.",
         (Mask, Text))
VYRO_ERR(PoolNotAllowed, 403, R"(The pool "{{ .Pool }}" is not allowed)", (Pool, Text))
VYRO_ERR(TagDuplicate, 400,
         "The object #{{ .ObjectNumber }} has a duplicate tag id {{ .TagID }}, which is not allowed",
         (ObjectNumber, Int), (TagID, Int))
VYRO_ERR(TagsRemoveAllNotSupportedWithTags, 400, R"(_tags:group_mode "tag_remove_all" not supported with _tags)")
VYRO_ERR(TimestampParse, 400, "Unable to parse timestamp {{ .Timestamp }}", (Timestamp, Text))
// clang-format on

VYRO_ERR(ObjecttypeHasNoPoolManagement, 400,
         R"(Objecttype "{{ .Objecttype }}" has no pool management, unable to accept _pool)",
         (Objecttype, Text))
VYRO_ERR(ObjecttypeHasPoolManagement, 400,
         R"(Objecttype "{{ .Objecttype }}" has pool management, unable to save without _pool)",
         (Objecttype, Text))
VYRO_ERR(ObjectNeedsOwner, 400, "The object {{ .Object }} needs an _owner set", (Object, Text))

}  // namespace vyro::object
