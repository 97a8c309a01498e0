// The account's rows. Every row that reaches the store or the website runs on the
// blocking pool: those calls wait, and an async worker must not. Those that wait on the
// website take the account's share of the pool.
#include "account/commands.hpp"

#include "account/cloud.hpp"
#include "account/sign_in.hpp"
#include "account/state.hpp"
#include "account/window.hpp"
#include "platform/command_args.hpp"

namespace kl {

namespace {

void answer_status(CommandCall& call, const AccountStatus& status) { call.answer->json_text(status_json(status)); }

void status(AccountCommands& c, CommandCall& call) { answer_status(call, account_status(c.account)); }

void sign_in_command(AccountCommands& c, CommandCall& call) {
  auto waiting = sign_in(c.account);
  if (!waiting) return call.answer->error(waiting.error());
  answer_status(call, *waiting);
}

void cancel(AccountCommands& c, CommandCall& call) { answer_status(call, cancel_sign_in(c.account)); }

void sign_out_command(AccountCommands& c, CommandCall& call) { answer_status(call, sign_out(c.account)); }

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
    {"kl_account_status", status, Runs::outside},
    {"kl_account_sign_in", sign_in_command, Runs::outside},
    {"kl_account_cancel", cancel, Runs::blocking},
    {"kl_account_sign_out", sign_out_command, Runs::outside},
    {"kl_account_open_device", open_device, Runs::blocking},
    {"kl_account_window", account_window, Runs::event_loop},
    {"kl_cloud_request", cloud, Runs::outside},
};

}  // namespace

std::vector<CommandEntry> account_commands(AccountCommands& context) {
  return bind_commands<AccountCommands>(context, rows, account_share);
}

}  // namespace kl
