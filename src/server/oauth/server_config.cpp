/*
 * Checks and masks the authorization server's settings and binds both functions to their
 * configuration path.
 */
#include "server/oauth/server_config.h"

#include "base/error.h"
#include "base/sprintf.h"
#include "core/config/secrets.h"
#include "core/config/section_json.h"

namespace vyro::oauth {

void OAuth2ServerDefaults(ConfigOAuth2Server& o, config::Loading&) {
  // The size counts bytes, not characters: 0 and 32 pass, while 31 or 33 throw.
  if (!o.SigningSecret.empty() && o.SigningSecret.size() != 32) {
    throw base::Error(base::Sprintf(
        "vyro.services.api.oauth2Server.signingSecret must be 32 bytes long, if set. Current "
        "length is %d",
        o.SigningSecret.size()));
  }
}

void MaskOAuth2Server(ConfigOAuth2Server& o) {
  config::MaskSecret(o.SigningSecret);
  // The loop binds by reference, since masking a copy would leave the client secrets readable in
  // o.
  for (auto& [id, client] : o.Clients) config::MaskSecret(client.Secret);
}

// The sections that the header declares.
const config::Section<ConfigOAuth2Server> kOAuth2ServerSection{
    "Services.API.OAuth2Server",
    "services.api.oauth2Server",
    {.Defaults = &OAuth2ServerDefaults, .Mask = &MaskOAuth2Server}};

}  // namespace vyro::oauth

// Explicit instantiation, which emits the template's code for this section type here for other
// units to link to.
template boost::json::value vyro::config::SectionJson<vyro::oauth::ConfigOAuth2Server>(const void*);
