/*
 * Runs the metadata helper's command line: it parses the flags, picks a mode, and for reading
 * settles the blurhash limit before CmdRead gets it. The commands work from one Options value, so
 * Format and Usage have to be filled in before a mode is dispatched.
 */
#include <cstdlib>

#include "base/error.h"
#include "base/sprintf.h"
#include "utils/flags.h"
#include "utils/log.h"
#include "utils/prog.h"
#include "vyro_metadata/helper.h"

namespace vyro::vyro_metadata {

int Main(int argc, char** argv) {
  utils::RequireProgs({"exiftool"});
  const std::string program = argc > 0 ? argv[0] : "vyro_metadata";
  utils::FlagSet flags(program);
  bool* version = flags.Bool("version", false, "Show version (optional)");
  std::string* mode = flags.String("m", "", "Mode of operation [read (default), write, list]");
  std::string* format = flags.String(
      "f", "", "Format of the output [xml, json (default), pretty (json with indent)]");
  std::string* blur = flags.String(
      "b", "",
      "Calculate blurhash up to n bytes. \"-\" is off and \"\" is unlimited.\nCan also be set in "
      "environment VYRO_METADATA_BLURHASH.");
  Options o;
  o.Program = program;
  o.Positional = flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (*version) {
    utils::Stdout("Version 1.0\n");
    return 0;
  }
  o.Format = *format;
  o.Usage = "Usage of " + program + ":\n" + program + " {input} [meta_key meta_value]* {output}\n" +
            flags.Defaults();
  if (*mode == "write") CmdWrite(o);
  if (*mode == "list") CmdList(o);
  // An empty mode counts as read. An unknown one such as "copy" matches no command and ends with
  // the usage text and status 1.
  if (!mode->empty() && *mode != "read") {
    utils::Stderr(o.Usage);
    return 1;
  }
  std::string limitText = *blur;
  // The flag wins over the environment, which is asked only when -b is empty. With neither set the
  // text stays empty and parses to 0, unlimited.
  if (limitText.empty()) {
    const char* env = std::getenv("VYRO_METADATA_BLURHASH");
    limitText = env != nullptr ? env : "";
  }
  int64_t limit = 0;
  try {
    limit = ParseBlurhashLimit(limitText);
  } catch (const base::Error& e) {
    utils::Fatal(base::Sprintf("Unable to parse blurhash size %q: %s", limitText, e.Message()));
  }
  utils::Stderr(BlurhashLimitLine(limit) + "\n");
  CmdRead(o, limit);
}

}  // namespace vyro::vyro_metadata
