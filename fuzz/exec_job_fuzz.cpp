// The exec server's request reading: any query value either reads as a job
// (whose JSON form then reads back to the same job) or fails with the
// reader's error; the same text as a receipt, and as the time and signature
// headers of a request, never crashes.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "api/execserver/job.h"
#include "api/execserver/sign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyro::execserver;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const Job job = ParseJob(text);
    const std::string written = JobJSON(job);
    if (JobJSON(ParseJob(written)) != written) __builtin_trap();
    (void)JobJSON(job.TrimForLog());
  } catch (const base::Error&) {
  }
  try {
    (void)ReceiptJSON(ParseReceipt(text).TrimForLog());
  } catch (const base::Error&) {
  }
  const size_t cut = text.find('\n');
  const std::string_view ts = text.substr(0, cut);
  const std::string_view sig = cut == std::string_view::npos ? "" : text.substr(cut + 1);
  (void)CheckSignature("secret", "PUT", "/job/s", "job=x", ts, sig, 1700000000);
  (void)MaskURL(text);
  return 0;
}
