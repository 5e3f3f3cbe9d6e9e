// Mail addresses and header values: parsing any text either fails with an
// error or yields an address whose canonical form parses back to the same
// address; no header line built from any text holds a line break of its
// own, whatever the text carries.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "email/address.h"
#include "email/email.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const email::Address a = email::ParseAddress(text);
    const email::Address again = email::ParseAddress(a.String());
    if (again.Address != a.Address) std::abort();
  } catch (const base::Error&) {
  }
  email::HeaderMap h;
  h["To"] = {std::string(text)};
  h["Subject"] = {std::string(text)};
  const std::string lines = email::detail::headerToBytes(h);
  // Exactly two lines, each ended by the only CR LF it holds.
  size_t breaks = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == '\n' || lines[i] == '\r') {
      if (lines[i] != '\r' || i + 1 >= lines.size() || lines[i + 1] != '\n') std::abort();
      ++breaks;
      ++i;
    }
  }
  if (breaks != 2) std::abort();
  return 0;
}
