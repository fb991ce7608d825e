// Small Windows helpers of the desktop files: UTF-8 and UTF-16 conversion,
// and running a command-line tool with no console window while reading its
// output. Windows only; thread-safe.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace kv::desktop::win32 {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring quote_arg(const std::wstring& arg);

// Runs the program with the arguments, hidden (CREATE_NO_WINDOW), standard
// error discarded; its standard output, or nullopt when it could not run or
// did not end within the time-out (it is killed then). `error` says why.
std::optional<std::string> run_hidden(const std::wstring& program,
                                      const std::vector<std::wstring>& args, DWORD timeout_ms,
                                      std::string& error);

}  // namespace kv::desktop::win32

#endif
