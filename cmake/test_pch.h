// The headers that nearly every test program's batch parses: the test
// framework, Boost.JSON, fmt and the standard library. Compiled once into
// the precompiled header that all test programs share; only headers from
// outside the project belong here, so that touching a project header
// rebuilds just what includes it.
#pragma once

// The one project header here: it declares one function and never changes.
#include "source_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>
