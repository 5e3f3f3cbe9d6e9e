// acme client: the ACME protocol (RFC 8555) towards one directory: account,
// order, authorizations, challenges, finalize and certificate download.
//
// One Client belongs to one task at a time (it keeps the replay nonce).
// Failures throw base::Error with the authority's problem text.
#pragma once

#include <string>
#include <vector>

#include "http/client/httpclient.h"
#include "acme/crypto.h"

namespace acme {

struct Order {
  std::string Url;
  std::string Status;  // pending, ready, processing, valid, invalid
  std::vector<std::string> Authorizations;
  std::string Finalize;
  std::string Certificate;
};

struct Challenge {
  std::string Type;
  std::string Url;
  std::string Token;
  std::string Status;
};

struct Authorization {
  std::string Domain;
  std::string Status;
  std::vector<Challenge> Challenges;
};

class Client {
 public:
  Client(std::string directoryUrl, http::client::Options http, const EcKey& accountKey);

  // Creates the account, or finds the existing one for this key, with the
  // terms of service agreed; returns its URL and keeps it for later calls.
  std::string Register(const std::string& email);
  void SetAccountUrl(std::string url) { kid_ = std::move(url); }

  Order NewOrder(const std::vector<std::string>& domains);
  Order GetOrder(const std::string& url);
  Authorization GetAuthorization(const std::string& url);
  // Tells the authority that the challenge is ready to be checked.
  void Accept(const Challenge& challenge);
  Order Finalize(const Order& order, const std::string& csrDer);
  // The certificate chain in PEM, leaf first.
  std::string DownloadCertificate(const std::string& url);

  std::string KeyAuthorization(const std::string& token) const;

 private:
  void LoadDirectory();
  std::string Nonce();
  // A JWS POST (payload empty for POST-as-GET); retries once on badNonce.
  http::client::Response Post(const std::string& url, const std::string& payload,
                            bool useJwk = false);

  std::string directoryUrl_;
  http::client::Client http_;
  const EcKey& key_;
  std::string newNonce_, newAccount_, newOrder_;
  std::string nonce_;
  std::string kid_;
};

}  // namespace acme
