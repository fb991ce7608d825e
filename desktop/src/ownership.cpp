#include "ownership.h"

#include <system_error>

namespace kv::desktop {

namespace fs = std::filesystem;

namespace {

fs::path normal(const fs::path& p) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(p, ec);
  return (ec ? p : canonical).lexically_normal();
}

bool boundary_before(const std::string& arg, size_t pos) {
  if (pos == 0) return true;
  const char c = arg[pos - 1];
  return c == '=' || c == '"' || c == '\'' || c == ' ';
}

bool boundary_after(const std::string& arg, size_t end) {
  if (end == arg.size()) return true;
  const char c = arg[end];
  return c == '/' || c == '\\' || c == '"' || c == '\'' || c == ' ';
}

}  // namespace

bool runs_script(const ProcessFacts& p, const fs::path& script) {
  if (script.empty()) return false;
  const fs::path wanted = normal(script);
  for (const auto& arg : p.args) {
    if (arg.empty() || fs::path(arg).filename() != script.filename()) continue;
    fs::path named(arg);
    if (named.is_relative()) {
      if (p.cwd.empty()) continue;
      named = p.cwd / named;
    }
    if (normal(named) == wanted) return true;
  }
  return false;
}

bool names_profile(const ProcessFacts& p, const std::string& profile) {
  if (profile.empty()) return false;
  for (const auto& arg : p.args) {
    for (size_t pos = arg.find(profile); pos != std::string::npos;
         pos = arg.find(profile, pos + 1)) {
      if (boundary_before(arg, pos) && boundary_after(arg, pos + profile.size())) return true;
    }
  }
  return false;
}

}  // namespace kv::desktop
