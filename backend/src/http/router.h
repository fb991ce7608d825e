// The route table of the API: each feature registers its routes here with a
// method, a path pattern whose "{name}" segments are integer parameters (a
// trailing "*" matches any rest of the path), and
// a handler. A handler gets a Context (the request, its typed parameters and
// body, its own database session) and returns the JSON answer. Registration
// happens before serving; dispatching is read-only and thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>

#include "http/body_schema.h"
#include "http/errors.h"
#include "store/session.h"

namespace kv::http {

// The deepest nesting of arrays and objects a body may have.
inline constexpr size_t MAX_JSON_DEPTH = 64;

class Context {
 public:
  Context(const httplib::Request& req, httplib::Response& res,
          std::vector<std::pair<std::string, int64_t>> path_params);
  ~Context();

  const httplib::Request& req;
  httplib::Response& res;

  int64_t path_int(std::string_view name) const;

  // Query parameters: text (as received), integers (422 at loc ["query", name]).
  std::string query_text(const std::string& name, const std::string& default_value = "") const;
  std::optional<std::string> query_optional_text(const std::string& name) const;
  int64_t query_int(const std::string& name, int64_t default_value) const;
  std::optional<int64_t> query_optional_int(const std::string& name) const;

  // The body parsed as JSON; a body that is not JSON is a 422.
  const Json& json() const;
  template <class T>
  T body(const BodySchema<T>& schema) const {
    return schema.parse(json());
  }

  // This request's database session, opened on first use: a reading one for
  // GET, a writing one otherwise. Closed (uncommitted work discarded) with
  // the context.
  store::Session& db();

  // Set by a handler that wrote the response itself (a file, a page).
  void mark_raw_response() { raw_ = true; }
  bool raw_response() const { return raw_; }

 private:
  std::vector<std::pair<std::string, int64_t>> path_params_;
  mutable std::optional<Json> json_;
  std::unique_ptr<store::Session> session_;
  bool raw_ = false;
};

using Handler = std::function<Json(Context&)>;

// The integer values of matched path parameters; every one that is not an
// integer is an item of the ValidationError thrown (loc ["path", name]).
std::vector<std::pair<std::string, int64_t>> integer_path_params(
    const std::vector<std::pair<std::string, std::string>>& raw);

class Router {
 public:
  void add(const std::string& method, const std::string& pattern, Handler handler);
  void get(const std::string& p, Handler h) { add("GET", p, std::move(h)); }
  void post(const std::string& p, Handler h) { add("POST", p, std::move(h)); }
  void put(const std::string& p, Handler h) { add("PUT", p, std::move(h)); }
  void del(const std::string& p, Handler h) { add("DELETE", p, std::move(h)); }

  struct Match {
    const Handler* handler = nullptr;
    std::vector<std::pair<std::string, std::string>> raw_params;
    bool path_known = false;  // some route has this path (with another method)
  };
  Match match(const std::string& method, const std::string& path) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::regex regex;
    std::string prefix;  // the pattern's text before its first parameter or "*"
    bool literal;        // no parameter and no "*": the path must equal the pattern
    std::vector<std::string> params;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace kv::http
