// vyro_pdf2pages: the helper program that turns a PDF into a ZIP of page
// images in one or more heights, with the page index "info.json", a
// metadata record for the server and progress posts to a URL. The exec
// server runs it for the page versions of documents; the program itself is
// program/main.cpp.
//
// Contract: Main ends the process on the first failure (work directory
// left behind); the functions below are its pure parts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/flags.h"

namespace vyro::vyro_pdf2pages {

// The repeatable "-page" flag: each use appends one height.
class PageSizes : public utils::FlagValue {
 public:
  // Throws base::Error "Value must be a number" for anything but a decimal
  // whole number.
  void Set(std::string_view text) override;
  // The list's JSON text ("[]" when empty).
  std::string String() const override;
  std::vector<int64_t>& Values() { return values_; }

 private:
  std::vector<int64_t> values_;
};

// The progress values after "Done extracting pages" (30) for n heights:
// 30 + 65/n added once per height.
std::vector<double> VersionProgress(size_t heights);

// RFC 3339 with the fraction's trailing zeros dropped and the local zone
// ("Z" at offset 0).
std::string LocalRfc3339Nano(std::chrono::system_clock::time_point t);

int Main(int argc, char** argv);

}  // namespace vyro::vyro_pdf2pages
