// The service provider that the SAML endpoint targets serve requests with:
// fresh keys for itself and its identity provider, whose metadata it
// trusts, a context with a logger, and Lasso's warnings silenced so that
// the runs go to the inputs.
#pragma once

#include <memory>

#include <glib.h>

#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "saml_sp.h"

namespace fuzz {

struct SamlTarget {
  bool quiet = [] {
    g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    return true;
  }();
  KeyPair own = SelfSigned("sp");
  KeyPair idp = SelfSigned("idp");
  vyro::baseconfig::SamlSP sp = MakeSP(
      own, std::make_shared<const vyro::baseconfig::IDPMetadata>(
               vyro::baseconfig::ParseIDPMetadata(IDPMetadataXML(idp.cert.get()))));
  vyro::global::Context ctx = vyro::global::WithLog(vyro::global::Context::Background(),
                                                    std::make_shared<vyro::logging::Logger>());
};

}  // namespace fuzz
