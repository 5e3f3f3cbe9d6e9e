// An https site for tests: a test authority and a server certificate for
// 127.0.0.1 that it signed, made by openssl in the folder, and nginx on a
// loopback port of its own serving the folder's "www" over TLS until the
// object goes. Clients trust the site through the authority's file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_process.h"
#include "base/test_support.h"

namespace vyro::endtoend {

class TlsSite {
 public:
  // Makes the authority, the certificate and the empty "www"; failures are
  // added to the test.
  explicit TlsSite(const std::filesystem::path& dir) : dir_(dir) {
    const std::string q = "cd '" + dir_.string() + "' && ";
    Sh(q +
       "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
       "-subj /CN=vyro-test-ca 2>/dev/null");
    Sh(q +
       "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 "
       "2>/dev/null");
    Sh(q +
       "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
       "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
       "-days 2 -extfile ext.cnf 2>/dev/null");
    std::filesystem::create_directories(Root());
  }

  // Starts nginx with the extra lines of its server block; whether it
  // answered the probe file within 20 seconds. nginx's workers read "www"
  // as another user may, so the folders on the way are opened to all.
  bool Start(const std::string& serverLines = "") {
    const std::string d = dir_.string();
    base::test::WriteFile(Root() / "probe.txt", "x");
    Sh("chmod 0755 '" + d + "' && chmod -R a+rX '" + Root().string() + "'");
    port_ = base::test::FreePort();
    base::test::WriteFile(
        dir_ / "nginx.conf",
        "daemon off; worker_processes 1; pid " + d + "/nginx.pid; error_log " + d +
            "/nginx.log;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " + d +
            "/t1; proxy_temp_path " + d + "/t2; fastcgi_temp_path " + d + "/t3; uwsgi_temp_path " +
            d + "/t4; scgi_temp_path " + d +
            "/t5;\n server {\n  listen 127.0.0.1:" + std::to_string(port_) +
            " ssl;\n  ssl_certificate " + d + "/srv.pem;\n  ssl_certificate_key " + d +
            "/srv.key;\n  root " + Root().string() + ";\n" + serverLines + " }\n}\n");
    nginx_ = std::make_unique<base::test::Background>(
        std::vector<std::string>{"nginx", "-e", d + "/nginx.log", "-c", d + "/nginx.conf"},
        std::vector<std::string>{}, dir_ / "nginx.out");
    for (int i = 0; i < 100; ++i) {
      const base::test::Result r = base::test::Run(
          {"curl", "-s", "-o", "/dev/null", "--cacert", CaFile().string(), Url("/probe.txt")});
      if (r.exit == 0) return true;
      usleep(200 * 1000);
    }
    return false;
  }

  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::filesystem::path CaFile() const { return dir_ / "ca.pem"; }
  // The folder nginx serves.
  std::filesystem::path Root() const { return dir_ / "www"; }

 private:
  static void Sh(const std::string& cmd) {
    const base::test::Result r = base::test::Run({"sh", "-c", "set -e; " + cmd});
    EXPECT_EQ(r.exit, 0) << cmd << ": " << r.out;
  }

  std::filesystem::path dir_;
  uint16_t port_ = 0;
  std::unique_ptr<base::test::Background> nginx_;
};

}  // namespace vyro::endtoend
