#pragma once
// Cloud requests: a page's request to an allow-list of website paths, signed with the
// stored token by the shell, answered as one framed byte string. The page never holds
// the token.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account/state.hpp"
#include "platform/http.hpp"

namespace kl {

// Cloud replies are read up to this size; a longer one is refused, not truncated.
inline constexpr std::uint64_t cloud_reply_cap = 200ull * 1024 * 1024;

bool api_path_matches(std::string_view path, std::string_view entry);
bool is_addon_package_path(std::string_view path);
bool cloud_path_allowed(std::string_view path);
// The top-level string `code` of a JSON object body; none otherwise, and none for a body
// longer than `revocation_body_max` or nested deeper than a few levels: a revocation is a
// small object, and the reply may be as large as any cloud reply.
inline constexpr std::size_t revocation_body_max = 64 * 1024;
std::optional<std::string> revocation_code(std::span<const std::uint8_t> body);

// u16 status, u32 header-JSON length, the header JSON, the body (all big-endian), built
// in one buffer of its final size. The header JSON holds the four reply headers pages
// may read, when they are visible ASCII, in byte order of their names.
Bytes framed_reply(const platform::HttpReply& reply);
// The frame up to the body, with room for `body_size` more bytes.
Bytes frame_head(const platform::HttpReply& head, std::uint64_t body_size);
std::string frame_header_json(const platform::HttpReply& reply);

struct CloudCall {
  std::optional<std::string> method;        // x-kl-method
  std::optional<std::string> path;          // x-kl-path
  std::optional<std::string> content_type;  // x-kl-content-type
  std::span<const std::uint8_t> body;
};

// The frame, or the command's error text. Blocks on the network.
Result<Bytes> cloud_request(Account& account, const CloudCall& call);

}  // namespace kl
