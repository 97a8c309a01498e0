/*
 * Checks and builds the short texts that announcements and searches use. Tags and rooms are
 * upper-cased first and then held against one alphabet, so lower-case input passes and the answer
 * comes back in upper case. Host names take fresh random bytes from a source the caller passes in,
 * and the functions keep no state between calls.
 */
#include "render/tags.hpp"

#include <algorithm>
#include <array>

#include <sodium.h>

#include "live/crypto/labels.hpp"

namespace kl {

namespace {

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool all_in_alphabet(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return tag_alphabet.find(c) != std::string_view::npos; });
}

}  // namespace

std::optional<std::string> valid_render_tag(std::string_view text) {
  auto tag = upper_ascii(text);
  if (tag.size() != 2 || !all_in_alphabet(tag)) return std::nullopt;
  return tag;
}

Result<std::string> live_ad_tag(const std::optional<std::string>& tag, const std::optional<std::string>& room) {
  if (room) {
    auto name = upper_ascii(*room);
    // An empty room fails here with "bad room"; it does not fall back to the tag.
    if (name.size() != 8 || !all_in_alphabet(name)) return fail("bad room");
    std::string input(live::labels::room_tag);
    input += name;
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::uint64_t bits = 0;
    // Five digest bytes make 40 bits, which are exactly eight letters of 5 bits, the highest
    // first: i = 0 shifts by 35 and i = 7 by 0. The mask 31 keeps the index within the 32 letters.
    for (int i = 0; i < 5; ++i) bits = (bits << 8) | digest[i];
    std::string out(8, '0');
    for (int i = 0; i < 8; ++i) out[i] = tag_alphabet[(bits >> (35 - 5 * i)) & 31];
    return out;
  }
  auto text = upper_ascii(tag.value_or(""));
  if ((text.size() != 2 && text.size() != 8) || !all_in_alphabet(text)) return fail("bad tag");
  return text;
}

std::string service_full_name(std::string_view instance, std::string_view type) {
  std::string out(instance);
  out += '.';
  out += type;
  return out;
}

std::string random_host_id(live::ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Result<std::string> random_host_name(std::string_view prefix, live::RandomSource& source) {
  std::array<std::uint8_t, 4> id{};
  auto drawn = source.fill(id);
  if (!drawn) return fail(drawn.error());
  std::string out(prefix);
  out += '-';
  out += random_host_id(id);
  out += ".local.";
  return out;
}

std::chrono::milliseconds browse_window(std::optional<std::uint64_t> ms) {
  if (!ms) return std::chrono::milliseconds(1500);
  // Clamped while still unsigned, so a huge value becomes 5000 before it meets the signed
  // millisecond count.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*ms, 100, 5000));
}

}  // namespace kl
