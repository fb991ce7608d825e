// Where the program's files live. The data directory is "data" at the root of
// the source tree when running from it, or "data" beside the executable when
// installed; KAVORIN_DATA_DIR points it elsewhere. Each process owner keeps
// the data directory it found at its first use (a test sets its own). The
// frontend and the backend resource directories follow the same rule as the
// data directory. Read from any thread.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace kv {

std::filesystem::path data_dir();
std::filesystem::path db_path();       // data_dir() / "kavorin.db"
std::filesystem::path backend_dir();   // holds migrations.ini and migrations/
std::filesystem::path frontend_dir();  // index.html and the assets
// True for the project's source tree (the resources root when the program
// runs from the tree it was built from).
bool is_source_tree(const std::filesystem::path& dir);
// The application's root: the source tree when running from it, else the
// directory of the executable.
std::filesystem::path app_root();
// Creates the data directory (last level only) when missing.
void ensure_data_dir();
// The folder of the database's copies: "backups" beside the database.
std::filesystem::path backups_dir_of(const std::filesystem::path& db_path);
// Creates the file empty when missing; either way leaves it readable and
// writable by its owner only (it holds clients' data). An existing file is
// changed by its path, never opened.
void make_owner_only_file(const std::filesystem::path& p);
// Creates the directory (and its parents) when missing and leaves it
// accessible to its owner only.
void make_owner_only_dir(const std::filesystem::path& p);

// Text and files by path, the same on every system: on Windows a path is
// wide (a data folder under C:\Users\José must work whatever the code page),
// and the libraries that take a narrow name (SQLite, libzip) take UTF-8.
// The environment variable's value as a path; nullopt when unset or empty.
std::optional<std::filesystem::path> env_path(const char* name);
// Sets (or with an empty value on Windows, removes) a variable of the
// process's environment; unset_env removes it. Only while no other thread
// runs: a write races every reader of the environment.
void set_env(const char* name, const std::string& value);
void unset_env(const char* name);
// The path as UTF-8 text, for SQLite, libzip and messages.
std::string path_utf8(const std::filesystem::path& p);
// std::fopen by path.
std::FILE* open_file(const std::filesystem::path& p, const char* mode);
// Opens the file for writing, created when missing (emptied when `truncate`)
// and readable and writable by its owner only; -1 with errno on failure.
int open_private_file(const std::filesystem::path& p, bool truncate);
// Writes the file descriptor's data through to the disk; false on failure.
bool sync_file(int fd);
// Moves `from` over `to` (replacing it) in one step; throws
// std::filesystem::filesystem_error on failure.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole content of a file; throws std::runtime_error "No se pudo leer
// {path}: {reason}" when it cannot be read.
std::string read_whole_file(const std::filesystem::path& p);

}  // namespace kv
