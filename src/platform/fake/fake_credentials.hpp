#pragma once
// The in-memory double of the credential store: entries in a map, and switches that make
// it act as a machine without a store or as a store that refuses.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credentials.hpp"

namespace kl::platform::fake {

class FakeCredentialStore final : public kl::platform::CredentialStore {
 public:
  bool available() const override { return !no_store; }
  StoreResult<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    std::lock_guard g(m_);
    if (auto e = refusal()) return *e;
    auto it = entries.find({std::string(service), std::string(account)});
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  StoreResult<Unit> set(std::string_view service, std::string_view account, std::string_view secret,
                        std::string_view) override {
    std::lock_guard g(m_);
    if (auto e = refusal()) return *e;
    if (!refuse_set.empty()) return StoreError{StoreError::Kind::failed, refuse_set};
    entries[{std::string(service), std::string(account)}] = std::string(secret);
    return Unit{};
  }
  StoreResult<bool> remove(std::string_view service, std::string_view account) override {
    std::lock_guard g(m_);
    if (auto e = refusal()) return *e;
    return entries.erase({std::string(service), std::string(account)}) > 0;
  }

  std::optional<std::string> secret(const std::string& service, const std::string& account) {
    std::lock_guard g(m_);
    auto it = entries.find({service, account});
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  void plant(const std::string& service, const std::string& account, const std::string& secret) {
    std::lock_guard g(m_);
    entries[{service, account}] = secret;
  }

  bool no_store = false;
  std::string refuse_all;  // non-empty: every call fails with this text
  std::string refuse_set;  // non-empty: storing fails with this text
  std::map<std::pair<std::string, std::string>, std::string> entries;

 private:
  std::optional<StoreError> refusal() const {
    if (no_store) return StoreError{StoreError::Kind::no_store, "no credential store"};
    if (!refuse_all.empty()) return StoreError{StoreError::Kind::failed, refuse_all};
    return std::nullopt;
  }
  std::mutex m_;
};

}  // namespace kl::platform::fake
