// The typed errors that the HTTP server and its endpoint handlers return to
// clients (realm "api"); the error writer answers each with its status.
#pragma once

#include "core/verrors/typed.h"

namespace vyro::answer {

// clang-format off
VYRO_ERR(DeepLinkAccessDisabled, 400, R"("The deep link access needs to be enabled in the base config.")")
VYRO_ERR(EventNotFound, 400, "Event not found", (Event, Int))
VYRO_ERR(InsufficientRights, 403, R"("Insufficient rights to access resource {{ .Resource }}")",
         (Resource, Text))
VYRO_ERR(InvalidActionCode, 400, "The action code entered is invalid. Please try again.")
VYRO_ERR(InvalidToken, 400, R"("Invalid token: \"{{ .Token }}\"")", (Token, Text))
VYRO_ERR(LocationMustMatchID, 400, "The path location is not matching the provided ID")
VYRO_ERR(LoginError, 400, "An error occurred during login {{ .Code }}: {{ .Description }}",
         (Code, Text), (Description, Text))
VYRO_ERR(OAIpmhNotEnabled, 400, "The OAI/PMH endpoint is not enabled.")
VYRO_ERR(ObjecttypeNotEmpty, 400,
         "Some objecttypes have objects in them and cannot be deleted: {{ .Stats }}. Make sure that\n"
         "all objecttypes are empty before deleting.",
         (Stats, Text))
VYRO_ERR(PluginDisabled, 400, "Plugin {{ .Plugin }} is disabled", (Plugin, Text))
VYRO_ERR(PluginDuplicateName, 400, "Plugin {{ .Plugin }} already exists", (Plugin, Text))
VYRO_ERR(PluginNotFound, 404, "Plugin {{ .Plugin }} was not found", (Plugin, Text))
VYRO_ERR(PoolNotEmpty, 400,
         "Some pools have objects in them and cannot be deleted: {{ .Stats }}. Make sure that\n"
         "all pools are empty before deleting.",
         (Stats, Text))
VYRO_ERR(RedirectLogin, 400, "Unable to redirect login endpoint.")
VYRO_ERR(ResourceNotFound, 404, "Resource {{ .Resource }} not found", (Resource, Text))
VYRO_ERR(ServerUnavailable, 503, "Server is temporarily unavailable: {{ .Status }}", (Status, Text))
VYRO_ERR(UnknownEndpointMethod, 400, "Unknown endpoint method {{ .Method }} {{ .Endpoint }}",
         (Endpoint, Text), (Method, Text))
VYRO_ERR(UnknownObjecttype, 400, "Unknown Objecttype {{ .Objecttype }}", (Objecttype, Text))
// clang-format on

}  // namespace vyro::answer
