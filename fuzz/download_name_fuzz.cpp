// A remote answer's naming headers and a stored BlurHash text: the download
// name comes from Content-Disposition, the path or the MIME table without
// crashing, and a BlurHash either fails or gives a 20 by 20 PNG data URL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/file/preview/preview.h"
#include "api/filesync/filesync.h"
#include "http/client/httpclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Fields separated by newlines: Content-Disposition, Content-Type, path.
  std::vector<std::string> parts(3);
  size_t at = 0;
  for (size_t i = 0; i < 3 && at <= in.size(); ++i) {
    const size_t nl = in.find('\n', at);
    parts[i] = std::string(in.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::vector<http::client::Header> headers;
  if (!parts[0].empty()) headers.push_back({"Content-Disposition", parts[0]});
  if (!parts[1].empty()) headers.push_back({"Content-Type", parts[1]});
  try {
    const std::string name = vyro::filesync::GetFilenameFromHeader(headers, parts[2]);
    if (name.empty() && parts[0].empty()) abort();
  } catch (const std::exception&) {
  }
  try {
    const std::string url = vyro::file::preview::DataURL(in.substr(0, 200));
    if (url.rfind("data:image/png;base64,", 0) != 0) abort();
  } catch (const std::exception&) {
  }
  return 0;
}
