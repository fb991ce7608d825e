// Whether a file or folder is its owner's alone: on POSIX mode 0600 for a
// file and 0700 for a folder; on Windows, where a file is reached through
// its folder, the folder's access list lets no one in but the user the
// process runs as.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace kv::testing {

// True when the program runs under Wine, which keeps no access list of its
// own for files on a Unix file system (it shows one made of the Unix mode):
// there the owner-only checks cannot be made, and the test says so.
inline bool under_wine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

#define KV_SKIP_ACCESS_CHECKS_UNDER_WINE()                                              \
  do {                                                                                  \
    if (kv::testing::under_wine())                                                      \
      GTEST_SKIP() << "Wine keeps no access list for files on a Unix file system; the " \
                      "owner-only checks run on Windows and POSIX";                     \
  } while (0)

#ifdef _WIN32
inline ::testing::AssertionResult owner_only(const std::filesystem::path& path) {
  const std::filesystem::path p = std::filesystem::is_directory(path) ? path : path.parent_path();
  if (!std::filesystem::exists(path)) return ::testing::AssertionFailure() << "no file " << path;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = p.wstring();
  if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return ::testing::AssertionFailure() << "no access list for " << p.string();
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  char user[256];
  DWORD size = sizeof user;
  GetTokenInformation(token, TokenUser, user, size, &size);
  CloseHandle(token);
  PSID me = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  std::string others;
  ACL_SIZE_INFORMATION info{};
  if (dacl) GetAclInformation(dacl, &info, sizeof info, AclSizeInformation);
  for (DWORD i = 0; dacl && i < info.AceCount; ++i) {
    void* ace = nullptr;
    GetAce(dacl, i, &ace);
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if (allowed->Mask != 0 && !EqualSid(sid, me)) {
      char* text = nullptr;
      ConvertSidToStringSidA(sid, &text);
      others += std::string(" ") + (text ? text : "?") + " (" + std::to_string(allowed->Mask) + ")";
      LocalFree(text);
    }
  }
  LocalFree(sd);
  if (!dacl)
    return ::testing::AssertionFailure() << p.string() << " has no access list (open to all)";
  if (!others.empty())
    return ::testing::AssertionFailure() << p.string() << " lets others in:" << others;
  return ::testing::AssertionSuccess();
}
#else
inline ::testing::AssertionResult owner_only(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return ::testing::AssertionFailure() << "no file " << p;
  const unsigned mode = st.st_mode & 0777;
  const unsigned want = S_ISDIR(st.st_mode) ? 0700u : 0600u;
  if (mode == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << p << " has mode 0" << std::oct << mode << ", not 0" << want;
}
#endif

}  // namespace kv::testing
