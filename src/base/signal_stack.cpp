#include "base/signal_stack.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace kl {

namespace {

// A fatal-signal handler formats one line on this stack; the room is generous.
constexpr std::size_t wanted_size = 64 * 1024;

class SignalStack {
 public:
  void install() {
    if (installed_) return;
    installed_ = true;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    const auto page = std::size_t(::sysconf(_SC_PAGESIZE));
    size_ = std::max<std::size_t>(wanted_size, std::size_t(::sysconf(_SC_SIGSTKSZ)));
    size_ = (size_ + page - 1) / page * page;
    // One page below the stack stays inaccessible, so a handler that overruns it faults
    // rather than writing over other memory.
    void* region = ::mmap(nullptr, size_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return;
    ::mprotect(region, page, PROT_NONE);
    stack_t mine{};
    mine.ss_sp = static_cast<char*>(region) + page;
    mine.ss_size = size_;
    if (::sigaltstack(&mine, nullptr) != 0) {
      ::munmap(region, size_ + page);
      return;
    }
    region_ = region;
    page_ = page;
  }

  ~SignalStack() {
    if (!region_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(region_, size_ + page_);
  }

 private:
  bool installed_ = false;
  void* region_ = nullptr;
  std::size_t size_ = 0;
  std::size_t page_ = 0;
};

thread_local SignalStack this_thread_stack;

}  // namespace

void use_signal_stack() { this_thread_stack.install(); }

}  // namespace kl
