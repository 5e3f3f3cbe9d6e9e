// utils files: the input and output files of the helper programs, where
// "-" stands for standard input or standard output.
#pragma once

#include <string>

namespace vyro::utils {

// A descriptor for reading: 0 for "-", else the file opened read-only.
// Throws base::Error "open <path>: <reason>".
int OpenInput(const std::string& path);
// A descriptor for writing: 1 for "-", else the file created or truncated
// with read and write permission for everyone less the creation mask.
// Throws base::Error "open <path>: <reason>".
int OpenOutput(const std::string& path);
// Closes a descriptor that OpenInput or OpenOutput gave (not 0, 1, 2).
void CloseFile(int fd);

}  // namespace vyro::utils
