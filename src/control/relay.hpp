#pragma once
// The hand-over of each message to the hub page, and the page's answer back to the
// request thread that waits for it.
#include <cstdint>
#include <string>

#include "control/state.hpp"

namespace kl {

// The answer of a hub page that has no listener.
Json hub_not_listening();

// The script that calls the page's `__klDesktopControl` with the id, the message and
// {id: session}; its value is whether the page had that callback. The message goes in
// as a JavaScript string of its JSON text, parsed in the page, so that its members
// reach the page as JSON.parse gives them ("__proto__" among them), never as script.
std::string hub_listener_script(std::uint64_t id, const Json& message, const std::string& session);

// Hands the message to the hub window's page and waits for its answer, at most the
// limit's time: the answer (none for a page that answered null), or a failure when there
// is no hub window, the script could not run or no answer came in time.
HubAnswer relay_to_hub(ControlServer& server, const Json& message, const std::string& session);

// The page's answer to request `id`: `missing` stands for a page without a listener.
void deliver_hub_reply(PendingReplies& replies, std::uint64_t id, std::optional<Json> answer, bool missing);

}  // namespace kl
