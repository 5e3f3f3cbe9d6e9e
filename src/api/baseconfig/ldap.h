// Directory connections of the login settings: the CA pool and certificate
// of a configured LDAP connection, and an open connection from Dial.
//
// Contract: CertPool and Certificate are immutable once made and shared
// between copies of the settings. An LDAPConn belongs to whoever dialled
// it; it is used by one thread at a time and closed by Close or its
// destructor.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vyro::baseconfig {

// Trusted root certificates, kept as PEM texts.
class CertPool {
 public:
  // Every PEM certificate of the text; nullptr when none can be added.
  static std::shared_ptr<const CertPool> FromPEM(std::string_view text);
  // The certificates, one PEM block each.
  const std::vector<std::string>& PEMs() const { return pems_; }

 private:
  std::vector<std::string> pems_;
};

struct Certificate {
  std::string PEM;
  // Subject, issuer and validity on one line each.
  std::string Text;

  // The certificate of a text that is exactly one PEM block with only white
  // space after it; nullptr otherwise or when it does not parse.
  static std::shared_ptr<const Certificate> FromSinglePEM(std::string_view text);
};

// An open LDAP v3 connection (the OpenLDAP handle stays inside).
class LDAPConn {
 public:
  explicit LDAPConn(void* handle) : handle_(handle) {}
  LDAPConn(const LDAPConn&) = delete;
  LDAPConn& operator=(const LDAPConn&) = delete;
  ~LDAPConn() { Close(); }

  // The LDAP* of the client library.
  void* Handle() const { return handle_; }
  // Unbinds; a second call does nothing.
  void Close();

 private:
  void* handle_;
};

}  // namespace vyro::baseconfig
