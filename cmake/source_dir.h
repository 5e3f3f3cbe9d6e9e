// The checkout's folder, for test programs that read the repository's own
// files (resources, test data). It comes from one small object of the build
// (source_dir.cpp) rather than from a compiler definition on every test
// file: the compiles of the test programs then do not depend on where the
// checkout lies, and a checkout in another folder takes them from ccache.
#pragma once

namespace vyro_build {
const char* SourceDir();
}

#define VYRO_SOURCE_DIR (::vyro_build::SourceDir())
