#pragma once
// The in-memory double of the mDNS responder: registrations are recorded, and the test
// plays the network by announcing and withdrawing resolved services, which reach every
// search of their type (a new search first hears what is already announced).
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/mdns/mdns.hpp"

namespace kl::platform::fake {

class FakeMdns final : public kl::mdns::Mdns, public std::enable_shared_from_this<FakeMdns> {
 public:
  Result<std::uint64_t> register_service(const kl::mdns::Service& service) override {
    std::lock_guard g(m_);
    if (!refuse_register.empty()) return fail(refuse_register);
    registered_[next_id_] = service;
    return next_id_++;
  }
  void unregister(std::uint64_t id) override {
    std::lock_guard g(m_);
    registered_.erase(id);
  }
  Result<std::unique_ptr<kl::mdns::Browse>> browse(const std::string& type) override {
    std::lock_guard g(m_);
    if (!refuse_browse.empty()) return fail(refuse_browse);
    auto events = std::make_shared<kl::mdns::EventChannel>(io_.get_executor(), kl::mdns::browse_queue_limit);
    const auto id = next_id_++;
    browses_[id] = {type, events};
    for (const auto& [t, s] : network_)
      if (t == type) events->try_send(boost::system::error_code{}, resolved(s));
    return std::unique_ptr<kl::mdns::Browse>(new FakeBrowse(shared_from_this(), id, events));
  }

  // The network: a service of `type` is announced (and resolved) by some host.
  void announce(const std::string& type, const kl::mdns::ResolvedService& service) {
    std::lock_guard g(m_);
    network_.emplace_back(type, service);
    for (const auto& [_, b] : browses_)
      if (b.type == type) b.events->try_send(boost::system::error_code{}, resolved(service));
  }
  // Every announcement goes away, without a word to the searches (as a host that left).
  void clear_network() {
    std::lock_guard g(m_);
    network_.clear();
  }

  // The services announced now, by registration id.
  std::map<std::uint64_t, kl::mdns::Service> registered() const {
    std::lock_guard g(m_);
    return registered_;
  }
  // The types searched for now, one entry per running search.
  std::vector<std::string> searches() const {
    std::lock_guard g(m_);
    std::vector<std::string> out;
    for (const auto& [_, b] : browses_) out.push_back(b.type);
    return out;
  }

  std::string refuse_register, refuse_browse;  // non-empty: the call fails with this text

 private:
  struct Search {
    std::string type;
    std::shared_ptr<kl::mdns::EventChannel> events;
  };
  class FakeBrowse final : public kl::mdns::Browse {
   public:
    FakeBrowse(std::shared_ptr<FakeMdns> owner, std::uint64_t id, std::shared_ptr<kl::mdns::EventChannel> events)
        : Browse(std::move(events)), owner_(std::move(owner)), id_(id) {}
    ~FakeBrowse() override {
      events_->close();
      {
        std::lock_guard g(owner_->m_);
        owner_->browses_.erase(id_);
      }
      // The channel lives in the double's context: it goes before the double may.
      events_.reset();
    }

   private:
    std::shared_ptr<FakeMdns> owner_;
    std::uint64_t id_;
  };

  static kl::mdns::BrowseEvent resolved(const kl::mdns::ResolvedService& s) {
    return {kl::mdns::BrowseEvent::Kind::resolved, s};
  }

  mutable std::mutex m_;
  // The searches' channels belong to this context; waiting callers resume on their own
  // executors, so it never runs.
  boost::asio::io_context io_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, kl::mdns::Service> registered_;
  std::map<std::uint64_t, Search> browses_;
  std::vector<std::pair<std::string, kl::mdns::ResolvedService>> network_;
};

}  // namespace kl::platform::fake
