// The pages' HID and MIDI commands. Listing and opening wait on the system (an open up
// to its bounded wait for the reader thread), so they run on the blocking pool; the
// queue commands only take the half's lock.
#include "devices/commands.hpp"

#include <set>
#include <string>

#include "platform/command_args.hpp"

namespace kl {

namespace {

template <class Record, class Write>
void answer_records(CommandCall& call, DeviceHalf<Record>& half, Write write) {
  auto id = args::required<std::string>(call, "id");
  if (!id) return;
  auto taken = half.take(*id, call.window);
  if (auto* error = std::get_if<std::string_view>(&taken)) return call.answer->error(std::string(*error));
  std::string out = "[";
  for (const auto& record : std::get<0>(taken)) {
    if (out.size() > 1) out += ',';
    write(out, record);
  }
  out += ']';
  call.answer->json_text(std::move(out));
}

template <class Record>
void close_device(CommandCall& call, DeviceHalf<Record>& half) {
  auto id = args::required<std::string>(call, "id");
  if (!id) return;
  half.close(*id, call.window);
  call.answer->null();
}

template <class List>
std::set<std::string> ids_of(const List& listed) {
  std::set<std::string> ids;
  for (const auto& d : listed) ids.insert(d.id);
  return ids;
}

// An open on either half: the id must be listed now; then the entry and its reader,
// which gets shares of the half and the backend, since it may outlive this call.
template <class Record, class Backend, class Listing>
void open_command(DeviceCommands& c, CommandCall& call, const std::shared_ptr<DeviceHalf<Record>>& half,
                  const std::shared_ptr<Backend>& backend, Listing list, const char* thread_name,
                  void (*reader)(const std::string&, const CloseFlag&, DeviceHalf<Record>&, Backend&, OpenReply&)) {
  auto id = args::required<std::string>(call, "id");
  if (!id) return;
  if (!ids_of(list(*backend)).contains(*id)) return call.answer->error(std::string(not_plugged_in_error));
  auto failure = open_device(*half, *id, call.window, thread_name, c.open_wait,
                             [id = *id, half, backend, reader](const CloseFlag& flag, OpenReply& reply) {
                               reader(id, flag, *half, *backend, reply);
                             });
  if (failure) return call.answer->error(std::move(*failure));
  call.answer->null();
}

// A listing on either half: what is no longer listed is gone.
template <class Record, class Backend, class Listing, class Row>
void list_command(CommandCall& call, DeviceHalf<Record>& half, Backend& backend, Listing list, Row row) {
  auto listed = list(backend);
  half.mark_unlisted(ids_of(listed));
  OrderedJson out = OrderedJson::array();
  for (const auto& d : listed) out.push_back(row(d));
  // Sequencer port names are bytes a driver or program chose, not always UTF-8.
  call.answer->json_text(out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

void hid_list(DeviceCommands& c, CommandCall& call) {
  list_command(call, *c.devices.hid, *c.hid, enumerate_hid, [](const HidDeviceInfo& d) {
    OrderedJson row;
    row["id"] = d.id;
    row["vendorId"] = d.vendor_id;
    row["productId"] = d.product_id;
    row["productName"] = d.product_name;
    row["usagePage"] = 1;
    row["usage"] = 8;
    return row;
  });
}

// Kept for systems where a device-permission rule must be installed first; hidraw
// devices here are readable or not by their own permissions.
void hid_blocked(DeviceCommands&, CommandCall& call) { call.answer->json_text("0"); }
void hid_rule(DeviceCommands&, CommandCall& call) { call.answer->json_text("\"\""); }

void hid_open(DeviceCommands& c, CommandCall& call) {
  open_command(c, call, c.devices.hid, c.hid, enumerate_hid, "kl-hid", hid_reader);
}

void hid_recv(DeviceCommands& c, CommandCall& call) {
  answer_records(call, *c.devices.hid, [](std::string& out, const HidReport& r) {
    out += "{\"reportId\":" + std::to_string(r.report_id);
    write_bytes_entry(out, r.bytes);
    out += '}';
  });
}

void hid_close(DeviceCommands& c, CommandCall& call) { close_device(call, *c.devices.hid); }

void midi_list(DeviceCommands& c, CommandCall& call) {
  list_command(call, *c.devices.midi, *c.midi, midi_sources, [](const MidiPortInfo& s) {
    OrderedJson row;
    row["id"] = s.id;
    row["name"] = s.name;
    row["manufacturer"] = "";
    return row;
  });
}

void midi_open(DeviceCommands& c, CommandCall& call) {
  open_command(c, call, c.devices.midi, c.midi, midi_sources, "kl-midi", midi_reader);
}

void midi_recv(DeviceCommands& c, CommandCall& call) {
  answer_records(call, *c.devices.midi, [](std::string& out, const MidiMessage& m) {
    out += '{';
    write_bytes_entry(out, m.bytes);
    out += ",\"t\":0.0}";
  });
}

void midi_close(DeviceCommands& c, CommandCall& call) { close_device(call, *c.devices.midi); }

const CommandRow<DeviceCommands> rows[] = {
    {"kl_hid_list", hid_list, Runs::blocking},   {"kl_hid_blocked", hid_blocked, Runs::task},
    {"kl_hid_rule", hid_rule, Runs::event_loop}, {"kl_hid_open", hid_open, Runs::blocking},
    {"kl_hid_recv", hid_recv, Runs::task},       {"kl_hid_close", hid_close, Runs::task},
    {"kl_midi_list", midi_list, Runs::blocking}, {"kl_midi_open", midi_open, Runs::blocking},
    {"kl_midi_recv", midi_recv, Runs::task},     {"kl_midi_close", midi_close, Runs::task},
};

}  // namespace

std::vector<CommandEntry> device_commands(DeviceCommands& context) {
  return bind_commands<DeviceCommands>(context, rows);
}

}  // namespace kl
