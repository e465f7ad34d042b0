// Precompiled for the core library: the heavy headers most translation units include.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <boost/asio.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
