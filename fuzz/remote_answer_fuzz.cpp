// Answers of a remote server as the API client reads them: the masking of
// credentials in texts that carry them (traces, error texts) is stable
// under a second pass, and a "config" answer in either layout is read into
// the values record or refused with an error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "client/client.h"
#include "cmd/remote_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = vyro::client::MaskCredentials(text);
  if (vyro::client::MaskCredentials(once) != once) std::abort();
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec) return 0;
  try {
    (void)vyro::cmd::DecodeBaseConfigUniversal(v).ConfigApiTopLevel();
    (void)vyro::cmd::DecodeBaseConfigDefUniversal(v).ConfigDefTopLevel();
  } catch (const std::exception&) {
  }
  return 0;
}
