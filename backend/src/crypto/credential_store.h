// The operating system's credential store, seen as one text entry per pair of
// service name and user name: the Secret Service on Linux, the Windows
// Credential Manager on Windows. A store that is missing, locked or cannot be
// reached answers with a failure, never by blocking on a prompt. Every
// implementation may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kv::crypto {

// What reading an entry gave.
struct CredentialRead {
  enum class Status { Found, Missing, Failed };

  static CredentialRead found(std::string value) { return {Status::Found, std::move(value), {}}; }
  static CredentialRead missing() { return {Status::Missing, {}, {}}; }
  static CredentialRead failed(std::string reason) {
    return {Status::Failed, {}, std::move(reason)};
  }

  Status status;
  std::string value;   // the entry's text, when Found
  std::string reason;  // why the store could not be read, when Failed
};

// What writing an entry gave: ok, or the reason it failed.
struct CredentialWrite {
  static CredentialWrite done() { return {true, {}}; }
  static CredentialWrite failed(std::string reason) { return {false, std::move(reason)}; }

  bool ok;
  std::string reason;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry found by service and user name.
  virtual CredentialRead read(std::string_view service, std::string_view user) = 0;
  // Creates or replaces the entry with the given UTF-8 text.
  virtual CredentialWrite write(std::string_view service, std::string_view user,
                                std::string_view secret) = 0;
};

// The store of the platform the program runs on. Creating it contacts nothing;
// each read or write does.
std::unique_ptr<CredentialStore> make_platform_credential_store();

}  // namespace kv::crypto
