/*
 * Converts text between UTF-8 and UTF-16, quotes arguments for a Windows command line, and runs a
 * program without a console window while collecting its standard output. The runner quotes the
 * program and its arguments one by one and joins them into the single string CreateProcessW takes.
 * A helper thread drains the pipe while the caller waits for the process, and the caller waits for
 * that thread before it returns the text.
 */
#include "win32_util.h"

#ifdef _WIN32

namespace kv::desktop::win32 {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // The first call only measures. With an explicit length instead of -1 no terminator is counted,
  // so n fits the text exactly. A length of zero is an error here, hence the early return.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring quote_arg(const std::wstring& arg) {
  // An empty argument needs its quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows, so a run is held back until the next
    // character is known. One backslash before a quote becomes three and the quote; before a
    // letter it stays one.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote comes next, so a trailing run is doubled to keep it from escaping that
  // quote.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

std::optional<std::string> run_hidden(const std::wstring& program,
                                      const std::vector<std::wstring>& args, DWORD timeout_ms,
                                      std::string& error) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
    error = "CreatePipe " + std::to_string(GetLastError());
    return std::nullopt;
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  std::wstring cmd = quote_arg(program);
  for (const auto& a : args) cmd += L" " + quote_arg(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in;
  si.hStdOutput = write_end;
  si.hStdError = null_in;
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                 nullptr, nullptr, &si, &pi);
  // While this process holds a write end, the reader would never see the end of the pipe.
  CloseHandle(write_end);
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (!ok) {
    error = "CreateProcess " + std::to_string(GetLastError());
    CloseHandle(read_end);
    return std::nullopt;
  }
  // Read on the side so that a full pipe never blocks the tool.
  std::string out;
  struct Reader {
    HANDLE pipe;
    std::string* out;
  } reader{read_end, &out};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* r = static_cast<Reader*>(p);
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(r->pipe, buf, sizeof buf, &n, nullptr) && n > 0) r->out->append(buf, n);
        return 0;
      },
      &reader, 0, nullptr);
  const bool ended = WaitForSingleObject(pi.hProcess, timeout_ms) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(pi.hProcess, 1);
    error = "tiempo agotado";
  }
  WaitForSingleObject(thread, 2000);
  CloseHandle(thread);
  CloseHandle(read_end);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (!ended) return std::nullopt;
  return out;
}

}  // namespace kv::desktop::win32

#endif
