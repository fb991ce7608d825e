/*
 * Matches a method and path to a registered route and gives its handler typed access to the
 * request. Patterns are compiled to regexes when added; a match yields raw path texts, which
 * `integer_path_params` converts before a Context is built with them. The Context parses the body
 * and opens the database session on first use and keeps both. Streamed routes carry a byte limit
 * instead, which BodyStream enforces while the form is being read. Bad input leaves as a
 * ValidationError or HttpError.
 */
#include "http/router.h"

#include "core/text.h"

namespace kv::http {

namespace {

// A path or query value as an integer, as the body rules read one.
std::optional<int64_t> parse_int_text(const std::string& s) {
  // The reader's own error items are dropped: callers see only an empty result and build an item
  // that names the path or query parameter.
  detail::Errors ignored;
  return detail::read_int(Json(s), Json::array(), IntRule{}, ignored);
}

ValidationItem int_item(const char* where, const std::string& name, const std::string& value) {
  ValidationItem item;
  item.type = "int_parsing";
  item.loc = Json::array({where, name});
  item.msg = "Input should be a valid integer, unable to parse string as an integer";
  item.input = value;
  return item;
}

// `at` is a zero-based byte offset into the body.
ValidationItem json_invalid(int64_t at, const std::string& error) {
  ValidationItem item;
  item.type = "json_invalid";
  item.loc = Json::array({"body", at});
  item.msg = "JSON decode error";
  item.input = Json::object();
  item.ctx = Json{{"error", error}};
  return item;
}

// The offset of the first array or object opened deeper than MAX_JSON_DEPTH,
// or -1. Copying and destroying a parsed value recurse once per level, so a
// body is refused before it is parsed.
int64_t too_deep_at(const std::string& text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Brackets inside a string do not nest. The byte after a backslash is skipped, so an escaped
      // quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The opener that makes the depth MAX_JSON_DEPTH + 1 is the one reported; exactly
      // MAX_JSON_DEPTH levels pass. A closer at depth 0 is ignored below, which keeps the unsigned
      // count from wrapping and leaves the syntax error to the parser.
      if (++depth > MAX_JSON_DEPTH) return int64_t(i);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return -1;
}

}  // namespace

std::vector<std::pair<std::string, int64_t>> integer_path_params(
    const std::vector<std::pair<std::string, std::string>>& raw) {
  std::vector<std::pair<std::string, int64_t>> params;
  std::vector<ValidationItem> bad;
  // Bad values are gathered before throwing, so one answer names every path parameter that failed.
  for (const auto& [name, value] : raw) {
    if (auto v = parse_int_text(value))
      params.emplace_back(name, *v);
    else
      bad.push_back(int_item("path", name, value));
  }
  if (!bad.empty()) throw ValidationError(std::move(bad));
  return params;
}

Context::Context(const httplib::Request& r, httplib::Response& s,
                 std::vector<std::pair<std::string, int64_t>> path_params)
    : req(r), res(s), path_params_(std::move(path_params)) {}

Context::~Context() = default;

int64_t Context::path_int(std::string_view name) const {
  for (const auto& [n, v] : path_params_)
    if (n == name) return v;
  // Asking for a name that the route did not supply is a mistake in the handler, not in the
  // request, hence no HttpError.
  throw std::logic_error("no path parameter " + std::string(name));
}

std::string Context::query_text(const std::string& name, const std::string& default_value) const {
  return req.has_param(name) ? req.get_param_value(name) : default_value;
}

std::optional<std::string> Context::query_optional_text(const std::string& name) const {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

int64_t Context::query_int(const std::string& name, int64_t default_value) const {
  return query_optional_int(name).value_or(default_value);
}

std::optional<int64_t> Context::query_optional_int(const std::string& name) const {
  if (!req.has_param(name)) return std::nullopt;
  const std::string value = req.get_param_value(name);
  auto v = parse_int_text(value);
  if (!v) throw ValidationError({int_item("query", name, value)});
  return v;
}

const Json& Context::json() const {
  // The body is parsed once and kept. An empty body reads as JSON null; a failed parse stores
  // nothing, so a later call would throw again.
  if (!json_) {
    if (req.body.empty()) {
      json_ = Json(nullptr);
    } else {
      if (const int64_t at = too_deep_at(req.body); at >= 0)
        throw ValidationError({json_invalid(
            at, "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels")});
      try {
        json_ = Json::parse(req.body);
      } catch (const Json::parse_error& e) {
        // The library counts bytes from 1, so an error at byte 5 is reported as offset 4; a 0
        // stays 0.
        throw ValidationError({json_invalid(int64_t(e.byte > 0 ? e.byte - 1 : 0), e.what())});
      } catch (const Json::exception& e) {
        // A number beyond a double (1e999) is the library's out_of_range.
        throw ValidationError({json_invalid(0, e.what())});
      }
    }
  }
  return *json_;
}

store::Session& Context::db() {
  // One session serves the whole request, opened at the first call, so a handler that never asks
  // for it opens none. Only GET reads; any other method gets a write session.
  if (!session_)
    session_ = std::make_unique<store::Session>(req.method == "GET" ? store::SessionMode::Read
                                                                    : store::SessionMode::Write);
  return *session_;
}

void Router::add(const std::string& method, const std::string& pattern, Handler handler) {
  add_route(method, pattern).handler = std::move(handler);
}

void Router::post_streamed(const std::string& pattern, std::uint64_t max_body_bytes,
                           StreamedHandler handler) {
  Route& r = add_route("POST", pattern);
  r.streamed = std::move(handler);
  r.max_body = max_body_bytes;
}

// Compiles a pattern and stores the route. "/api/items/{id}" becomes the regex
// "/api/items/([^/]+)" with params {"id"} and prefix "/api/items/". A parameter therefore matches
// at least one character and never crosses a slash.
Router::Route& Router::add_route(const std::string& method, const std::string& pattern) {
  Route r;
  r.method = method;
  r.pattern = pattern;
  std::string re;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      size_t close = pattern.find('}', i);
      r.params.push_back(pattern.substr(i + 1, close - i - 1));
      re += "([^/]+)";
      i = close + 1;
    } else if (pattern[i] == '*' && i + 1 == pattern.size()) {
      re += ".*";  // a trailing "*" matches any rest of the path
      ++i;
    } else {
      const char c = pattern[i++];
      // Regex metacharacters are escaped, so a "." in a pattern matches only a dot.
      if (std::string_view(".+*?^$()[]|\\").find(c) != std::string_view::npos) re += '\\';
      re += c;
    }
  }
  r.regex = std::regex(re);
  // The text before the first "{" or "*" is what `match` compares cheaply. Without either, the
  // prefix is the whole pattern and the route is literal, needing no regex.
  r.prefix = pattern.substr(0, pattern.find_first_of("{*"));
  r.literal = r.prefix.size() == pattern.size();
  routes_.push_back(std::move(r));
  return routes_.back();
}

std::vector<std::string> Router::patterns(const std::string& method) const {
  std::vector<std::string> out;
  for (const auto& r : routes_)
    if (r.method == method) out.push_back(r.pattern);
  return out;
}

// Routes are tried in the order they were added, and the first with the right path and method
// wins. The result points into the stored routes, so it must not outlive them.
Router::Match Router::match(const std::string& method, const std::string& path) const {
  Match m;
  for (const auto& r : routes_) {
    // Plain text comparisons first: the regex runs only where they pass.
    std::smatch sm;
    if (r.literal ? path != r.pattern
                  : path.compare(0, r.prefix.size(), r.prefix) != 0 ||
                        !std::regex_match(path, sm, r.regex))
      continue;
    // Set before the method is compared, so the caller can tell a path that exists under another
    // method from an unknown one.
    m.path_known = true;
    if (r.method != method) continue;
    if (r.streamed) {
      m.streamed = &r.streamed;
      m.max_body = r.max_body;
    } else {
      m.handler = &r.handler;
    }
    // Group 0 is the whole match, so parameter k is group k + 1. A literal route has no parameters
    // and never reads the unfilled `sm`.
    for (size_t k = 0; k < r.params.size(); ++k) m.raw_params.emplace_back(r.params[k], sm[k + 1]);
    return m;
  }
  return m;
}

std::uint64_t Router::largest_streamed_limit() const {
  std::uint64_t largest = 0;
  for (const auto& r : routes_)
    if (r.streamed) largest = std::max(largest, r.max_body);
  return largest;
}

std::optional<std::uint64_t> Router::streamed_limit(const std::string& method,
                                                    const std::string& path) const {
  for (const auto& r : routes_)
    if (r.streamed && r.method == method && std::regex_match(path, r.regex)) return r.max_body;
  return std::nullopt;
}

BodyStream::BodyStream(const httplib::Request& req, const httplib::ContentReader* reader,
                       std::uint64_t limit)
    : req_(req), reader_(reader), limit_(limit) {}

// Returns true once a multipart form was read to its end and false when there is no form; anything
// else throws. `consumed_` is set only on the paths that return, so after a throw the body still
// counts as unread.
bool BodyStream::read_form(const std::function<void(const httplib::MultipartFormData&)>& on_part,
                           const std::function<void(const char*, size_t)>& on_data) {
  // Without Content-Length or chunked encoding a request has no body.
  const bool has_body = req_.has_header("Content-Length") || req_.has_header("Transfer-Encoding");
  if (!reader_ || !has_body) {
    consumed_ = true;
    return false;
  }
  std::uint64_t total = 0;
  bool too_large = false;
  // A body of another type is read and discarded, still under the limit, and both callbacks stay
  // unused.
  if (!req_.is_multipart_form_data()) {
    const bool read = (*reader_)([&](const char*, size_t n) {
      total += n;
      too_large = total > limit_;
      return !too_large;
    });
    if (too_large) throw HttpError(413, "Cuerpo de la petición demasiado grande");
    if (!read) throw HttpError(400, "Petición inválida");
    consumed_ = true;
    return false;
  }
  // Exceptions must not unwind through the library's reading code: they are
  // kept and thrown again once it has returned.
  std::exception_ptr failure;
  const bool read = (*reader_)(
      [&](const httplib::MultipartFormData& part) {
        try {
          on_part(part);
          return true;
        } catch (...) {
          failure = std::current_exception();
          return false;
        }
      },
      [&](const char* data, size_t n) {
        // Only the parts' data is counted. With a limit of 10, chunks of 6 and 4 bytes pass; one
        // more byte stops the reading before `on_data` sees that chunk.
        total += n;
        if (total > limit_) {
          too_large = true;
          return false;
        }
        try {
          on_data(data, n);
          return true;
        } catch (...) {
          failure = std::current_exception();
          return false;
        }
      });
  // The order matters: a callback that returns false also makes the reader fail, so the specific
  // causes are checked before the general 400, which would otherwise hide them.
  if (failure) std::rethrow_exception(failure);
  if (too_large) throw HttpError(413, "Cuerpo de la petición demasiado grande");
  if (!read) throw HttpError(400, "Petición inválida");
  consumed_ = true;
  return true;
}

// Without a reader there is nothing left to read, which counts as consumed.
bool BodyStream::consumed() const { return consumed_ || !reader_; }

}  // namespace kv::http
