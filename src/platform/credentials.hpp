#pragma once
// The shell's one credential store: one secret per (service, account). On Linux the
// Secret Service through libsecret; tests use the in-memory double in src/platform/fake.
// Secrets never go anywhere else: without a store there is no store, never a file.
// Calls block on the session bus: run them on the blocking pool.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.hpp"

namespace kl::platform {

struct StoreError {
  enum class Kind {
    no_store,  // no session bus: nothing to ask
    failed,    // the store was asked and refused or failed; `text` says how
  };
  Kind kind = Kind::failed;
  std::string text;
};

template <class T>
class [[nodiscard]] StoreResult {
 public:
  StoreResult(T value) : v_(std::move(value)) {}
  StoreResult(StoreError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const StoreError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, StoreError> v_;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Whether there is a store to ask at all; false answers at once, without a bus call.
  virtual bool available() const = 0;
  // The secret, or none when nothing is stored.
  virtual StoreResult<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
  // Stores or replaces the secret. `label` is what the store's own viewer shows.
  virtual StoreResult<Unit> set(std::string_view service, std::string_view account, std::string_view secret,
                                std::string_view label) = 0;
  // Whether a secret was there to delete.
  virtual StoreResult<bool> remove(std::string_view service, std::string_view account) = 0;
};

// "credential store: " and the store's own words for a failed write or delete; shared by
// every command that keeps a secret, so a page sees one form whatever the secret.
inline std::string credential_store_error(const StoreError& error) { return "credential store: " + error.text; }

// The Secret Service of the session bus that DBUS_SESSION_BUS_ADDRESS names.
// Without that variable there is no store: GIO would otherwise launch a bus through X11.
CredentialStore& secret_service_store();

}  // namespace kl::platform
