// The masked copy of the configuration.
#include "core/config/config.h"
#include "core/config/secrets.h"

namespace vyro::config {

void MaskSecret(std::string& secret) {
  if (!secret.empty()) secret = "***";
}

Config Config::RemoveSensitiveInformation() const {
  Config c = *this;  // a deep copy: nothing below reaches the source
  MaskSecret(c.Vyro.EncryptionKey);
  MaskSecret(c.Vyro.URLSigningKey);
  MaskURLSetting(c.Vyro.ExternalURL, c.Vyro.ExternalURLParsed);
  for (const SectionBase* s : RegisteredSections()) {
    if (void* value = c.sections_.Find(*s)) s->RunMask(value);
  }
  return c;
}

}  // namespace vyro::config
