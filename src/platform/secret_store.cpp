/*
 * Reads, writes and removes secrets through libsecret, each found by its service and account.
 * Every operation takes the same path: it answers no_store when no session bus is named, then
 * takes the one lock, makes one blocking call and hands a GError back as a StoreError.
 */
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/credentials.hpp"

namespace kl::platform {

namespace {

// The generic schema with the name left out of matching, so entries planted or read by
// other Secret Service tools under the same two attributes are the same entries.
const SecretSchema* schema() {
  // The null name ends the attribute list. The two names before it must stay equal to those passed
  // in the calls below, which libsecret checks against this schema.
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct PasswordFree {
  // secret_password_free wipes the memory before freeing it, which g_free would not.
  void operator()(gchar* p) const { secret_password_free(p); }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;
using OwnedPassword = std::unique_ptr<gchar, PasswordFree>;

// Takes ownership of `raw`, which may be null: `set` also fails when nothing was stored and no
// error came, and the fallback text serves then.
StoreError failed(GError* raw, const char* fallback) {
  OwnedError error(raw);
  return {StoreError::Kind::failed, error && error->message ? error->message : fallback};
}

class SecretServiceStore final : public CredentialStore {
 public:
  bool available() const override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An empty variable counts as unset. Nothing is contacted here, so a bus that does not answer
    // shows up as a failed call.
    return bus && *bus;
  }

  StoreResult<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    if (!available()) return no_store();
    const std::string s(service), a(account);
    std::lock_guard g(m_);
    GError* error = nullptr;
    OwnedPassword found(
        secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr));
    if (error) return failed(error, "the credential store failed");
    // Null without an error means that no entry matched: a success with an empty value.
    if (!found) return std::optional<std::string>{};
    return std::optional<std::string>{std::string(found.get())};
  }

  StoreResult<Unit> set(std::string_view service, std::string_view account, std::string_view secret,
                        std::string_view label) override {
    if (!available()) return no_store();
    const std::string s(service), a(account), p(secret), l(label);
    std::lock_guard g(m_);
    GError* error = nullptr;
    // An entry with the same service and account is replaced, whatever its label.
    const bool stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), p.c_str(), nullptr,
                                                   &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error || !stored) return failed(error, "the credential store did not keep the secret");
    return Unit{};
  }

  StoreResult<bool> remove(std::string_view service, std::string_view account) override {
    if (!available()) return no_store();
    const std::string s(service), a(account);
    std::lock_guard g(m_);
    GError* error = nullptr;
    const bool removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return failed(error, "the credential store failed");
    // False without an error means there was nothing to remove.
    return removed;
  }

 private:
  static StoreError no_store() { return {StoreError::Kind::no_store, "no credential store"}; }
  // libsecret's blocking calls each spin a private main context; one at a time keeps
  // them from racing over the shared service proxy.
  std::mutex m_;
};

}  // namespace

// Built on the first call and shared from then on, so its one mutex covers every caller.
CredentialStore& secret_service_store() {
  static SecretServiceStore store;
  return store;
}

}  // namespace kl::platform
