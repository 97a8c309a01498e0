// The pages' printing commands: the header and body checks in the task, everything
// that runs a program or touches the disk on the blocking pool, in printing's share of it
// (the print tools wait on the print server). Any window may print.
#include "print/commands.hpp"

#include <memory>

#include "base/runtime.hpp"
#include "platform/command_args.hpp"
#include "print/printers.hpp"

namespace kl {

namespace {

constexpr std::size_t max_pdf_bytes = std::size_t(128) << 20;
constexpr OutsideShare print_share{"print"};

void list(PrintCommands& c, CommandCall& call) {
  auto printers = list_printers(c.world.executor, listing_bounds(c.world));
  if (!printers) return call.answer->error(printers.error());
  call.answer->json_text(printer_list_json(*printers));
}

void print(PrintCommands& c, CommandCall& call) {
  auto header = text_header(call, "x-kl-print");
  auto job = header ? parse_print_job(*header) : std::nullopt;
  if (!job) return call.answer->error("invalid: missing job");
  auto pdf = body_bytes(call.payload);
  if (!pdf) return call.answer->error("invalid: expected bytes");
  if (pdf->empty() || pdf->size() > max_pdf_bytes) return call.answer->error("invalid: nothing to print, or too big");
  if (pdf->size() < 4 || std::string_view(reinterpret_cast<const char*>(pdf->data()), 4) != "%PDF")
    return call.answer->error("invalid: this system prints a PDF");
  auto bytes = std::make_shared<Bytes>(std::move(*pdf));
  bool queued = c.runtime.spawn_outside(print_share, [&c, job = *job, bytes, answer = call.answer] {
    auto reply = print_job(c.world, job, *bytes);
    if (!reply) return answer->error(reply.error());
    answer->json(Json(*reply));
  });
  if (!queued) call.answer->error(std::string(busy_error));
}

const CommandRow<PrintCommands> rows[] = {
    {"kl_printers_list", list, Runs::outside},
    {"kl_print", print, Runs::task},
};

}  // namespace

std::vector<CommandEntry> print_commands(PrintCommands& c) {
  return bind_commands<PrintCommands>(c, rows, print_share);
}

}  // namespace kl
