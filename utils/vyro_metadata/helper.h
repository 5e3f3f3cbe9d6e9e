// vyro_metadata: the helper program that reads a file's metadata in one
// pass (hash, size, sniffed type, BlurHash and the metadata tool's groups
// with the system's "_technical_metadata"), writes tags into a copy of a
// file, and lists the metadata tool's tag catalogue as JSON. The exec
// server runs it as a job; the program itself is program/main.cpp.
//
// Contract: the functions below are the program's parts, used by its main
// and by the tests; Main and the Cmd* functions end the process on a fatal
// failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api/metadata/metadata.h"

namespace vyro::vyro_metadata {

int Main(int argc, char** argv);

// The BlurHash byte limit of "-b" (or VYRO_METADATA_BLURHASH): -1 off
// ("-"), 0 unlimited ("" or a size of 0), else the byte count of a size
// such as "1MB", "1MiB", "2,500,000" or "10". Throws base::Error with the
// parser's reason.
int64_t ParseBlurhashLimit(std::string_view text);
inline constexpr int64_t kBlurhashOff = -1;
// The line that reports the limit: "blurhash: off", "blurhash: unlimited",
// "blurhash: 2.5 MB".
std::string BlurhashLimitLine(int64_t limit);
// A byte count in decimal units for people: "9 B", "10 B", "2.5 MB", "15 MB".
std::string HumanBytes(uint64_t n);

// The metadata record of the metadata tool's first JSON element: every
// member that is an object of tag objects becomes a group with each tag's
// "val", and its "num" under the tag name followed by "Num"; other members
// are left out.
metadata::Metadata ExifMetadata(const boost::json::value& element);

// Whether a write-mode entry is a plain tag assignment "-TAG=VALUE" (TAG of
// letters, digits, ":", "_" and "-"); every other entry could make the tool
// read option or source files and is refused.
bool IsTagAssignment(std::string_view entry);

// Converts the metadata tool's XML tag catalogue into the JSON tag list,
// one "tag" element at a time. read fills the buffer (0 at the end); write
// takes each piece of output and throws base::Error when it fails. Throws
// base::Error "XML parse error: <reason>" for a malformed catalogue,
// "Error writing: <cause>" when a record cannot be written, and the bare
// write error for the fixed pieces.
void ExiftoolTagInfo(const std::function<size_t(char*, size_t)>& read,
                     const std::function<void(std::string_view)>& write);

// The base address of the metadata tool's XML namespaces.
inline constexpr std::string_view kExiftoolNamespaceBase = "http://ns.exiftool.org/";

// The modes; each ends the process.
struct Options {
  std::string Program;  // argv[0]
  std::string Usage;    // the program's usage text
  std::string Format;   // "-f"
  std::vector<std::string> Positional;
};
[[noreturn]] void CmdRead(const Options& o, int64_t blurhashLimit);
[[noreturn]] void CmdWrite(const Options& o);
[[noreturn]] void CmdList(const Options& o);

}  // namespace vyro::vyro_metadata
