#pragma once
// A bound on bytes held at once, per owner (a window) and in all: the bodies and answers
// of page calls in flight. Work past the bound is refused, never queued, so the caller
// answers at once and lets go of what it holds.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kl {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  struct Limits {
    std::uint64_t per_owner = 0;
    std::uint64_t total = 0;
  };

  // What one piece of work holds; given back when destroyed. Any thread.
  class Share {
   public:
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    // Takes `bytes` more, or nothing and false when they do not fit now.
    [[nodiscard]] bool grow(std::uint64_t bytes);
    std::uint64_t bytes() const;

   private:
    friend class ByteBudget;
    Share(std::shared_ptr<ByteBudget> budget, std::string owner)
        : budget_(std::move(budget)), owner_(std::move(owner)) {}
    std::shared_ptr<ByteBudget> budget_;
    std::string owner_;
    std::uint64_t bytes_ = 0;  // under the budget's lock
  };

  static std::shared_ptr<ByteBudget> make(Limits limits);

  // A share of `bytes` for `owner`, or none when they do not fit now. A piece larger than
  // a bound fits when it would be alone under that bound, so one call of any size the
  // callers accept still works on a quiet shell.
  std::unique_ptr<Share> take(const std::string& owner, std::uint64_t bytes);

  std::uint64_t in_flight() const;
  std::uint64_t in_flight(const std::string& owner) const;

 private:
  explicit ByteBudget(Limits limits) : limits_(limits) {}
  bool grow(Share& share, std::uint64_t bytes);
  void give_back(Share& share);

  const Limits limits_;
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> owners_;  // only owners holding bytes
  std::uint64_t total_ = 0;
};

}  // namespace kl
