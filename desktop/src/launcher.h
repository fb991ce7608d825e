// The desktop launcher, the executable the user starts: one instance per
// session, the environment prepared, the local WhatsApp service and the API
// server started on background threads, the window (hidden to the tray when
// closed) on the main thread once the server listens and answers as this
// program, and the clean-up of the child processes after the window loop or
// on an end from outside (a signal, the session's end). Also the self-test
// after packaging and a fallback to the system browser where no window can
// be made.
#pragma once

#include <filesystem>
#include <string>

namespace kv::desktop {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_COMPONENTS_MISSING = 1;
inline constexpr int EXIT_SELFTEST_FAILED = 2;
// The server could not start (its message was shown).
inline constexpr int EXIT_SERVER_FAILED = 3;
// Another program holds the server's port (its message was shown).
inline constexpr int EXIT_PORT_TAKEN = 4;

inline constexpr const char* SELFTEST_FILE = "selftest.result";
inline constexpr const char* WEBVIEW_ARGS_ENV = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr const char* WEBVIEW_ARGS =
    "--autoplay-policy=no-user-gesture-required --disk-cache-size=1";

// The whole program; gives the process's exit code.
int launcher_main(int argc, char** argv);

// Empty when the resources the server loads at start are present; otherwise
// a Spanish message naming the missing ones.
std::string check_critical_components(const std::filesystem::path& frontend_dir,
                                      const std::filesystem::path& backend_dir);

// Empty when the data folder exists (made when missing) and takes files;
// otherwise, in Spanish, what is wrong with it.
std::string data_folder_problem(const std::filesystem::path& data_dir);

// Initialises the application object and the units it loads first (records,
// field encryption, version) without serving; writes "selftest.result" into
// the log directory and gives EXIT_OK or EXIT_SELFTEST_FAILED.
int run_selftest(const std::filesystem::path& log_dir);

}  // namespace kv::desktop
