// Where the program's files live. The data directory is "data" at the root of
// the source tree when running from it, or "data" beside the executable when
// installed; KAVORIN_DATA_DIR points it elsewhere. The frontend and the
// backend resource directories follow the same rule. Read from any thread;
// the test override is set before anything else runs.
#pragma once

#include <filesystem>
#include <string>

namespace kv {

std::filesystem::path data_dir();
std::filesystem::path db_path();        // data_dir() / "kavorin.db"
std::filesystem::path backend_dir();    // holds migrations.ini and migrations/
std::filesystem::path frontend_dir();   // index.html and the assets
// The application's root: the source tree when running from it, else the
// directory of the executable.
std::filesystem::path app_root();
// Creates the data directory (last level only) when missing.
void ensure_data_dir();

// The whole content of a file; throws std::runtime_error when it cannot be read.
std::string read_whole_file(const std::filesystem::path& p);

void set_data_dir_for_test(const std::filesystem::path& dir);

}  // namespace kv
