/*
 * Turns an identity provider's SAML metadata address and a PEM key pair into the two records a
 * login needs: parsed metadata and a service provider object. Load drives it: metadata comes from
 * the process-wide store or from Fetch, which downloads the document and passes it to
 * ParseIDPMetadata, and the key pair is then read and checked before the service provider is
 * assembled. Parsing walks the libxml2 tree with small namespace-aware helpers and copies what it
 * needs into plain strings, so no result points into a freed tree. The store is shared between
 * loads and background refreshes under one mutex, and it gains an entry only after a fetch that
 * also parsed.
 */
#include "api/baseconfig/saml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "api/baseconfig/base_config.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/logging/log.h"
#include "core/tasks/tasks.h"
#include "http/client/httpclient.h"

namespace vyro::baseconfig {
namespace {

constexpr std::string_view kMetadataNS = "urn:oasis:names:tc:SAML:2.0:metadata";
constexpr std::string_view kSignatureNS = "http://www.w3.org/2000/09/xmldsig#";

// ---- metadata documents ------------------------------------------------------

bool Is(const xmlNode* n, std::string_view ns, std::string_view name) {
  // Matches on the namespace URI, not the prefix, so md:EntityDescriptor and an unprefixed element
  // under a default namespace are the same. A null node, a text node or an element without a
  // namespace never matches, so callers need no check of their own.
  return n != nullptr && n->type == XML_ELEMENT_NODE && n->ns != nullptr &&
         n->ns->href != nullptr && ns == reinterpret_cast<const char*>(n->ns->href) &&
         name == reinterpret_cast<const char*>(n->name);
}

// A missing attribute and an empty one both come back as "". libxml2 hands over an allocated copy,
// which has to be released with xmlFree once the string is made.
std::string Attr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return "";
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

std::string Content(const xmlNode* n) {
  xmlChar* v = xmlNodeGetContent(n);
  if (v == nullptr) return "";
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  // Certificates are often wrapped and indented in metadata. Removing the whitespace turns "AAAA\n
  // BBBB" into "AAAABBBB", a single base64 run.
  std::erase_if(out, [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
  return out;
}

template <class Fn>
void Children(const xmlNode* n, Fn&& fn) {
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    // Whitespace between elements appears in the tree as text nodes, which are skipped here. Only
    // direct children are visited; callers nest calls to go deeper.
    if (c->type == XML_ELEMENT_NODE) fn(c);
  }
}

const xmlNode* IDPSSODescriptor(const xmlNode* entity) {
  for (const xmlNode* c = entity->children; c != nullptr; c = c->next) {
    if (Is(c, kMetadataNS, "IDPSSODescriptor")) return c;
  }
  return nullptr;
}

// The first entity with an IDPSSODescriptor, in document order.
const xmlNode* FirstIDPEntity(const xmlNode* entities) {
  for (const xmlNode* c = entities->children; c != nullptr; c = c->next) {
    // The search is depth first and passes over entities without the descriptor. With a
    // service-provider-only entity, then a nested group holding A, then B, the result is A.
    if (Is(c, kMetadataNS, "EntityDescriptor") && IDPSSODescriptor(c) != nullptr) return c;
    if (Is(c, kMetadataNS, "EntitiesDescriptor")) {
      if (const xmlNode* found = FirstIDPEntity(c)) return found;
    }
  }
  return nullptr;
}

// The node as a document of its own, with the namespaces it inherits.
std::string OwnDocument(const xmlNode* node) {
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(xmlNewDoc(BAD_CAST "1.0"), xmlFreeDoc);
  xmlNode* copy = xmlDocCopyNode(const_cast<xmlNode*>(node), doc.get(), 1);
  if (copy == nullptr) throw base::Error("Unable to copy the entity descriptor");
  // From here the new document owns the copy, and freeing the document frees both. The source tree
  // is left untouched.
  xmlDocSetRootElement(doc.get(), copy);
  // A prefix declared only on an enclosing EntitiesDescriptor is out of scope once the entity
  // stands alone. This step declares the namespaces in use within the copy, so the dumped text can
  // be parsed by itself.
  xmlReconciliateNs(doc.get(), copy);
  xmlChar* text = nullptr;
  int size = 0;
  xmlDocDumpMemory(doc.get(), &text, &size);
  std::string out(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
  xmlFree(text);
  return out;
}

void ReadEndpoints(const xmlNode* sso, const char* name, std::vector<IDPEndpoint>& out) {
  Children(sso, [&](const xmlNode* c) {
    if (Is(c, kMetadataNS, name)) out.push_back({Attr(c, "Binding"), Attr(c, "Location")});
  });
}

// Lasso reads the protocols of each role descriptor of the entity it is
// given and dereferences a missing list (the schema requires one): such an
// entity is refused here, before it can end the process at a login.
void CheckRoleProtocols(const xmlNode* entity) {
  Children(entity, [](const xmlNode* c) {
    if (c->ns == nullptr || c->ns->href == nullptr ||
        kMetadataNS != reinterpret_cast<const char*>(c->ns->href)) {
      return;
    }
    const std::string_view name = reinterpret_cast<const char*>(c->name);
    // Applies to every role of the entity, service provider roles included, not just the one read
    // later. Elements such as Organization fail the suffix test and are left alone.
    if (!name.ends_with("Descriptor") || name == "AffiliationDescriptor") return;
    xmlChar* v = xmlGetNoNsProp(c, BAD_CAST "protocolSupportEnumeration");
    if (v == nullptr) {
      throw base::Error("Unable to parse metadata: " + std::string(name) +
                        " without protocolSupportEnumeration");
    }
    xmlFree(v);
  });
}

// Flattens one EntityDescriptor into a record, after the role check has had its chance to throw.
// An entity without an IDPSSODescriptor is still returned, with HasIDPSSODescriptor false and
// empty lists.
IDPMetadata FromEntity(const xmlNode* entity) {
  CheckRoleProtocols(entity);
  IDPMetadata md;
  md.EntityID = Attr(entity, "entityID");
  md.ValidUntil = Attr(entity, "validUntil");
  if (const xmlNode* sso = IDPSSODescriptor(entity)) {
    md.HasIDPSSODescriptor = true;
    ReadEndpoints(sso, "SingleSignOnService", md.SingleSignOnServices);
    ReadEndpoints(sso, "SingleLogoutService", md.SingleLogoutServices);
    Children(sso, [&](const xmlNode* c) {
      if (Is(c, kMetadataNS, "NameIDFormat")) md.NameIDFormats.push_back(Content(c));
      if (!Is(c, kMetadataNS, "KeyDescriptor")) return;
      const std::string use = Attr(c, "use");
      // A key without a "use" attribute serves both purposes, so it counts as a signing key. One
      // marked "encryption" is skipped.
      if (!use.empty() && use != "signing") return;
      Children(c, [&](const xmlNode* info) {
        if (!Is(info, kSignatureNS, "KeyInfo")) return;
        Children(info, [&](const xmlNode* data) {
          if (!Is(data, kSignatureNS, "X509Data")) return;
          Children(data, [&](const xmlNode* cert) {
            if (Is(cert, kSignatureNS, "X509Certificate")) {
              // Every certificate is kept in document order, so a provider that publishes an old
              // and a new one during a key rollover yields two entries.
              md.SigningCertificates.push_back(Content(cert));
            }
          });
        });
      });
    });
  }
  md.XML = OwnDocument(entity);
  return md;
}

// ---- the last good metadata per address -----------------------------------------

std::shared_ptr<const IDPMetadata> Fetch(const std::string& url,
                                         std::chrono::milliseconds timeout) {
  // Only web addresses: the client would also read local files.
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
    throw base::Error(
        base::Sprintf("unsupported address %q: only http and https are fetched", url));
  }
  http::client::Options opts;
  // Lowers the connect limit when the whole fetch has less time than the client's default, and
  // never raises it.
  opts.ConnectTimeout = std::min(timeout, opts.ConnectTimeout);
  opts.Timeout = timeout;
  http::client::Request req;
  req.Url = url;
  const http::client::Response res = http::client::Client(opts).Do(req);
  if (res.Status >= 400) {
    throw base::Error(base::Sprintf("GET %s: status %d", url, int64_t(res.Status)));
  }
  // A body that does not parse throws here, so callers treat bad metadata exactly like a failed
  // download.
  return std::make_shared<const IDPMetadata>(ParseIDPMetadata(res.Body));
}

// Entries are keyed by the exact address string and are replaced but never removed or expired. The
// data sits behind a shared pointer so that a running refresh can hold it too.
class MetadataStore {
 public:
  // Returns null for an address with no good fetch yet. The caller gets its own reference, so a
  // record stays valid after a refresh replaces it in the map.
  std::shared_ptr<const IDPMetadata> Good(const std::string& url) {
    std::lock_guard lock(state_->mu);
    auto it = state_->good.find(url);
    return it == state_->good.end() ? nullptr : it->second;
  }
  void Keep(const std::string& url, std::shared_ptr<const IDPMetadata> md) {
    std::lock_guard lock(state_->mu);
    state_->good[url] = std::move(md);
  }
  // One refresh per address at a time; the thread owns what it uses, so it
  // may outlive every caller.
  void RefreshInBackground(const std::string& url, std::chrono::milliseconds timeout,
                           logging::Logger log) {
    {
      std::lock_guard lock(state_->mu);
      // insert reports false when the address is already being refreshed, and the call then
      // returns without starting a second task.
      if (!state_->refreshing.insert(url).second) return;
    }
    tasks::Go(global::Context(), "IDP metadata refresh",
              [state = state_, url, timeout, log = std::move(log)](std::stop_token) {
                std::shared_ptr<const IDPMetadata> md;
                try {
                  // Runs without the lock, so a slow provider does not block other loads that read
                  // the store.
                  md = Fetch(url, timeout);
                } catch (const std::exception& e) {
                  log.Warn()
                      .Err(e)
                      .Str("url", url)
                      .Msg("Unable to refresh IDP metadata, keeping the last");
                }
                std::lock_guard lock(state->mu);
                // After a failed fetch md is still null and the earlier entry stays. The address
                // is released in either case, which lets a later load try again.
                if (md) state->good[url] = std::move(md);
                state->refreshing.erase(url);
              });
  }

 private:
  struct State {
    std::mutex mu;  // guards both
    std::map<std::string, std::shared_ptr<const IDPMetadata>> good;
    std::set<std::string> refreshing;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

MetadataStore& Store() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together.
  static MetadataStore store;
  return store;
}

// ---- the service provider's key pair ----------------------------------------------

std::string OpenSSLText(std::string_view what) {
  // Takes the oldest queued error, usually the root cause, and drops the rest so they cannot be
  // attributed to a later call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct KeyPair {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> leaf;
};

KeyPair ReadKeyPair(const std::string& certPEM, const std::string& keyPEM) {
  // The OpenSSL error queue is per thread and may hold leftovers from unrelated work. Emptying it
  // first makes any error reported below belong to this read.
  ERR_clear_error();
  KeyPair kp;
  std::unique_ptr<BIO, decltype(&BIO_free)> certs(
      BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())), BIO_free);
  if (certPEM.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    throw base::Error("tls: failed to find any PEM data in certificate input");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> keys(
      BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    ERR_clear_error();
    throw base::Error("tls: failed to find any PEM data in key input");
  }
  // Ownership is taken before the certificate is read, so the throws below do not leak the key.
  kp.key.reset(key, EVP_PKEY_free);
  // Reads the first certificate only; any chain that follows it in the PEM text is not used.
  X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) throw base::Error(OpenSSLText("Unable to parse certificate"));
  kp.leaf.reset(leaf, X509_free);
  if (X509_check_private_key(leaf, key) != 1) {
    ERR_clear_error();
    throw base::Error("tls: private key does not match public key");
  }
  return kp;
}

// The external URL with "/api/" appended to its path.
std::string RootURL() {
  const auto& ext = global::G().Config.Vyro.ExternalURLParsed;
  if (!ext) throw base::Error("vyro.externalURL is not configured");
  auto parsed = boost::urls::parse_uri(ext->String());
  if (!parsed) throw base::Error(base::Sprintf("vyro.externalURL %q is no URL", ext->String()));
  boost::urls::url u = *parsed;
  std::string path(u.path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Trailing slashes were dropped above so that exactly one separates the parts: "/vyro/" and
  // "/vyro" both give "/vyro/api/", and an empty path gives "/api/".
  u.set_path(path + "/api/");
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

}  // namespace

IDPMetadata ParseIDPMetadata(std::string_view document) {
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> parser(xmlNewParserCtxt(),
                                                                      xmlFreeParserCtxt);
  if (!parser) throw base::Error("Unable to make an XML parser");
  // No network, no entity expansion, no DTD loading; a document with a DTD
  // at all is refused below.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlCtxtReadMemory(parser.get(), document.data(), static_cast<int>(document.size()), nullptr,
                        nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!doc) {
    const xmlError* err = xmlCtxtGetLastError(parser.get());
    std::string why = err != nullptr && err->message != nullptr ? err->message : "not XML";
    while (!why.empty() && why.back() == '\n') why.pop_back();
    throw base::Error("Unable to parse metadata: " + why);
  }
  // Any DOCTYPE leaves an internal subset on the document, so even an empty declaration is
  // refused.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    throw base::Error("Unable to parse metadata: a document type declaration is not accepted");
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  // A lone EntityDescriptor is accepted without requiring an IDPSSODescriptor; only the search
  // through a group insists on one.
  if (Is(root, kMetadataNS, "EntityDescriptor")) return FromEntity(root);
  if (Is(root, kMetadataNS, "EntitiesDescriptor")) {
    const xmlNode* entity = FirstIDPEntity(root);
    if (entity == nullptr) throw base::Error("no entity found with IDPSSODescriptor");
    return FromEntity(entity);
  }
  throw base::Error("Unable to parse metadata: expected an EntityDescriptor or EntitiesDescriptor");
}

void BaseConfigIDP::Load(const global::Context& ctx, std::chrono::milliseconds timeout) {
  // Relative references pass this check; Fetch refuses them later because it requires an http or
  // https scheme.
  const auto parsed = boost::urls::parse_uri_reference(URL);
  if (!parsed) throw base::Wrap(base::Error(parsed.error().message()), "Unable to parse IDP url");
  idpMetadataURL = std::string(parsed->buffer());

  std::shared_ptr<const IDPMetadata> md;
  const bool* fromStore = ctx.Find(kIDPMetadataFromStoreKey);
  if (fromStore != nullptr && *fromStore) {
    md = Store().Good(idpMetadataURL);
    // This load goes on with the stored record at once; the refreshed one is seen by later loads.
    if (md) Store().RefreshInBackground(idpMetadataURL, timeout, global::Log(ctx));
  }
  if (!md) {
    try {
      md = Fetch(idpMetadataURL, timeout);
      Store().Keep(idpMetadataURL, md);
    } catch (const std::exception& e) {
      // Covers failed connections, statuses from 400 up and unparsable documents alike. After a
      // 503, an address fetched well before continues with its old record and a warning, while a
      // new address makes the load fail.
      md = Store().Good(idpMetadataURL);
      if (!md) throw base::Wrap(e, "Unable to reach IDP url");
      global::Log(ctx)
          .Warn()
          .Err(e)
          .Str("url", idpMetadataURL)
          .Msg("Unable to reach IDP url, using the metadata fetched before");
    }
  }
  IDPmetadata = md;

  KeyPair kp;
  try {
    kp = ReadKeyPair(Cert, Key);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to read X509 key pair");
  }
  // The type is qualified because the member SamlSP hides its name inside this method.
  auto sp = std::make_shared<baseconfig::SamlSP>();
  try {
    // Other key types, such as elliptic curve keys, can pass the pair check above but are refused
    // here.
    if (EVP_PKEY_base_id(kp.key.get()) != EVP_PKEY_RSA) {
      throw base::Error("the service provider's key must be an RSA key");
    }
    sp->RootURL = RootURL();
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to initialize SAML middleware");
  }
  sp->MetadataURL = sp->RootURL + "saml/metadata";
  sp->AcsURL = sp->RootURL + "saml/acs";
  sp->SloURL = sp->RootURL + "saml/slo";
  sp->Key = std::move(kp.key);
  sp->Certificate = std::move(kp.leaf);
  sp->IDP = md;
  // Assigned last, so the member only ever receives a fully built service provider. If a step
  // above throws, it keeps its previous value, although idpMetadataURL and possibly IDPmetadata
  // have been updated by then.
  SamlSP = std::move(sp);
}

}  // namespace vyro::baseconfig
