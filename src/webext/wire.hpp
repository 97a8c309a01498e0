#pragma once
// The messages between the shell (UI process) and its web-process extension. Shared by
// both sides; plain constants only, so the extension needs nothing else of the shell.
#include <cstddef>
#include <cstdint>

namespace kl::wire {

// Page to shell: one command call. Parameters "(sssuay)": command name, payload JSON text
// (kind json) or "", headers as a JSON object text, payload kind, the bytes of a small
// raw body. A large raw body travels as a memfd, the first descriptor of the message.
inline constexpr const char* call_message = "kl.call";
inline constexpr const char* call_signature = "(sssuay)";

// Shell to page: the reply to one call. Parameters "(usay)": answer kind, JSON or error
// text, the bytes of a small raw answer; a large one is the first descriptor.
inline constexpr const char* answer_signature = "(usay)";

// Shell to page, with a large answer in a memfd (kind bytes_shared): the answer's number in
// place of a small answer's bytes. WebKit keeps the memfd queued until the web process has
// read it, so the answer counts as bytes in flight until the page names the number back in
// answer_taken_message "(t)", sent once the bytes are read and the descriptor closed.
struct SharedAnswer {
  std::uint64_t id;
};
inline constexpr const char* answer_taken_message = "kl.answer-taken";

// Shell to extension, at its start: the bound on a window's bytes in flight.
inline constexpr const char* extension_data_signature = "(t)";

// Shell to extension: the page of this id (parameters "(t)") is a pop-up without an entry.
inline constexpr const char* popup_message = "kl.popup";

enum Kind : std::uint32_t {
  json = 0,
  bytes_inline = 1,
  bytes_shared = 2,  // in a memfd
  error = 3,
  bytes_pooled = 4,  // in a range of the call ring's pool (ring.hpp), named by PooledBytes
  release = 5,       // a ring entry: the page is done with a range of the answers' pool
};

// Bodies up to this size ride inside the message; copying them through the message is
// cheaper than a shared-memory round trip.
inline constexpr std::size_t inline_limit = 64 * 1024;

// The largest raw body either side accepts.
inline constexpr std::uint64_t max_body = std::uint64_t(2) << 30;

}  // namespace kl::wire
