// The route table of the API: each feature registers its routes here with a
// method, a path pattern whose "{name}" segments are integer parameters (a
// trailing "*" matches any rest of the path), and
// a handler. A handler gets a Context (the request, its typed parameters and
// body, its own database session) and returns the JSON answer. Registration
// happens before serving; dispatching is read-only and thread-safe.
#pragma once

#include <cstdint>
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
  // The body read through its schema; a request without a body is read as
  // {} when the schema has nothing required (BodySchema::parse_missing).
  template <class T>
  T body(const BodySchema<T>& schema) const {
    return req.body.empty() ? schema.parse_missing() : schema.parse(json());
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

// The shape of most changing handlers: read the body through its schema, do
// the work in the request's session, commit, answer success. A refusal on
// the way (of the body, of the path or of the work) is answered as usual and
// nothing is committed. The body is read before the path parameter, as a
// handler written out does.
//
// {"id": <what create gives>, "success": true}
template <class Body, class Create>
Json commit_created(Context& ctx, const BodySchema<Body>& schema, Create&& create) {
  const Body body = ctx.body(schema);
  const int64_t id = create(ctx.db(), body);
  ctx.db().commit();
  return Json{{"id", id}, {"success", true}};
}
// {"success": true}, after change(session, <path parameter `param`>, body).
template <class Body, class Change>
Json commit_changed(Context& ctx, const char* param, const BodySchema<Body>& schema,
                    Change&& change) {
  const Body body = ctx.body(schema);
  change(ctx.db(), ctx.path_int(param), body);
  ctx.db().commit();
  return Json{{"success", true}};
}
// {"success": true}, after change(session, <path parameter `param`>); no body.
template <class Change>
Json commit_changed(Context& ctx, const char* param, Change&& change) {
  change(ctx.db(), ctx.path_int(param));
  ctx.db().commit();
  return Json{{"success", true}};
}

// The body of a streamed route, read while it arrives instead of held whole.
class BodyStream {
 public:
  // `reader` is null when the frame has read the body already (it is then
  // taken as no form).
  BodyStream(const httplib::Request& req, const httplib::ContentReader* reader,
             std::uint64_t limit);

  // Reads a multipart/form-data body to its end: `on_part` at the start of
  // each part, `on_data` with the part's bytes as they arrive (an exception
  // of either stops the reading and passes on). Gives false, reading and
  // discarding whatever body there is, when the body is not such a form.
  // Throws HttpError 413 once the parts pass the route's limit and 400 for a
  // form that breaks off or is malformed.
  bool read_form(const std::function<void(const httplib::MultipartFormData&)>& on_part,
                 const std::function<void(const char*, size_t)>& on_data);
  // The body was read to its end (or there was none).
  bool consumed() const;

 private:
  const httplib::Request& req_;
  const httplib::ContentReader* reader_;
  const std::uint64_t limit_;
  bool consumed_ = false;
};

// A handler whose body is read by the handler itself, as a stream.
using StreamedHandler = std::function<Json(Context&, BodyStream&)>;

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
  // A POST route whose body, of at most max_body_bytes, the handler streams.
  void post_streamed(const std::string& pattern, std::uint64_t max_body_bytes,
                     StreamedHandler handler);

  struct Match {
    const Handler* handler = nullptr;
    const StreamedHandler* streamed = nullptr;
    std::uint64_t max_body = 0;  // of a streamed route
    std::vector<std::pair<std::string, std::string>> raw_params;
    bool path_known = false;  // some route has this path (with another method)
  };
  Match match(const std::string& method, const std::string& path) const;
  // The patterns of the method's routes, in the order they were registered.
  std::vector<std::string> patterns(const std::string& method) const;

  // The body limit of the streamed route of a request; nullopt when its
  // route is not streamed.
  std::optional<std::uint64_t> streamed_limit(const std::string& method,
                                              const std::string& path) const;
  // The largest limit of the streamed routes (0 without any).
  std::uint64_t largest_streamed_limit() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::regex regex;
    std::string prefix;  // the pattern's text before its first parameter or "*"
    bool literal;        // no parameter and no "*": the path must equal the pattern
    std::vector<std::string> params;
    Handler handler;
    StreamedHandler streamed;
    std::uint64_t max_body = 0;
  };
  Route& add_route(const std::string& method, const std::string& pattern);
  std::vector<Route> routes_;
};

}  // namespace kv::http
