// The frame's own routes: the start page with the token written in, the
// frontend's files and the session bootstrap. The health probe, whose parts
// come from the features, is registered by the wiring (http/health).
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/paths.h"
#include "core/version.h"
#include "http/app.h"
#include "http/auth.h"

namespace kv::http {

namespace fs = std::filesystem;

namespace {

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

const char* content_type_for(const fs::path& p) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"}};
  const std::string ext = p.extension().string();
  for (const auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

// The file under the frontend directory that a /static/ path names, or
// nothing when the path leaves the directory in any way.
std::optional<fs::path> static_file(const std::string& rel) {
  if (rel.empty() || rel[0] == '/' || rel.find('\\') != std::string::npos ||
      rel.find('\0') != std::string::npos)
    return std::nullopt;
  fs::path p(rel);
  for (const auto& part : p)
    if (part == ".." || part == ".") return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(frontend_dir(), ec);
  if (ec) return std::nullopt;
  const fs::path full = fs::canonical(root / p, ec);
  if (ec || !fs::is_regular_file(full, ec)) return std::nullopt;
  // Symbolic links must not lead out of the directory either.
  auto [r, f] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
  if (r != root.end()) return std::nullopt;
  return full;
}

}  // namespace

void register_frame_routes(Router& router, const std::string& token) {
  router.get("/", [token](Context& ctx) {
    std::string page = read_whole_file(frontend_dir() / "index.html");
    replace_all(page, "__KAVORIN_TOKEN__", token);
    for (const char* asset : {"style.css", "logos.js", "app.js"}) {
      const std::string path = std::string("/static/") + asset;
      replace_all(page, path, path + "?v=" + APP_VERSION);
    }
    ctx.res.set_header("Cache-Control", "no-store");
    ctx.res.set_content(page, "text/html; charset=utf-8");
    ctx.mark_raw_response();
    return Json();
  });

  router.get("/static/*", [](Context& ctx) {
    auto file = static_file(ctx.req.path.substr(std::string("/static/").size()));
    if (!file) throw HttpError(404, "Not Found");
    ctx.res.set_content(read_whole_file(*file), content_type_for(*file));
    ctx.mark_raw_response();
    return Json();
  });

  router.get("/api/_session", [token](Context&) {
    const char* allow = std::getenv("KAVORIN_ALLOW_SESSION_BOOTSTRAP");
    if (!allow || std::string(allow) != "1") throw HttpError(404, "No disponible");
    return Json{{"token", token}};
  });
}

}  // namespace kv::http
