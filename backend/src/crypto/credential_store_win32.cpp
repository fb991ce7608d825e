// Implementation notes
//
// The Windows credential store is the Credential Manager: one generic
// credential whose target name is the service name ("Kavorin Pro") and whose
// user name is the entry's user name ("encryption_passphrase"), persisted for
// the local machine. The secret is kept as UTF-16LE, the form Windows itself
// uses for the passwords of generic credentials, so the entry can be seen and
// edited in the Control Panel. A credential under the target with another
// user name is not this entry and reads as missing. The Win32 credential
// functions are thread-safe; this file is built on Windows only.

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <wincred.h>
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>

#include "crypto/credential_store.h"

namespace kv::crypto {

namespace {

std::optional<std::wstring> widen(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                    static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), n);
  return out;
}

std::optional<std::string> narrow(const wchar_t* text, size_t length) {
  if (length == 0) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length),
                                    nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string error_text(DWORD code) {
  char* buffer = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = n && buffer ? std::string(buffer, n) : std::string();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return "Windows error " + std::to_string(code) + (text.empty() ? "" : ": " + text);
}

struct CredentialFree {
  void operator()(PCREDENTIALW c) const { CredFree(c); }
};

class CredentialManagerStore final : public CredentialStore {
 public:
  CredentialRead read(std::string_view service, std::string_view user) override {
    const std::optional<std::wstring> target = widen(service);
    if (!target) return CredentialRead::failed("nombre de servicio no es UTF-8");
    PCREDENTIALW raw = nullptr;
    if (!CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return CredentialRead::missing();
      return CredentialRead::failed(error_text(code));
    }
    std::unique_ptr<CREDENTIALW, CredentialFree> credential(raw);

    const wchar_t* owner = credential->UserName;
    const std::optional<std::string> owner_text =
        owner ? narrow(owner, std::wcslen(owner)) : std::optional<std::string>(std::string());
    if (!owner_text || *owner_text != user) return CredentialRead::missing();

    const DWORD bytes = credential->CredentialBlobSize;
    if (bytes == 0 || !credential->CredentialBlob) return CredentialRead::found("");
    if (bytes % sizeof(wchar_t) != 0) return CredentialRead::failed("secreto con longitud impar");
    std::wstring secret(bytes / sizeof(wchar_t), L'\0');
    std::memcpy(secret.data(), credential->CredentialBlob, bytes);
    const std::optional<std::string> text = narrow(secret.data(), secret.size());
    SecureZeroMemory(secret.data(), bytes);
    if (!text) return CredentialRead::failed("secreto que no es UTF-16 válido");
    return CredentialRead::found(*text);
  }

  CredentialWrite write(std::string_view service, std::string_view user,
                        std::string_view secret) override {
    std::optional<std::wstring> target = widen(service);
    std::optional<std::wstring> owner = widen(user);
    std::optional<std::wstring> blob = widen(secret);
    if (!target || !owner || !blob) return CredentialWrite::failed("texto que no es UTF-8 válido");
    const size_t bytes = blob->size() * sizeof(wchar_t);
    if (bytes > CRED_MAX_CREDENTIAL_BLOB_SIZE)
      return CredentialWrite::failed("secreto demasiado largo");

    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target->data();
    credential.UserName = owner->data();
    credential.CredentialBlobSize = static_cast<DWORD>(bytes);
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob->data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const BOOL ok = CredWriteW(&credential, 0);
    const DWORD code = ok ? 0 : GetLastError();
    SecureZeroMemory(blob->data(), bytes);
    if (!ok) return CredentialWrite::failed(error_text(code));
    return CredentialWrite::done();
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_platform_credential_store() {
  return std::make_unique<CredentialManagerStore>();
}

}  // namespace kv::crypto

#endif  // _WIN32
