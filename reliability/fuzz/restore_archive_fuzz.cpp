// The reading of a full-backup archive fed any bytes: verification must end
// in the archive's verdict (a manifest) or a RestoreError with its message
// for the user, never another exception or a crash.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backup/full_backup.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::fuzz::prepare_process();
  static const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                            ("kavorin-fuzz-archive-" + std::to_string(::getpid()));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    (void)kv::backup::verify_full_backup(path, "clave-respaldo");
  } catch (const kv::backup::RestoreError&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
    std::abort();
  }
  return 0;
}
