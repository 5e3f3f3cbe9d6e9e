// The headers that most library batches parse: Boost.JSON and the standard
// library. Compiled once (per build folder) into the precompiled header
// that the library targets of every package share; as in test_pch.h, only
// headers from outside the project belong here, so that touching a project
// header rebuilds just what includes it.
#pragma once

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>
