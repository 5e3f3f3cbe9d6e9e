/*
 * Turns the command line into one CopyFile call and its outcome into text and an exit code. Flags
 * are registered first and read through their pointers after Parse has filled them. The version is
 * handled before the URLs are checked, so it needs no other flag.
 */
#include "base/error.h"
#include "base/sprintf.h"
#include "utils/flags.h"
#include "utils/log.h"
#include "vyro_copy/copy.h"

namespace vyro::vyro_copy {

int Main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "vyro_copy";
  utils::FlagSet flags(program);
  bool* version = flags.Bool("version", false, "Show version (optional)");
  std::string* source = flags.String("source-url", "", "Source URL to copy from (required)");
  std::string* target = flags.String("target-url", "", "Target URL to copy to (optional)");
  int64_t* limit = flags.Int64(
      "limit", 0,
      "Limit, in bytes, for the copy, will fail if defined and higher (optional, defaults to no "
      "limit = 0)");
  // Skips the program name; with argc 0 both ends are argv and the list is empty.
  flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (*version) {
    utils::Stdout("Version 1.0\n");
    return 0;
  }
  if (source->empty() || target->empty()) {
    utils::Stderr(flags.UsageText());
    return 1;
  }
  try {
    const int64_t n = CopyFile(*source, *target, *limit);
    utils::Stdout(base::Sprintf("File copied (%d bytes).\n", n));
  } catch (const base::Error& e) {
    utils::Fatal("Could not copy file: " + e.Message());
  }
  return 0;
}

}  // namespace vyro::vyro_copy
