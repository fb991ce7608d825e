// The Windows Credential Manager through the platform store: a missing
// entry, a write read back in UTF-8, and a second write replacing the first.
#include <gtest/gtest.h>
#include <windows.h>

#include <wincred.h>

#include "core/random.h"
#include "crypto/credential_store.h"

namespace kv::crypto {
namespace {

TEST(WindowsCredentialStore, WritesReadsBackAndReplacesOneEntry) {
  auto store = make_platform_credential_store();
  // A service of this test's own, so that no real entry is touched.
  const std::string service = "Kavorin Pro prueba " + random_hex(6);
  const std::string user = "encryption_passphrase";
  EXPECT_EQ(store->read(service, user).status, CredentialRead::Status::Missing);

  ASSERT_TRUE(store->write(service, user, "contraseña-ñandú").ok);
  const CredentialRead first = store->read(service, user);
  ASSERT_EQ(first.status, CredentialRead::Status::Found) << first.reason;
  EXPECT_EQ(first.value, "contraseña-ñandú");

  ASSERT_TRUE(store->write(service, user, "otra").ok);
  EXPECT_EQ(store->read(service, user).value, "otra");
  EXPECT_EQ(store->read(service, "otro usuario").status, CredentialRead::Status::Missing);
  // The entry's target is the service name.
  const std::wstring target(service.begin(), service.end());
  EXPECT_TRUE(CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0));
}

}  // namespace
}  // namespace kv::crypto
