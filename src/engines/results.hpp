#pragma once
// What a finished job may hand back to the page: one plain file directly in its "out"
// folder, inside the job folder once every link is resolved.
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace kl {

// A result file is read whole into memory for the page.
inline constexpr std::uint64_t max_result_bytes = std::uint64_t(512) << 20;

Result<Bytes> collect_result(const std::string& folder, const std::string& result);

}  // namespace kl
