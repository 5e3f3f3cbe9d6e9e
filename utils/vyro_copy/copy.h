// vyro_copy: the helper program that copies one file from an HTTP(S) URL to
// another (typically into storage through a signed upload URL): the
// download goes into a temporary file under tight time limits and an
// optional size limit, then one PUT carries it with its exact length and
// sniffed type. The exec server runs it for the copy action; the program
// itself is program/main.cpp.
//
// Contract: CopyFile runs on the calling thread and removes its temporary
// file on every way out; it throws base::Error with the chain of messages.
#pragma once

#include <cstdint>
#include <string>

namespace vyro::vyro_copy {

// Copies; returns the number of bytes sent. A limit of 0 or less is none.
int64_t CopyFile(const std::string& sourceUrl, const std::string& targetUrl, int64_t limit);

int Main(int argc, char** argv);

}  // namespace vyro::vyro_copy
