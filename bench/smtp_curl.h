// Benchmark support: libcurl's SMTP client sending given message bytes from
// <vyro@example.org> to the recipients (<reader@example.org> and
// <copy@example.org> unless given), one
// connection per mail, plain or with STARTTLS and the peer's certificate
// checked against ca: the baseline of the mail benchmarks. A failed send
// ends the program.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vyro::bench {

struct Upload {
  const std::string* data;
  size_t pos = 0;
};

inline size_t ReadUpload(char* buf, size_t size, size_t n, void* p) {
  auto* u = static_cast<Upload*>(p);
  const size_t len = std::min(size * n, u->data->size() - u->pos);
  std::memcpy(buf, u->data->data() + u->pos, len);
  u->pos += len;
  return len;
}

inline void CurlSend(const std::string& addr, bool starttls, const std::string& ca,
                     const std::string& msg,
                     const std::vector<std::string>& to = {"reader@example.org",
                                                           "copy@example.org"}) {
  CURL* c = curl_easy_init();
  const std::string url = "smtp://" + addr;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, "<vyro@example.org>");
  curl_slist* rcpt = nullptr;
  for (const std::string& r : to) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  if (starttls) {
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  }
  Upload up{&msg};
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "curl: %s\n", curl_easy_strerror(rc));
    std::exit(1);
  }
}

}  // namespace vyro::bench
