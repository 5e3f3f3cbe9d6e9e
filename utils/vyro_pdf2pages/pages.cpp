/*
 * Turns a PDF into a zip of page images in several heights plus an info.json that describes them.
 * Main drives the steps in a fixed order inside a fresh temporary directory: render the pages at
 * full size, scale them once per height, run vyro_metadata on each scaled image, write info.json,
 * drop the full-size pages, and zip the rest. Helpers report failure by throwing base::Error,
 * which Main turns into a utils::Fatal message, while sendProgress calls Fatal itself. The page
 * record grows along the way and can be saved to a separate metadata file at the end.
 */
#include "vyro_pdf2pages/pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include <re2/re2.h>

#include "api/metadata/metadata.h"
#include "archive/zip.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "http/client/httpclient.h"
#include "json/json.h"
#include "utils/log.h"
#include "utils/process.h"
#include "utils/prog.h"

namespace vyro::vyro_pdf2pages {

namespace fs = std::filesystem;

// Called with the text of a -page flag; each call appends one height, so repeated flags add up.
// The whole text must be a number: "200px" throws because parsing stops before the end.
void PageSizes::Set(std::string_view text) {
  int64_t v = 0;
  std::string_view s = text;
  // from_chars does not accept a leading plus sign, so "+200" needs it stripped to read as 200.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) {
    throw base::Error("Value must be a number");
  }
  values_.push_back(v);
}

std::string PageSizes::String() const {
  boost::json::array a;
  for (int64_t v : values_) a.emplace_back(v);
  return json::Write(a, {.Indent = "    "});
}

// Spreads the span from 30 to 95 percent evenly over the heights, one value after each: three
// heights give about 51.7, 73.3 and 95. Main reports 30 before this stage and 95 after it. With no
// heights the loop never divides and the result is empty.
std::vector<double> VersionProgress(size_t heights) {
  std::vector<double> out;
  double p = 30;
  for (size_t i = 0; i < heights; ++i) {
    p += 65.0 / double(heights);
    out.push_back(p);
  }
  return out;
}

std::string LocalRfc3339Nano(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so times before 1970 need one second less: -1 ns gives second
  // -1 here and a fraction of 999999999 below.
  const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000 - (ns % 1'000'000'000 < 0));
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) frac += 1'000'000'000;
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  if (frac != 0) {
    // Pads to nine digits before trimming zeros: 120000000 becomes ".12" and 5000000 becomes
    // ".005". The trimming stops in time because a nonzero fraction has a nonzero digit.
    std::string digits = base::Sprintf("%09d", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long off = local.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is printed apart, so hours and minutes are taken from the absolute offset: -12600
    // seconds gives "-03:30".
    const long a = off < 0 ? -off : off;
    out += base::Sprintf("%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

namespace {

// Lets an error text tell a child that ran and printed nothing from one whose output was never
// collected.
std::string orNil(const std::string& s, bool present) { return present ? s : "<nil>"; }

// ImageMagick looks for its configuration below XDG_CONFIG_HOME, so this points it at the
// directory kept beside the executable.
std::string policyEnv() {
  return "XDG_CONFIG_HOME=" + utils::ExecutableDir() + "/imagemagick/pages";
}

// Does nothing for an empty URL, so callers need no check. Otherwise the report is part of the
// job: a failed request or a status other than 200 goes to utils::Fatal.
void sendProgress(const std::string& url, const std::string& status, double percent) {
  if (url.empty()) return;
  boost::json::object msg;
  msg["percent"] = percent;
  msg["status"] = status;
  http::client::Options o;
  o.Timeout = std::chrono::milliseconds(0);
  o.StallTimeout = std::chrono::milliseconds(0);
  http::client::Client c(o);
  http::client::Request req;
  req.Method = "POST";
  req.Url = url;
  req.Headers = {{"Content-Type", "application/json"}};
  req.Body = json::Write(msg);
  http::client::Response resp;
  try {
    resp = c.Do(req);
  } catch (const base::Error& e) {
    utils::Fatal("Could not post progress: " + e.Message());
  }
  if (resp.Status != 200) {
    utils::Fatal(base::Sprintf("Could not post progress. Response statuscode != 200. Body: '%s'",
                               resp.Body));
  }
}

// Runs one ImageMagick command of the extraction; its standard output.
std::string runMagick(const std::vector<std::string>& args) {
  const std::string prog = utils::ProgName("magick");
  utils::ChildSpec spec{.Prog = prog, .Args = args};
  spec.Env = {policyEnv(), "OMP_NUM_THREADS=2", "MAGICK_AREA_LIMIT=1024MB",
              "MAGICK_DISK_LIMIT=4096MB"};
  utils::Collected r;
  std::string error;
  // A command can fail in two ways: RunCollect throws, or it returns with State.Error set. Both
  // end up in error, and ran records whether r holds real output for the message.
  bool ran = false;
  try {
    r = utils::RunCollect(spec);
    ran = true;
    error = r.State.Error;
  } catch (const base::Error& e) {
    error = e.Message();
  }
  if (!error.empty()) {
    throw base::Error(base::Sprintf(
        "convert command '%s' did return error '%s'. stdout: '%s', stderr: '%s': %s",
        utils::CommandLine(prog, args), error, orNil(r.Stdout, ran), orNil(r.Stderr, ran), error));
  }
  return r.Stdout;
}

// Renders the pages one command each: ImageMagick holds every page of one
// command in its pixel cache, and the system policy caps that cache below
// the limits set here (Debian's at 1 GiB of disk: about 16 letter pages at
// 300 dpi). The names are those one command for the whole document
// writes: "page.jpg" for a single page, else "page-<n>.jpg" from 0.
void extractPages(const std::string& pdf, const std::string& orig) {
  // The coder is named: no file name can choose another one.
  const std::string counted =
      runMagick({"identify", "-density", "10", "-format", "x", "pdf:" + pdf});
  // The format prints one literal x per page, so "xxx" means three pages. The low density keeps
  // this counting pass cheap, as its pixels are not used.
  const size_t pages = static_cast<size_t>(std::count(counted.begin(), counted.end(), 'x'));
  if (pages == 0) throw base::Error("convert command found no pages in " + pdf);
  for (size_t i = 0; i < pages; ++i) {
    const std::string out =
        pages == 1 ? orig + "/page.jpg" : orig + "/page-" + std::to_string(i) + ".jpg";
    // The bracketed suffix selects a single page counted from 0: "[2]" renders the third one.
    runMagick({"convert", "-density", "300", "-antialias",
               "pdf:" + pdf + "[" + std::to_string(i) + "]", "-quality", "100", out});
  }
}

// Scales every full-size page to one height. A geometry such as "x400" fixes the height and lets
// the width follow the aspect ratio. mogrify would overwrite its inputs, but -path sends the
// results to dir under the same file names, so each height starts again from the full-size pages
// and Main can find an image by height and name. ImageMagick expands the star itself.
void createPageScale(const std::string& orig, const std::string& dir, int64_t height) {
  const std::string prog = utils::ProgName("magick");
  const std::vector<std::string> args = {"mogrify",  "-resize",  base::Sprintf("x%d", height),
                                         "-quality", "100",      "-path",
                                         dir,        orig + "/*"};
  utils::ChildSpec spec{.Prog = prog, .Args = args};
  spec.Env = {policyEnv()};
  utils::Collected r;
  std::string error;
  bool ran = false;
  try {
    r = utils::RunCollect(spec);
    ran = true;
    error = r.State.Error;
  } catch (const base::Error& e) {
    error = e.Message();
  }
  if (!error.empty()) {
    throw base::Error(
        base::Sprintf("mogrify command did return error '%s'. StdOut: '%s', Stderror: '%s': %s",
                      error, orNil(r.Stdout, ran), orNil(r.Stderr, ran), error));
  }
}

// The "_technical_metadata" of a new file record for the image: the
// group the metadata helper wrote (or the server's compilation of the tool
// groups when it wrote none) with an empty "extension".
metadata::TechnicalMetadata technical(metadata::Metadata md) {
  metadata::MetadataGroup group;
  if (const auto* g = md.Find(metadata::kGroupTechnical); g != nullptr && !g->Empty()) {
    group = *g;
  } else {
    group = md.TechnicalMetadataCompat();
  }
  group.Set("extension", boost::json::value(""));
  try {
    return metadata::TechnicalMetadata::FromGroup(group);
  } catch (const std::exception&) {
    // A group that cannot be converted does not stop the run: its raw values are kept in Metadata
    // and the other fields stay at their defaults.
    metadata::TechnicalMetadata t;
    t.Metadata = group;
    return t;
  }
}

// Creates or truncates the file and writes the text, throwing base::Error on failure. The mode
// takes effect only when the file is created, and the process umask still applies to it.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::FILE* f = nullptr;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd >= 0) f = fdopen(fd, "w");
  if (f == nullptr) throw base::Error(base::Sprintf("open %s: %s", path, std::strerror(errno)));
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first in the test so that the file is closed after a short write too. Its result
  // counts because buffered data may reach the file only at this point.
  if (std::fclose(f) != 0 || !ok) {
    throw base::Error(base::Sprintf("write %s: %s", path, std::strerror(errno)));
  }
}

int64_t createZip(const std::string& workDir, const std::string& output) {
  {
    // Opened once by hand because a failed open sets errno for the message, which a stream does
    // not promise. It also creates or empties the output before packing starts.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw base::Error(base::Sprintf("open %s: %s", output, std::strerror(errno)));
    ::close(fd);
  }
  utils::Stderr(base::Sprintf("ZIP: %s %s\n", workDir, output));
  try {
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    archive::PackZipFile(workDir, "", out);
    // Closing flushes the stream, so its state is tested only afterwards; a full disk may not show
    // up earlier.
    out.close();
    if (!out) throw base::Error("write " + output + ": failed");
  } catch (const base::Error& e) {
    throw base::Error("Zip error: " + e.Message());
  }
  std::error_code ec;
  const auto size = fs::file_size(output, ec);
  if (ec) throw base::Error("Could not get fileinfp: " + ec.message());
  return int64_t(size);
}

}  // namespace

int Main(int argc, char** argv) {
  utils::RequireProgs({"magick", "vyro_metadata"});
  // Accepted only as the sole argument, and ahead of the argument count check, which would
  // otherwise answer with the usage text.
  if (argc == 2 && std::string_view(argv[1]) == "-version") {
    utils::Stdout("Version 1.0\n");
    return 0;
  }
  if (argc < 3) {
    utils::Fatal(
        "Usage: ./pdf_to_pages -i [pathToPDF] -o [pathToOutputZIP] -progress [http://..] "
        "-metadata [http://...] -page [200] -page [400] -page [800]\nAdd as much pages as you "
        "like to generate");
  }
  utils::FlagSet flags(argv[0]);
  std::string* input = flags.String("i", "", "Path to input pdf file");
  std::string* output = flags.String("o", "", "Path to output zip file");
  std::string* progress = flags.String("progress", "", "Url of the progress http endpoint");
  std::string* metadataPath = flags.String("metadata", "", "File to save metadata");
  PageSizes pages;
  flags.Var(pages, "page", "To create pages");
  flags.Parse(std::vector<std::string>(argv + 1, argv + argc));

  std::error_code ec;
  if (!fs::exists(*input, ec) && !ec) {
    utils::Fatal(base::Sprintf("Could not access input pdf at '%s'", *input));
  }
  if (!output->ends_with(".zip")) utils::Fatal("pathToOutputZIP must end with .zip");
  std::vector<int64_t> heights = pages.Values();
  // Sorted so that scaling, the Versions list and each page's entries run from the smallest height
  // to the largest, whatever order the flags came in.
  std::sort(heights.begin(), heights.end());
  const fs::path outDir = fs::path(*output).parent_path();
  if (!outDir.empty()) {
    fs::create_directories(outDir, ec);
    if (ec) {
      utils::Fatal(base::Sprintf("Could not create output directory '%s': %s", outDir.string(),
                                 ec.message()));
    }
  }
  utils::LogLine("Progress: " + *progress);

  // A fresh directory of a name no one can take over beforehand.
  std::string pattern = (fs::temp_directory_path() / "vyro_pdf_to_pages_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the real name
  // can be read from pattern only after the call.
  if (mkdtemp(pattern.data()) == nullptr) {
    utils::Fatal(base::Sprintf("Could not create working directory '%s': %s", pattern,
                               std::strerror(errno)));
  }
  const std::string work = pattern;
  const std::string orig = work + "/orig";
  if (mkdir(orig.c_str(), 0700) != 0) {
    utils::Fatal(
        base::Sprintf("Could not create orig directory '%s': %s", orig, std::strerror(errno)));
  }

  sendProgress(*progress, "Extracting pages", 5);
  const std::string pdf = fs::absolute(*input).string();
  try {
    extractPages(pdf, orig);
  } catch (const base::Error& e) {
    utils::Fatal("Could not extract original pages from pdf: " + e.Message());
  }
  sendProgress(*progress, "Done extracting pages", 30);
  const std::vector<double> percents = VersionProgress(heights.size());
  for (size_t i = 0; i < heights.size(); ++i) {
    const std::string dir = work + "/" + std::to_string(heights[i]);
    // An existing directory is accepted because a height given twice maps to the same one; the
    // second pass writes the same file names again.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      utils::Fatal(
          base::Sprintf("Could not create version directory '%s': %s", dir, std::strerror(errno)));
    }
    try {
      createPageScale(orig, dir, heights[i]);
    } catch (const base::Error& e) {
      utils::Fatal(base::Sprintf("Could create page scale '%d': %s", heights[i], e.Message()));
    }
    sendProgress(*progress, base::Sprintf("Done creating page version '%d'", heights[i]),
                 percents[i]);
  }

  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(orig, ec))
    files.push_back(e.path().filename().string());
  if (ec) utils::Fatal("Could not read orig dir: " + ec.message());
  // This order is by text, so "page-10.jpg" comes before "page-2.jpg". The page number therefore
  // has to come from the name and not from the position in this list.
  std::sort(files.begin(), files.end());

  metadata::Metadata record;
  // A reference into record: later Set calls through group change record itself, which is how
  // FileSize and ZipInfo get there after zipping.
  metadata::MetadataGroup& group = record.Group(metadata::kGroupPages);
  group.Set("PageCount", int64_t(files.size()));
  boost::json::array versions;
  for (int64_t h : heights) versions.emplace_back(h);
  group.Set("Versions", versions);
  group.Set("Source", boost::json::value(*input));
  group.Set("CreatedAt", boost::json::value(LocalRfc3339Nano(std::chrono::system_clock::now())));

  static const RE2 kPage("page-([0-9]+).jpg");
  metadata::PagesZipInfo info;
  info.Source = *input;
  // One slot per file, filled by page number: three pages named 0 to 2 fill the vector exactly, in
  // whatever order they are visited.
  info.Pages.resize(files.size());
  const std::string metadataProg = utils::ProgName("vyro_metadata");
  for (const auto& file : files) {
    int64_t number = 0;
    // A single page is named "page.jpg" without a number and keeps 0. With more files the digits
    // are required: "page-12.jpg" gives 12. The pattern must stay in step with the names built in
    // extractPages.
    if (files.size() > 1) {
      std::string digits;
      if (!RE2::PartialMatch(file, kPage, &digits)) {
        utils::Fatal(base::Sprintf("Unable to parse filename for page %q", file));
      }
      const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (err != std::errc{} || end != digits.data() + digits.size()) {
        utils::Fatal(base::Sprintf("Could not parse page number '%s' to int: %s", digits,
                                   "value out of range"));
      }
    }
    metadata::PageInfo page;
    page.Page = number;
    for (int64_t h : heights) {
      const std::string image = work + "/" + std::to_string(h) + "/" + file;
      // One child process per page and height, so ten pages in three heights take thirty runs. Its
      // standard output is parsed as the image's metadata below.
      utils::ChildSpec spec{.Prog = metadataProg, .Args = {image, "-"}, .Dir = work};
      utils::Collected r;
      try {
        r = utils::RunCollect(spec);
      } catch (const base::Error& e) {
        utils::Fatal(
            base::Sprintf("Could not get metadata from '%s': %s: %s", image, "", e.Message()));
      }
      if (!r.State.Success()) {
        utils::Fatal(base::Sprintf("Could not get metadata from '%s': %s: %s", image, r.Stderr,
                                   r.State.Error));
      }
      metadata::Metadata md;
      try {
        md = metadata::Metadata::Parse(r.Stdout);
      } catch (const base::Error& e) {
        utils::Fatal(base::Sprintf("Could not parse metadata from '%s': %s", image, e.Message()));
      }
      // Stores the path as it will appear in the zip, for example "/400/page-2.jpg", and not the
      // temporary one, since work becomes the archive root.
      page.Versions.push_back(
          {std::to_string(h), "/" + std::to_string(h) + "/" + file, technical(std::move(md))});
    }
    // Grows the list when a number lies beyond the file count: with three slots, number 5 makes it
    // six long, leaving default entries in the gap.
    if (number < 0 || size_t(number) >= info.Pages.size()) info.Pages.resize(size_t(number) + 1);
    info.Pages[size_t(number)] = std::move(page);
  }
  info.Metadata = record;

  try {
    // Written into the work directory so that the zip picks it up; at this point the record has no
    // FileSize yet.
    writeFile(work + "/info.json", json::Write(info.ToJson(), {.Indent = " ", .EscapeHtml = true}),
              0600);
  } catch (const base::Error& e) {
    utils::Fatal("Could not write info.json:Remove pdf sa " + e.Message());
  }
  sendProgress(*progress, "Done creating info.json", 95);
  // Has to happen before zipping, as createZip packs the whole work directory and the full-size
  // pages would go in too.
  fs::remove_all(orig, ec);
  if (ec) {
    utils::Fatal(base::Sprintf("Could not remove originals folder '%s': %s", orig, ec.message()));
  }
  int64_t size = -1;
  try {
    size = createZip(work, *output);
  } catch (const base::Error& e) {
    utils::Fatal("Could not create output zip: " + e.Message());
  }
  // The size is known only once the zip is finished, so the packed info.json cannot contain it.
  // Setting it and assigning the record to info again brings it into the ZipInfo text below.
  group.Set("FileSize", size);
  info.Metadata = record;
  // The text is built before the key is set, so ZipInfo does not contain itself.
  group.Set("ZipInfo",
            boost::json::value(json::Write(info.ToJson(), {.Indent = "    ", .EscapeHtml = true})));
  if (!metadataPath->empty()) {
    boost::json::value v = record.ToJson();
    // Sorting gives the saved file a key order that does not depend on the order of the Set calls
    // above.
    json::SortKeys(v);
    try {
      writeFile(*metadataPath, json::Write(v, {.Indent = "    ", .EscapeHtml = true}), 0644);
    } catch (const base::Error& e) {
      utils::Fatal(base::Sprintf("Could not marshal metadata: %q: %s", *metadataPath, e.Message()));
    }
  }
  sendProgress(*progress, "Done zipping files", 100);
  // The error code is not looked at: the zip is complete by now, so a leftover temporary directory
  // does not turn the run into a failure.
  fs::remove_all(work, ec);
  return 0;
}

}  // namespace vyro::vyro_pdf2pages
