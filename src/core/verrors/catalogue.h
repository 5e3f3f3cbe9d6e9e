// The typed errors that several packages share. Each line declares the class
// <Code>Error and its constructor <Code>() (see typed.h); realm is "api".
#pragma once

#include "core/verrors/typed.h"

namespace vyro::verrors {

// clang-format off
VYRO_ERROR(CollectionInsufficientRights, 403,
           R"(The collection "{{ .Displayname }}" needs right {{ .Right }})",
           (Displayname, Text), (Right, Text))
VYRO_ERROR(CollectionObjectInsufficientRights, 403,
           R"(The collection "{{ .Displayname }}" owned by "{{ .Owner }}" needs grantable right "{{ .Right }}" for object #{{ .SystemObjectID }})",
           (Displayname, Text), (Owner, Text), (Right, Text), (SystemObjectID, Int))
VYRO_ERROR(UxoEmptyFilename, 400, "Empty filename provided")
VYRO_ERROR(UxoGeneric, 500, "UXO generic error\n", (Msg, Text))
VYRO_ERROR(UxoInvalidFilename, 400, "Invalid filename provided {{ .Filename }}", (Filename, Text))
VYRO_ERROR(UxoInvalidURL, 400, "Invalid URL provided {{ .URL }}\n", (URL, Text))
VYRO_ERROR(UxoNoParentID, 400, "No parent ID provided\n")
VYRO_ERROR(UxoRputError, 400, "An error during remote request to {{ .URL }} occurred: {{ .Msg }}",
           (Msg, Text), (URL, Text))
VYRO_ERROR(UxoRputErrorContentLength, 400,
           "An error during remote request to {{ .URL }} occurred. No valid content-length provided: {{ .ContentLength }}",
           (ContentLength, Int), (URL, Text))
VYRO_ERROR(LookupNotFound, 400, "Lookup {{ .Lookup }} not found.", (Lookup, Text))
VYRO_ERROR(NotAllResourcesFound, 404,
           "Not all resources could be found. This can happen if indexes have not been refreshed yet.")
VYRO_ERROR(ObjectInsufficientRights, 403, R"(The object {{ .SystemObjectID }} needs right "{{ .Right }}")",
           (Right, Text), (SystemObjectID, Int))
VYRO_ERROR(ObjectNotFound, 404, "Object {{ .Object }} was not found", (Object, Text))
VYRO_ERROR(ObjecttypeLoading, 400, "Error loading objecttypes.")
VYRO_ERROR(ObjecttypeNeedsStandardMask, 400, "The Objecttype {{ .Name }} needs a Standard mask.", (Name, Text))
VYRO_ERROR(ParseError, 400, R"(Unable to parse JSON: "{{ Unwrap }}")")
VYRO_ERROR(PoolNeedsStandardMask, 400, "The Pool {{ .Name }} needs a Standard mask.", (Name, Text))
VYRO_ERROR(PurgeNotAllowed, 400, "VYRO is not configured to allow purging via the API")
VYRO_ERROR(SchemaInconsistent, 400, "The datamodel is inconsistent: {{ .Msg }}", (Msg, Text))
VYRO_ERROR(ServerGeneric, 400, "Server error occurred: {{ .Msg }}", (Msg, Text))
VYRO_ERROR(TextHasNul, 400, "A text must not contain the NUL character.")
VYRO_ERROR(Test, 400,
           "This is an test error. Params: Strings: {{ .Strings }} String: {{ .String }} Int: {{ .Int }}",
           (Int, Int), (String, Text), (Strings, Texts))
VYRO_ERROR(TransitionReject, 400, R"(Transition for {{ .Object }} rejected. {{ printf "%v" .Messages }})",
           (Messages, Texts), (Object, Text))
VYRO_ERROR(UnsupportedAccept, 400, "Accept {{ .Accept }} is not supported.", (Accept, Text))
VYRO_ERROR(UrlParameterNotSupported, 400, R"(The URL parameter "{{ .Param }}" is not supported)", (Param, Text))
VYRO_ERROR(UserRequired, 400, "The API call requires an authenticated user")
VYRO_ERROR(VersionMismatch, 400, "Version mismatch, got {{ .Got }} but expected {{ .Expected }}",
           (Expected, Int), (Got, Int))
// clang-format on

}  // namespace vyro::verrors
