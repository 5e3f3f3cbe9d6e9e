// oauth server config: the section of the system's OAuth2 authorization
// server (vyro.services.api.oauth2Server): the registered clients and the
// secret that signs what the server hands out.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/config/section.h"

namespace vyro::oauth {

struct OAuth2ClientConfig {
  std::string Secret;
  std::vector<std::string> RedirectURIs;
  std::vector<std::string> Scopes;
  bool Public = false;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Secret", &OAuth2ClientConfig::Secret).Conf("secret"),
        Field("RedirectURIs", &OAuth2ClientConfig::RedirectURIs).Conf("redirectURIs"),
        Field("Scopes", &OAuth2ClientConfig::Scopes).Conf("scopes"),
        Field("Public", &OAuth2ClientConfig::Public).Conf("public"));
  }
};

using OAuth2Clients = std::map<std::string, OAuth2ClientConfig>;

// The system's OAuth2 authorization server, below the API listener.
struct ConfigOAuth2Server {
  OAuth2Clients Clients;
  std::string SigningSecret;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Clients", &ConfigOAuth2Server::Clients).Conf("clients"),
        Field("SigningSecret", &ConfigOAuth2Server::SigningSecret).Conf("signingSecret"));
  }
};

void OAuth2ServerDefaults(ConfigOAuth2Server& o, config::Loading& loading);
void MaskOAuth2Server(ConfigOAuth2Server& o);
extern const config::Section<ConfigOAuth2Server> kOAuth2ServerSection;

}  // namespace vyro::oauth
