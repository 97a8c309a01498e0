// Every command here waits on the network or on the session bus: the blocking pool. The
// request waits on the printer host: the machines' share of it.
#include "machines/commands.hpp"

#include "machines/machines.hpp"
#include "platform/command_args.hpp"
#include "windows/suite.hpp"

namespace kl {

namespace {

constexpr std::string_view hub_label = "main";

void request(MachineCommands& c, CommandCall& call) {
  MachineCall in;
  in.suite_mode = c.suite.suite_mode();
  in.method = plain_header(call, "x-kl-method");
  in.url = plain_header(call, "x-kl-url");
  in.machine = plain_header(call, "x-kl-machine");
  in.headers = plain_header(call, "x-kl-headers");
  in.stop = c.stops.get_token();
  std::optional<Bytes> decoded;
  if (const auto* raw = std::get_if<Bytes>(&call.payload))
    in.body = *raw;
  else if ((decoded = body_bytes(call.payload)))
    in.body = *decoded;
  auto frame = machine_request(in, c.resolver, c.store);
  if (!frame) return call.answer->error(frame.error());
  if (!call.answer->reserve(frame->size())) return call.answer->error(std::string(busy_error));
  call.answer->bytes(std::move(*frame));
}

void key_set(MachineCommands& c, CommandCall& call) {
  auto id = args::required<std::string>(call, "id");
  if (!id) return;
  auto key = args::required<std::string>(call, "key");
  if (!key) return;
  auto host = args::optional<std::string>(call, "host");
  if (!host) return;
  if (auto s = gate::require_suite(c.suite.suite_mode()); !s) return call.answer->error(s.error());
  if (call.window != hub_label) return call.answer->error("not_allowed: keys are set in Studio's own window");
  if (!machine_key_text_ok(*key)) return call.answer->error("bad key");
  // The machine's authority as its URLs write it ("192.168.1.20:8080"); without one the
  // key is kept for the host of its first use.
  std::optional<std::string> home;
  if (*host) {
    auto authority = gate::parse_authority(**host);
    if (!authority) return call.answer->error(authority.error());
    home = machine_home(*authority);
  }
  auto entry = machine_key(c.store, *id);
  if (!entry) return call.answer->error(entry.error());
  auto written = entry->write(*key);
  if (!written) return call.answer->error(platform::credential_store_error(written.error()));
  // The key first: were the host written first and the key not, the old key would go to
  // the new host. A new key never inherits the old key's host.
  auto kept = entry->keep_for(home);
  if (!kept) return call.answer->error(platform::credential_store_error(kept.error()));
  call.answer->null();
}

void key_has(MachineCommands& c, CommandCall& call) {
  auto id = args::required<std::string>(call, "id");
  if (!id) return;
  if (auto s = gate::require_suite(c.suite.suite_mode()); !s) return call.answer->error(s.error());
  auto entry = machine_key(c.store, *id);
  if (!entry) return call.answer->error(entry.error());
  auto key = entry->read();
  call.answer->json(Json(key.ok() && key->has_value()));
}

// A key that is gone, or never was, answers null; a store that failed says so, so that
// nobody is told a key is gone while it is still there.
void key_forget(MachineCommands& c, CommandCall& call) {
  auto id = args::required<std::string>(call, "id");
  if (!id) return;
  if (auto s = gate::require_suite(c.suite.suite_mode()); !s) return call.answer->error(s.error());
  auto entry = machine_key(c.store, *id);
  if (!entry) return call.answer->error(entry.error());
  auto forgotten = entry->forget();
  if (!forgotten) return call.answer->error(platform::credential_store_error(forgotten.error()));
  call.answer->null();
}

const CommandRow<MachineCommands> rows[] = {
    {"kl_machine_request", request, Runs::outside},
    {"kl_machine_key_set", key_set, Runs::blocking},
    {"kl_machine_key_has", key_has, Runs::blocking},
    {"kl_machine_key_forget", key_forget, Runs::blocking},
};

}  // namespace

std::vector<CommandEntry> machine_commands(MachineCommands& context) {
  return bind_commands<MachineCommands>(context, rows, {"machines"});
}

}  // namespace kl
