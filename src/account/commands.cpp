// The account's rows. Every row that reaches the store or the website runs on the
// blocking pool: those calls wait, and an async worker must not. Only the website's part of
// a command takes a place among the outside waits, each in its own share: the store's part
// (reading or forgetting the token) is a local service and waits for no place, so a page's
// cloud requests never keep the person from signing out.
#include "account/commands.hpp"

#include <functional>

#include "account/cloud.hpp"
#include "account/sign_in.hpp"
#include "account/state.hpp"
#include "account/website.hpp"
#include "account/window.hpp"
#include "platform/command_args.hpp"
#include "windows/shell_window.hpp"

namespace kl {

namespace {

void answer_status(CommandCall& call, const AccountStatus& status) { call.answer->json_text(status_json(status)); }

// Runs `finish(true)`, the website's part of a command, in `share` and answers what it gives;
// when no place is free, answers `finish(false)` at once rather than the busy error.
void finish_on_website(AccountCommands& c, CommandCall& call, OutsideShare share,
                       std::function<AccountStatus(bool placed)> finish) {
  auto placed = [finish, answer = call.answer] { answer->json_text(status_json(finish(true))); };
  if (!c.windows.runtime.spawn_outside(share, placed)) answer_status(call, finish(false));
}

void status(AccountCommands& c, CommandCall& call) {
  StatusAsked asked = held_status(c.account);
  if (!asked.token) return answer_status(call, asked.status);
  finish_on_website(c, call, status_share, [&account = c.account, asked](bool placed) {
    return placed ? status_with_user(account, asked) : asked.status;
  });
}

void sign_in_command(AccountCommands& c, CommandCall& call) {
  auto waiting = sign_in(c.account);
  if (!waiting) return call.answer->error(waiting.error());
  answer_status(call, *waiting);
}

void cancel(AccountCommands& c, CommandCall& call) { answer_status(call, cancel_sign_in(c.account)); }

void sign_out_command(AccountCommands& c, CommandCall& call) {
  SignedOut out = sign_out_here(c.account);
  if (!out.token) return answer_status(call, out.status);
  finish_on_website(c, call, logout_share, [&account = c.account, out](bool placed) {
    return signed_out_with(account, out, placed && post_logout(account, *out.token));
  });
}

void open_device(AccountCommands& c, CommandCall& call) {
  auto opened = open_device_page(c.account);
  if (!opened) return call.answer->error(opened.error());
  call.answer->null();
}

void account_window(AccountCommands& c, CommandCall& call) {
  auto opened = open_account_window(c.account, c.windows);
  if (!opened) return call.answer->error(opened.error());
  call.answer->null();
}

void cloud(AccountCommands& c, CommandCall& call) {
  CloudCall in;
  in.method = plain_header(call, "x-kl-method");
  in.path = plain_header(call, "x-kl-path");
  in.content_type = plain_header(call, "x-kl-content-type");
  std::optional<Bytes> decoded;
  if (const auto* raw = std::get_if<Bytes>(&call.payload)) {
    in.body = *raw;
  } else if (!(decoded = body_bytes(call.payload))) {
    // A JSON value that is no byte form goes as its JSON text; one that cannot be
    // written, as nothing.
    auto text = platform::json_payload_bytes(std::get<Json>(call.payload));
    decoded = text ? std::move(*text) : Bytes{};
  }
  if (decoded) in.body = *decoded;
  auto frame = cloud_request(c.account, in);
  if (!frame) return call.answer->error(frame.error());
  if (!call.answer->reserve(frame->size())) return call.answer->error(std::string(busy_error));
  call.answer->bytes(std::move(*frame));
}

constexpr CommandRow<AccountCommands> rows[] = {
    {"kl_account_status", status, Runs::blocking},
    {"kl_account_cancel", cancel, Runs::blocking},
    {"kl_account_sign_out", sign_out_command, Runs::blocking},
    {"kl_account_open_device", open_device, Runs::blocking},
    {"kl_account_window", account_window, Runs::event_loop},
};
constexpr CommandRow<AccountCommands> sign_in_rows[] = {{"kl_account_sign_in", sign_in_command, Runs::outside}};
constexpr CommandRow<AccountCommands> cloud_rows[] = {{"kl_cloud_request", cloud, Runs::outside}};

}  // namespace

std::vector<CommandEntry> account_commands(AccountCommands& context) {
  auto out = bind_commands<AccountCommands>(context, rows);
  for (auto& row : bind_commands<AccountCommands>(context, sign_in_rows, sign_in_share)) out.push_back(std::move(row));
  for (auto& row : bind_commands<AccountCommands>(context, cloud_rows, cloud_share)) out.push_back(std::move(row));
  return out;
}

}  // namespace kl
