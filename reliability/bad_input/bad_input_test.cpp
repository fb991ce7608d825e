// Bad input through the HTTP frame of the real server, run as a child
// process: malformed and hostile requests must each get a clean 4xx (or wait
// their turn), never a 5xx, a crash, or a server that stops answering others.
// Every test ends by asking /api/health. The body routes and their fields are
// one table; each group of cases walks it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"

namespace kv::reliability {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// Raw requests, for what an HTTP client would refuse to send or would tidy.

struct RawAnswer {
  int status = 0;  // 0: the connection closed without an answer
  // Keeps the line break of its last header line, but not the blank line that follows.
  std::string head;
  std::string body;
};

// Opens a loopback connection and hands the descriptor to the caller, who must close it. On
// failure it returns -1 and leaves nothing open.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Thirty seconds for a blocked read or write. A server that never answers then shows up as a
  // failed recv, and so as status 0, instead of hanging the whole run.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Small writes must leave at once: the tests that send a request in pieces depend on the server
  // seeing those pieces, not one merged packet.
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into a false return; without it SIGPIPE would end the test process.
bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= size_t(w);
  }
  return true;
}

// Reads one answer: its head, then a body of its Content-Length (or to the
// close of the connection).
RawAnswer read_answer(int fd) {
  RawAnswer a;
  std::string in;
  char buf[65536];
  size_t head_end = std::string::npos;
  size_t want = std::string::npos;
  for (;;) {
    if (head_end != std::string::npos && want != std::string::npos &&
        in.size() >= head_end + 4 + want)
      break;
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    in.append(buf, size_t(r));
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      std::string lower = in.substr(0, head_end);
      for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        want = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    }
  }
  if (head_end == std::string::npos) return a;
  a.head = in.substr(0, head_end + 2);
  a.body = in.substr(head_end + 4);
  if (a.head.rfind("HTTP/1.", 0) == 0 && a.head.size() > 12)
    a.status = std::atoi(a.head.c_str() + 9);
  return a;
}

// One connection for one request. A refused connection, an unfinished send and a close without an
// answer all give status 0, so a test that demands an answer needs a lower bound on the status as
// well as an upper one.
RawAnswer raw_request(int port, const std::string& bytes) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  RawAnswer a;
  if (send_all(fd, bytes.data(), bytes.size())) a = read_answer(fd);
  ::close(fd);
  return a;
}

// True when the head carries a header line of that name (any case).
bool has_header_line(const std::string& head, std::string name) {
  std::string lower = head;
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The name must follow a line break and be followed by a colon, so the same text inside another
  // header's value does not count. A bare LF is accepted as a break, since a header split off that
  // way would be just as real to a lenient reader.
  return lower.find("\r\n" + name + ":") != std::string::npos ||
         lower.find("\n" + name + ":") != std::string::npos;
}

// ---------------------------------------------------------------------------
// The body routes and their fields.

enum class Kind { Text, Int, Number, Bool, IntList, TextList };

// One member of a JSON body. The kind chooses which wrong values are tried on it and whether the
// text or the number cases apply.
struct Field {
  const char* name;
  Kind kind;
  bool lenient = false;  // any value is taken, a wrong one as the default
};

// One row of the table that the body tests walk. A route added here is picked up by all of them,
// so its path and body must work with the seeded records.
struct BodyRoute {
  const char* method;
  const char* path;  // "{c}", "{s}", "{a}", "{sub}": the seeded records' ids
  // A template: placeholders such as {s} stand where a number belongs, so it is JSON only after
  // fill() has run.
  const char* valid_body;
  // May list members that valid_body leaves out; the tests then add them to the body.
  std::vector<Field> fields;
  bool stores = true;  // a valid body only writes the database (no outside call)
};

const std::vector<Field> CLIENT_FIELDS = {{"name", Kind::Text},
                                          {"phone", Kind::Text},
                                          {"email", Kind::Text},
                                          {"whatsapp", Kind::Text},
                                          {"phone_country", Kind::Text, true},
                                          {"telegram", Kind::Text},
                                          {"notes", Kind::Text}};
const std::vector<Field> SERVICE_FIELDS = {{"name", Kind::Text},
                                           {"icon", Kind::Text},
                                           {"color", Kind::Text},
                                           {"description", Kind::Text},
                                           {"default_price", Kind::Number}};
const std::vector<Field> ACCOUNT_FIELDS = {
    {"service_id", Kind::Int},        {"alias", Kind::Text},        {"account_email", Kind::Text},
    {"account_password", Kind::Text}, {"access_url", Kind::Text},   {"access_token", Kind::Text},
    {"max_slots", Kind::Int},         {"model", Kind::Text},        {"monthly_cost", Kind::Number},
    {"cost_cycle", Kind::Text},       {"renewal_date", Kind::Text}, {"notes", Kind::Text}};
const std::vector<Field> SUBSCRIPTION_FIELDS = {
    {"client_id", Kind::Int},     {"service_id", Kind::Int},   {"account_id", Kind::Int},
    {"profile_name", Kind::Text}, {"profile_pin", Kind::Text}, {"start_date", Kind::Text},
    {"end_date", Kind::Text},     {"price", Kind::Number},     {"notes", Kind::Text}};
const std::vector<Field> PAYMENT_SETTINGS_FIELDS = {
    {"mp_access_token", Kind::Text},      {"currency", Kind::Text},
    {"poll_interval_minutes", Kind::Int}, {"bank_holder", Kind::Text},
    {"bank_document", Kind::Text},        {"bank_name", Kind::Text},
    {"bank_account_type", Kind::Text},    {"bank_account_number", Kind::Text},
    {"bank_email", Kind::Text},           {"bank_extra", Kind::Text}};

// Holds no placeholder, which lets seed() post it before any id is known. The same goes for the
// service body.
const char* CLIENT_BODY = R"({"name":"Cliente","whatsapp":"+56912345678","phone_country":"CL"})";
const char* SERVICE_BODY = R"({"name":"Servicio","default_price":5000})";
// Needs the id of a service, so it can be filled only after the service was created.
const char* ACCOUNT_BODY =
    R"({"service_id":{s},"alias":"Cuenta","account_email":"a@b.cl","account_password":"x","max_slots":50})";
const char* SUBSCRIPTION_BODY =
    R"({"client_id":{c},"service_id":{s},"account_id":{a},"start_date":"2026-01-01","end_date":"2026-02-01","price":5000})";

const std::vector<BodyRoute>& body_routes() {
  static const std::vector<BodyRoute> routes = {
      {"POST", "/api/clients", CLIENT_BODY, CLIENT_FIELDS},
      {"PUT", "/api/clients/{c}", CLIENT_BODY, CLIENT_FIELDS},
      {"POST", "/api/services", SERVICE_BODY, SERVICE_FIELDS},
      {"PUT", "/api/services/{s}", SERVICE_BODY, SERVICE_FIELDS},
      {"POST", "/api/accounts", ACCOUNT_BODY, ACCOUNT_FIELDS},
      {"PUT", "/api/accounts/{a}", ACCOUNT_BODY, ACCOUNT_FIELDS},
      {"POST", "/api/subscriptions", SUBSCRIPTION_BODY, SUBSCRIPTION_FIELDS},
      {"PUT", "/api/subscriptions/{sub}", SUBSCRIPTION_BODY, SUBSCRIPTION_FIELDS},
      {"POST",
       "/api/subscriptions/{sub}/renew",
       R"({"new_end_date":"2026-03-01","price":5000,"record_payment":false})",
       {{"new_end_date", Kind::Text},
        {"price", Kind::Number},
        {"record_payment", Kind::Bool},
        {"payment_method", Kind::Text}}},
      {"POST",
       "/api/subscriptions/{sub}/reinstate",
       R"({"start_date":"2026-01-01","end_date":"2026-02-01","price":5000})",
       {{"start_date", Kind::Text}, {"end_date", Kind::Text}, {"price", Kind::Number}}},
      {"POST",
       "/api/payments",
       R"({"subscription_id":{sub},"amount":5000,"method":"transfer"})",
       {{"subscription_id", Kind::Int},
        {"amount", Kind::Number},
        {"method", Kind::Text},
        {"notes", Kind::Text},
        {"paid_at", Kind::Text}}},
      {"POST",
       "/api/accounts/{a}/update-credentials",
       R"({"new_password":"nueva"})",
       {{"new_password", Kind::Text}, {"new_email", Kind::Text}},
       false},
      {"POST",
       "/api/accounts/{a}/invite-links",
       R"({"links":["https://example.com/i/1"]})",
       {{"links", Kind::TextList}}},
      {"PUT",
       "/api/reminders/config",
       R"({"days_before":[3,1],"days_after":[1]})",
       {{"days_before", Kind::IntList}, {"days_after", Kind::IntList}}},
      {"PUT", "/api/settings/payment", R"({"currency":"CLP","poll_interval_minutes":5})",
       PAYMENT_SETTINGS_FIELDS},
      {"POST",
       "/api/settings/payment/test",
       R"({"mp_access_token":"TEST-1"})",
       {{"mp_access_token", Kind::Text}},
       false},
      {"POST",
       "/api/subscriptions/{sub}/payment-link",
       R"({"method":"transfer"})",
       {{"method", Kind::Text}},
       false},
      {"POST",
       "/api/whatsapp/send",
       R"({"phone":"+56912345678","message":"Hola"})",
       {{"phone", Kind::Text},
        {"message", Kind::Text},
        {"template", Kind::Text},
        {"template_lang", Kind::Text},
        {"template_params", Kind::TextList}},
       false},
  };
  return routes;
}

// Values of the wrong type for a field of that kind.
std::vector<Json> wrong_values(Kind kind) {
  // An object is wrong for every kind, so it opens each list.
  std::vector<Json> v = {Json::object()};
  // An empty array is a proper value for a list field, so only the other kinds get it as a wrong
  // one.
  if (kind != Kind::IntList && kind != Kind::TextList) v.push_back(Json::array());
  switch (kind) {
    case Kind::Text:
      v.insert(v.end(), {Json(123), Json(true), Json::array({"x"}), Json(-1.5)});
      break;
    case Kind::Int:
      // Covers a fraction and a text in exponent form besides the plain wrong types. A text of
      // plain digits is not in the list, so nothing is claimed about it.
      v.insert(v.end(), {Json("abc"), Json(true), Json(1.5), Json("1e3")});
      break;
    case Kind::Number:
      v.insert(v.end(), {Json("abc"), Json(true), Json::array({1})});
      break;
    case Kind::Bool:
      v.insert(v.end(), {Json("quizás"), Json(7), Json::array({true})});
      break;
    case Kind::IntList:
      // The first two are not lists at all; the others are lists with one bad element, so the
      // elements must be checked too.
      v.insert(v.end(), {Json("3,1"), Json(5), Json::array({"x"}), Json::array({Json::object()}),
                         Json::array({1.5})});
      break;
    case Kind::TextList:
      v.insert(v.end(), {Json("x"), Json(5), Json::array({5}), Json::array({Json::object()})});
      break;
  }
  return v;
}

// Numbers at and past the edges, as JSON text.
const std::vector<std::string> EDGE_NUMBERS = {"-1",
                                               "-0",
                                               "0",
                                               "-9223372036854775808",
                                               "9223372036854775807",
                                               "9223372036854775808",
                                               "18446744073709551616",
                                               "-9223372036854775809",
                                               "1e308",
                                               "-1e308",
                                               "1e999",
                                               "-1e999",
                                               "5e-324",
                                               "1.7976931348623157e308",
                                               "123456789012345678901234567890"};

// ---------------------------------------------------------------------------

// The ids of the records created before the cases run.
struct SeededIds {
  // Zero until seed() has run, and still zero for a record that could not be created.
  int64_t c = 0, s = 0, a = 0, sub = 0;
};

class BadInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kavorin-badinput-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = new std::filesystem::path(tmpl);
    // Outside parties are unreachable loopback addresses: nothing leaves the machine.
    server_ =
        new ServerProcess(*root_ / "data", {{"KAVORIN_MP_API_URL", "http://127.0.0.1:1"},
                                            {"KAVORIN_WA_SERVICE_URL", "http://127.0.0.1:1"}});
    ASSERT_TRUE(server_->start());
    seed();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(*root_, ec);
    delete root_;
  }
  void TearDown() override { expect_healthy(); }

  static void seed() {
    auto c = server_->client();
    // Creates one record and returns its id. A lambda that returns a value cannot use ASSERT, so a
    // failure is recorded with ADD_FAILURE and 0 is returned.
    auto id_of = [&](const char* path, const std::string& body) -> int64_t {
      auto r = c->Post(path, body, "application/json");
      if (!r || r->status != 200) {
        ADD_FAILURE() << "seeding " << path << ": " << (r ? r->body : "no answer");
        return 0;
      }
      return Json::parse(r->body).value("id", int64_t(0));
    };
    // The order matters: the account body needs the service id and the subscription body needs all
    // three, and fill() reads them from ids_ as they are at that moment.
    ids_.c = id_of("/api/clients", CLIENT_BODY);
    ids_.s = id_of("/api/services", SERVICE_BODY);
    ids_.a = id_of("/api/accounts", fill(ACCOUNT_BODY));
    ids_.sub = id_of("/api/subscriptions", fill(SUBSCRIPTION_BODY));
  }

  // The text with the seeded ids written in.
  static std::string fill(std::string text) {
    // The braces belong to the names, so {s} does not match inside {sub}. Each placeholder becomes
    // digits, which cannot form a new one, so the loop below ends.
    const std::pair<const char*, int64_t> names[] = {
        {"{c}", ids_.c}, {"{sub}", ids_.sub}, {"{s}", ids_.s}, {"{a}", ids_.a}};
    for (const auto& [name, id] : names)
      for (size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, std::strlen(name), std::to_string(id));
    return text;
  }

  static void expect_healthy() {
    auto c = server_->client();
    // A server that accepts the connection but has no worker left fails here after ten seconds.
    c->set_read_timeout(10, 0);
    auto r = c->Get("/api/health");
    ASSERT_TRUE(r) << "the server stopped answering";
    EXPECT_EQ(r->status, 200) << r->body;
  }

  // One request with the token and a JSON body.
  static httplib::Result call(const std::string& method, const std::string& path,
                              const std::string& body) {
    // A new client for each call, so a connection that the server closed over one bad request does
    // not affect the next. A method other than the three below is sent as GET, and its body is
    // dropped.
    auto c = server_->client();
    const char* type = "application/json";
    if (method == "POST") return c->Post(path, body, type);
    if (method == "PUT") return c->Put(path, body, type);
    if (method == "DELETE") return c->Delete(path, body, type);
    return c->Get(path);
  }

  static std::string request_head(const std::string& method, const std::string& target,
                                  const std::string& extra_headers = "") {
    return method + " " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
           "\r\nX-Kavorin-Token: " + server_->token() + "\r\nConnection: close\r\n" + extra_headers;
  }

  static std::string raw_json_request(const std::string& method, const std::string& target,
                                      const std::string& body) {
    return request_head(method, target,
                        "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n") +
           body;
  }

  // Static inline members are defined here in the class, so they need no definition outside it.
  static inline SeededIds ids_;
  static inline ServerProcess* server_ = nullptr;
  static inline std::filesystem::path* root_ = nullptr;
};

#define EXPECT_CLEAN_4XX(result, what)                                               \
  do {                                                                               \
    const auto& r_ = (result);                                                       \
    ASSERT_TRUE(r_) << (what) << ": no answer";                                      \
    EXPECT_GE(r_->status, 400) << (what) << ": " << r_->body;                        \
    EXPECT_LT(r_->status, 500) << (what) << ": " << r_->body;                        \
    EXPECT_TRUE(Json::accept(r_->body)) << (what) << ": the error body is not JSON"; \
  } while (0)

// The valid body with one member's value replaced by raw JSON text (which
// Json could not hold: invalid UTF-8, numbers beyond a double).
std::string with_raw_field(const std::string& valid, const std::string& field,
                           const std::string& raw_value) {
  // The old member is erased first, so the key does not appear twice, and the raw text goes in
  // just after the opening brace. For default_price and 1e999,
  // {"default_price":5000,"name":"Servicio"} becomes {"default_price":1e999,"name":"Servicio"}. If
  // that was the only member, no comma is added, as one before the closing brace would be an error
  // of its own.
  Json v = Json::parse(valid);
  v.erase(field);
  std::string text = v.dump();
  text.insert(1, "\"" + field + "\":" + raw_value + (v.empty() ? "" : ","));
  return text;
}

// The 422 names the field that is wrong.
bool names_field(const std::string& body, const std::string& field) {
  // Parsed without exceptions: text that is not JSON gives a discarded value, which is no object,
  // and the answer is false.
  const Json j = Json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("errors")) return false;
  // The name is looked for in second place of loc. Longer paths are accepted, so an error about
  // one element of a list still counts for the list's field.
  for (const auto& item : j["errors"])
    if (item.contains("loc") && item["loc"].size() >= 2 && item["loc"][1] == field) return true;
  return false;
}

// A client's country is cleaned and never refused: a wrong one is the default.
TEST_F(BadInputTest, WrongTypeInEveryFieldOfEveryBodyRouteIsA422NamingIt) {
  for (const auto& route : body_routes()) {
    const std::string path = fill(route.path);
    const Json valid = Json::parse(fill(route.valid_body));
    for (const auto& field : route.fields) {
      for (const Json& wrong : wrong_values(field.kind)) {
        // Starts from the valid body each time, so the one changed member is the only reason for a
        // refusal. The assignment also adds a member that the valid body does not have.
        Json body = valid;
        body[field.name] = wrong;
        const std::string what =
            std::string(route.method) + " " + path + " " + field.name + "=" + wrong.dump();
        auto r = call(route.method, path, body.dump());
        // Must be answered and must not be a 5xx; acceptance and refusal both pass.
        if (field.lenient) {
          ASSERT_TRUE(r) << what;
          EXPECT_LT(r->status, 500) << what << ": " << r->body;
          continue;
        }
        EXPECT_CLEAN_4XX(r, what);
        // The field's name is looked for only in a 422. Another 4xx passes on the macro's checks
        // alone.
        if (r && r->status == 422) {
          EXPECT_TRUE(names_field(r->body, field.name)) << what << r->body;
        }
      }
    }
  }
}

TEST_F(BadInputTest, BodiesThatAreNotObjectsOrNotJsonAre4xx) {
  const std::vector<std::string> bodies = {
      "{",
      "}",
      "[1,",
      "nul",
      "{\"a\":}",
      "{\"a\" 1}",
      "{'a':1}",
      "[]",
      "1",
      "\"texto\"",
      "null",
      "true",
      "{}{}",
      "{\"a\":1}garbage",
      "{\"a\":1e999}",
      "{\"a\":-1e999}",
      "{\"name\":\"\\u12\"}",
      std::string(1, '\0')};  // a NUL byte (a missing body is another test's)
  for (const auto& route : body_routes()) {
    const std::string path = fill(route.path);
    for (const auto& body : bodies) {
      const std::string what = std::string(route.method) + " " + path + " body " +
                               Json(body).dump(-1, ' ', false, Json::error_handler_t::replace);
      EXPECT_CLEAN_4XX(call(route.method, path, body), what);
    }
  }
}

TEST_F(BadInputTest, InvalidUtf8InEveryTextFieldIs4xx) {
  // Raw bytes that are no UTF-8, and escapes of lone surrogates.
  const std::vector<std::string> texts = {
      "\"\xff\"",    "\"a\xc3\x28\"", "\"\xed\xa0\x80\"",    "\"\xc0\xaf\"",
      "\"\\ud800\"", "\"x\\udc00y\"", "\"\xf4\x90\x80\x80\""};
  for (const auto& route : body_routes()) {
    const std::string path = fill(route.path);
    for (const auto& field : route.fields) {
      if (field.kind != Kind::Text) continue;
      for (const auto& text : texts) {
        const std::string body = with_raw_field(fill(route.valid_body), field.name, text);
        const std::string what = std::string(route.method) + " " + path + " " + field.name;
        EXPECT_CLEAN_4XX(call(route.method, path, body), what);
      }
    }
  }
}

TEST_F(BadInputTest, EdgeNumbersInNumericFieldsNeverFailTheServer) {
  for (const auto& route : body_routes()) {
    if (!route.stores) continue;
    const std::string path = fill(route.path);
    for (const auto& field : route.fields) {
      if (field.kind != Kind::Int && field.kind != Kind::Number && field.kind != Kind::IntList)
        continue;
      for (const auto& number : EDGE_NUMBERS) {
        const std::string value = field.kind == Kind::IntList ? "[" + number + "]" : number;
        const std::string body = with_raw_field(fill(route.valid_body), field.name, value);
        const std::string what =
            std::string(route.method) + " " + path + " " + field.name + "=" + value;
        auto r = call(route.method, path, body);
        ASSERT_TRUE(r) << what;
        EXPECT_LT(r->status, 500) << what << ": " << r->body;
      }
    }
  }
  // Whatever was stored, every list still reads.
  auto c = server_->client();
  for (const char* list :
       {"/api/clients", "/api/services", "/api/accounts", "/api/subscriptions", "/api/payments",
        "/api/dashboard", "/api/finance/summary", "/api/notifications", "/api/reminders/config",
        "/api/account-renewals", "/api/settings/payment", "/api/reports/monthly.csv"}) {
    auto r = c->Get(list);
    ASSERT_TRUE(r) << list;
    EXPECT_EQ(r->status, 200) << list << ": " << r->body;
  }
}

TEST_F(BadInputTest, EdgeNumbersInQueryParametersAre4xxOrAnswers) {
  const std::vector<std::string> targets = {
      "/api/notifications?limit=",      "/api/notifications?client_id=",
      "/api/payments?subscription_id=", "/api/subscriptions?client_id=",
      "/api/subscriptions?service_id=", "/api/finance/summary?year=",
      "/api/finance/summary?month=",    "/api/reports/monthly.csv?year=",
      "/api/reports/monthly.csv?month="};
  const std::vector<std::string> values = {"-1",
                                           "0",
                                           "9223372036854775807",
                                           "-9223372036854775808",
                                           "9223372036854775808",
                                           "99999999999999999999",
                                           "1e3",
                                           "abc",
                                           "%00",
                                           "",
                                           "1%0d%0aX-Injected:%201"};
  auto c = server_->client();
  for (const auto& target : targets)
    for (const auto& value : values) {
      auto r = c->Get(target + value);
      ASSERT_TRUE(r) << target << value;
      EXPECT_LT(r->status, 500) << target << value << ": " << r->body;
      EXPECT_FALSE(r->has_header("X-Injected")) << target << value;
    }
}

TEST_F(BadInputTest, PathParametersThatAreNoIntegerOrOverflowAre4xx) {
  const std::vector<std::pair<const char*, const char*>> routes = {
      {"GET", "/api/clients/{}"},
      {"PUT", "/api/clients/{}"},
      {"DELETE", "/api/clients/{}"},
      {"PUT", "/api/services/{}"},
      {"DELETE", "/api/services/{}"},
      {"PUT", "/api/accounts/{}"},
      {"DELETE", "/api/accounts/{}"},
      {"GET", "/api/accounts/{}/invite-links"},
      {"DELETE", "/api/accounts/1/invite-links/{}"},
      {"POST", "/api/accounts/{}/resend-invites"},
      {"PUT", "/api/subscriptions/{}"},
      {"DELETE", "/api/subscriptions/{}"},
      {"POST", "/api/subscriptions/{}/renew"},
      {"POST", "/api/subscriptions/{}/expel"},
      {"POST", "/api/subscriptions/{}/reinstate"},
      {"POST", "/api/subscriptions/{}/send-access"},
      {"POST", "/api/subscriptions/{}/payment-link"},
      {"GET", "/api/subscriptions/{}/payment-links"},
      {"POST", "/api/subscriptions/{}/send-payment-request"},
      {"DELETE", "/api/payments/{}"},
      {"POST", "/api/notifications/{}/dismiss"},
      {"POST", "/api/notifications/{}/resend"},
      {"POST", "/api/notifications/{}/restore"},
      {"POST", "/api/notifications/{}/sent"},
      {"POST", "/api/whatsapp/send-notification/{}"}};
  const std::vector<std::string> params = {"9223372036854775808",
                                           "-9223372036854775809",
                                           "99999999999999999999",
                                           std::string(5000, '9'),
                                           "9223372036854775807",
                                           "-9223372036854775808",
                                           "-1",
                                           "0",
                                           "1e3",
                                           "0x10",
                                           "1.0",
                                           "%00",
                                           "1%0d%0aX-Injected:%201",
                                           "abc"};
  for (const auto& [method, pattern] : routes) {
    for (const auto& param : params) {
      std::string target = pattern;
      target.replace(target.find("{}"), 2, param);
      const std::string what = std::string(method) + " " + target.substr(0, 120);
      RawAnswer a = raw_request(server_->port(), raw_json_request(method, target, "{}"));
      EXPECT_GE(a.status, 400) << what << ": " << a.body;
      EXPECT_LT(a.status, 500) << what << ": " << a.body;
      EXPECT_FALSE(has_header_line(a.head, "X-Injected")) << what;
    }
  }
}

TEST_F(BadInputTest, OversizedBodiesAre413) {
  const std::string big_length = std::to_string(64ull * 1024 * 1024 + 1);
  // Announced beyond the limit: refused before a byte of it is read.
  RawAnswer announced =
      raw_request(server_->port(),
                  request_head("POST", "/api/clients",
                               "Content-Type: application/json\r\nContent-Length: " + big_length +
                                   "\r\n\r\n{"));
  EXPECT_EQ(announced.status, 413) << announced.head;
  // A Content-Length that overflows every integer.
  RawAnswer overflowing = raw_request(
      server_->port(),
      request_head("POST", "/api/clients", "Content-Length: 99999999999999999999999999\r\n\r\n{}"));
  EXPECT_EQ(overflowing.status, 400) << overflowing.head;
  RawAnswer negative = raw_request(
      server_->port(), request_head("POST", "/api/clients", "Content-Length: -1\r\n\r\n{}"));
  EXPECT_EQ(negative.status, 400) << negative.head;

  // Chunked, passing the limit: stopped once it does.
  const int fd = connect_to(server_->port());
  ASSERT_GE(fd, 0);
  const std::string head =
      request_head("POST", "/api/clients", "Transfer-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(send_all(fd, head.data(), head.size()));
  const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
  for (int i = 0; i < 80; ++i)
    if (!send_all(fd, chunk.data(), chunk.size())) break;  // the server closed: fine
  RawAnswer chunked = read_answer(fd);
  ::close(fd);
  EXPECT_EQ(chunked.status, 413) << chunked.head;

  // Headers and a target far past any sane size.
  RawAnswer long_header = raw_request(
      server_->port(),
      request_head("GET", "/api/health", "X-Long: " + std::string(200000, 'a') + "\r\n\r\n"));
  if (long_header.status != 0) {
    EXPECT_EQ(long_header.status / 100, 4) << long_header.head;
  }
  RawAnswer long_target = raw_request(
      server_->port(), request_head("GET", "/static/" + std::string(100000, 'a'), "\r\n"));
  if (long_target.status != 0) {
    EXPECT_EQ(long_target.status / 100, 4) << long_target.head;
  }
  RawAnswer many_headers;
  {
    std::string extra;
    for (int i = 0; i < 5000; ++i) extra += "X-H" + std::to_string(i) + ": v\r\n";
    many_headers = raw_request(server_->port(), request_head("GET", "/api/health", extra + "\r\n"));
  }
  if (many_headers.status != 0) {
    EXPECT_LT(many_headers.status, 500) << many_headers.head;
  }
}

// A request without a body is answered at once, as the same request with {}
// would be: refused when the body has a required field, read as {} when not.
TEST_F(BadInputTest, PostWithoutBodyIsAnsweredNotAwaited) {
  for (const auto& route : body_routes()) {
    const std::string target = fill(route.path);
    const std::string what = std::string(route.method) + " " + target;
    RawAnswer a = raw_request(server_->port(), request_head(route.method, target, "\r\n"));
    EXPECT_GT(a.status, 0) << what;
    EXPECT_LT(a.status, 500) << what << ": " << a.body;
    auto as_empty_object = call(route.method, target, "{}");
    ASSERT_TRUE(as_empty_object) << what;
    EXPECT_EQ(a.status, as_empty_object->status) << what << ": " << a.body;
  }
}

TEST_F(BadInputTest, HeaderInjectionNeverReachesTheAnswer) {
  const int port = server_->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::vector<std::string> requests = {
      // A bare CR or LF inside a header value.
      "GET /api/health HTTP/1.1\r\n" + host + "X-A: a\rX-Injected: 1\r\nConnection: close\r\n\r\n",
      "GET /api/health HTTP/1.1\r\n" + host + "X-A: a\nX-Injected: 1\r\nConnection: close\r\n\r\n",
      "GET /api/health HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n", 10) +
          "Connection: close\r\n\r\n",
      // CR/LF in the target, raw and percent-encoded.
      "GET /api/he\ralth HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      "GET /api/health\r\nX-Injected: 1 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      "GET /static/a%0d%0aX-Injected:%201 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      "GET /static/a%0aX-Injected:%201 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      "GET /nope%0d%0aX-Injected:%201 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      "GET /api/search?q=a%0d%0aX-Injected:%201 HTTP/1.1\r\n" + host +
          "X-Kavorin-Token: " + server_->token() + "\r\nConnection: close\r\n\r\n",
      "GET /api/clients/1%0d%0aX-Injected:%201 HTTP/1.1\r\n" + host +
          "X-Kavorin-Token: " + server_->token() + "\r\nConnection: close\r\n\r\n",
      // A token header carrying a second header of its own.
      "GET /api/clients HTTP/1.1\r\n" + host +
          "X-Kavorin-Token: x\rX-Injected: 1\r\n"
          "Connection: close\r\n\r\n",
      // Header folding (obsolete line continuation).
      "GET /api/health HTTP/1.1\r\n" + host +
          "X-A: a\r\n X-Injected: 1\r\nConnection: close\r\n\r\n",
      // No header/value separator, space before the colon.
      "GET /api/health HTTP/1.1\r\n" + host + "Broken header\r\nConnection: close\r\n\r\n",
      "GET /api/health HTTP/1.1\r\n" + host + "X-Injected : 1\r\nConnection: close\r\n\r\n",
      // A request line that is not one.
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/9.9\r\n" + host + "Connection: close\r\n\r\n",
      "\r\n\r\n\r\n",
  };
  for (const auto& bytes : requests) {
    RawAnswer a = raw_request(port, bytes);
    const std::string what = Json(bytes).dump(-1, ' ', true);
    EXPECT_LT(a.status, 500) << what << "\n" << a.head;
    EXPECT_FALSE(has_header_line(a.head, "X-Injected")) << what << "\n" << a.head;
  }
}

TEST_F(BadInputTest, ForeignHostHeadersAre403) {
  const int port = server_->port();
  const std::string p = std::to_string(port);
  const std::vector<std::string> hosts = {"evil.example",
                                          "evil.example:" + p,
                                          "127.0.0.1.evil.example",
                                          "localhost.evil.example:" + p,
                                          "127.0.0.1:1",
                                          "localhost:" + p + "0",
                                          "127.0.0.1:" + p + "@evil.example",
                                          "127.0.0.2:" + p,
                                          "0.0.0.0:" + p,
                                          "127.1:" + p,
                                          "2130706433:" + p,
                                          "[::1]:" + p,
                                          "127.0.0.1:" + p + " evil.example"};
  for (const char* target : {"/", "/api/clients", "/api/health", "/static/app.js"}) {
    for (const auto& host : hosts) {
      RawAnswer a = raw_request(port, std::string("GET ") + target + " HTTP/1.1\r\nHost: " + host +
                                          "\r\nX-Kavorin-Token: " + server_->token() +
                                          "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(a.status, 403) << target << " Host: " << host;
      EXPECT_EQ(a.body.find(server_->token()), std::string::npos) << target << " Host: " << host;
    }
    // Two Host headers, the second foreign.
    RawAnswer twice =
        raw_request(port, std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                              "\r\nHost: evil.example\r\nX-Kavorin-Token: " + server_->token() +
                              "\r\nConnection: close\r\n\r\n");
    EXPECT_GE(twice.status, 400) << target << " with two Host headers";
    EXPECT_LT(twice.status, 500) << target << " with two Host headers";
    EXPECT_EQ(twice.body.find(server_->token()), std::string::npos) << target;
  }
  // The shop's own names still work.
  for (const std::string& host :
       std::vector<std::string>{"127.0.0.1:" + p, "localhost:" + p, "LOCALHOST:" + p}) {
    RawAnswer a = raw_request(
        port, "GET /api/health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(a.status, 200) << host;
  }
}

TEST_F(BadInputTest, TraversalOnStaticNeverLeavesTheFrontend) {
  // The same few escapes written in many ways: plain, percent-encoded once, twice and three times,
  // with backslashes, with an overlong UTF-8 dot, with a NUL, and behind a name that looks valid.
  // The short ones, such as "/static/" and "/static/%", check that a directory or a broken escape
  // is refused too.
  const std::vector<std::string> targets = {
      "/static/../../../../../../etc/passwd",
      "/static/..%2f..%2f..%2f..%2f..%2f..%2fetc%2fpasswd",
      "/static/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/static/%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
      "/static/%252e%252e%252f%252e%252e%252f%252e%252e%252f%252e%252e%252fetc%252fpasswd",
      "/static/%25252e%25252e%25252fetc%25252fpasswd",
      "/static/..%5c..%5c..%5c..%5cetc%5cpasswd",
      "/static/..\\..\\..\\..\\etc\\passwd",
      "/static/%2fetc%2fpasswd",
      "/static//etc/passwd",
      "/static/....//....//....//....//etc/passwd",
      "/static/%c0%ae%c0%ae/%c0%ae%c0%ae/%c0%ae%c0%ae/etc/passwd",
      "/static/index.html%00.js",
      "/static/./../../../../etc/passwd",
      "/static/app.js/../../../../../etc/passwd",
      "/static/..",
      "/static/.",
      "/static/",
      "/static/%",
      "/static/%zz",
      "/static/../../../../../../proc/self/environ",
      "/static/..%2f..%2f..%2f..%2f..%2f..%2fproc%2fself%2fenviron",
      "/static/../backend/src/server_main.cpp",
      "/static/..%2fbackend%2fsrc%2fserver_main.cpp",
  };
  for (const auto& target : targets) {
    RawAnswer a = raw_request(server_->port(), request_head("GET", target, "\r\n"));
    // A plain refusal is wanted for each of them; the lower bound rules out both a served file and
    // a silent close.
    EXPECT_GE(a.status, 400) << target;
    EXPECT_LT(a.status, 500) << target;
    // Each text is the mark of one target: "root:" of the passwd file, "KAVORIN_" of the server's
    // environment, and "int main" of its source.
    EXPECT_EQ(a.body.find("root:"), std::string::npos) << target;
    EXPECT_EQ(a.body.find("KAVORIN_"), std::string::npos) << target;
    EXPECT_EQ(a.body.find("int main"), std::string::npos) << target;
  }
}

TEST_F(BadInputTest, RequestSentOneByteAtATimeIsAnsweredWhileOthersAreServed) {
  const std::string body = R"({"name":"Goteo","whatsapp":"+56911112222"})";
  // More than 180 bytes, so at 3 ms each the sending takes over half a second, while the pauses of
  // the loop below add up to 250 ms.
  const std::string bytes = raw_json_request("POST", "/api/clients", body);
  const int fd = connect_to(server_->port());
  ASSERT_GE(fd, 0);
  // The task uses bytes and fd by reference. If an assertion returns early, the future's
  // destructor waits for the task, and bytes, declared earlier, outlives it.
  auto trickle = std::async(std::launch::async, [&] {
    for (char c : bytes) {
      if (!send_all(fd, &c, 1)) return false;
      std::this_thread::sleep_for(3ms);
    }
    return true;
  });
  // Others are answered while the slow one trickles in.
  auto c = server_->client();
  for (int i = 0; i < 5; ++i) {
    auto r = c->Get("/api/clients");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(50ms);
  }
  // Waits for the last byte; only then is a complete answer due on this socket.
  ASSERT_TRUE(trickle.get());
  RawAnswer a = read_answer(fd);
  ::close(fd);
  ASSERT_EQ(a.status, 200) << a.head << a.body;
  // The record is read back by its id to show that the body was put together whole, not merely
  // accepted.
  const int64_t id = Json::parse(a.body).value("id", int64_t(0));
  auto stored = c->Get("/api/clients/" + std::to_string(id));
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->body.find("Goteo"), std::string::npos) << stored->body;
}

TEST_F(BadInputTest, ManyIdleConnectionsDoNotHoldUpANormalRequest) {
  // Connections that never send, and connections that stop half-way through
  // their headers or their body.
  std::vector<int> idle;
  // Fifty of each sort: i % 3 == 0 sends nothing, 1 stops inside the Host header, 2 stops inside
  // the body.
  for (int i = 0; i < 150; ++i) {
    const int fd = connect_to(server_->port());
    ASSERT_GE(fd, 0) << "connection " << i;
    // 28 is the exact length of this text: 24 for the request line, 2 for the line break and 2 for
    // "Ho". It must change with the text.
    if (i % 3 == 1) send_all(fd, "GET /api/health HTTP/1.1\r\nHo", 28);
    if (i % 3 == 2) {
      const std::string part = raw_json_request("POST", "/api/clients", "{\"name\":\"Ana\"}");
      // The body has 14 bytes and its length says so, but only 9 are sent, which leaves the server
      // waiting for 5 more.
      send_all(fd, part.data(), part.size() - 5);
    }
    idle.push_back(fd);
  }
  // Answered well before the server's own read time-out would free a worker.
  auto c = server_->client();
  // Three seconds per request is what makes this a test: if each idle connection held a worker,
  // these requests would still be queued when the time is up.
  c->set_connection_timeout(3, 0);
  c->set_read_timeout(3, 0);
  for (const char* path : {"/api/health", "/api/clients", "/api/dashboard"}) {
    auto r = c->Get(path);
    ASSERT_TRUE(r) << path << " was not answered while idle connections were open";
    EXPECT_EQ(r->status, 200) << path;
  }
  // Closed only after the requests, so that all 150 were open while those were served. The health
  // check in TearDown() comes after this.
  for (int fd : idle) ::close(fd);
}

TEST_F(BadInputTest, ThreeHundredSlowHeadersDoNotHoldUpANormalRequest) {
  // More connections than the server has workers, each sending its headers
  // one line a second, so that none of them ever finishes or falls silent.
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    const int fd = connect_to(server_->port());
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_TRUE(send_all(fd, "GET /api/health HTTP/1.1\r\n", 26));
    slow.push_back(fd);
  }
  std::atomic<bool> released{false};
  std::atomic<bool> one_was_closed{false};
  std::thread trickle([&] {
    while (!released) {
      for (int fd : slow)
        if (!send_all(fd, "X-Lento: 1\r\n", 12)) one_was_closed = true;
      for (int i = 0; i < 10 && !released; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  // A normal request is answered while every slow connection is still held.
  auto c = server_->client();
  auto r = c->Get("/api/clients");
  const bool answered_while_held = !one_was_closed;
  released = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  ASSERT_TRUE(r) << "not answered";
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(answered_while_held) << "answered only once slow connections were dropped";
}

TEST_F(BadInputTest, WebhookTextCannotForgeALineOfTheOwnerOnlyLog) {
  const std::string forged = "\n2026-12-31 18:00:00 [ERROR] main: FORGED";
  const Json wa_status = {
      {"object", "whatsapp_business_account"},
      {"entry",
       {{{"changes",
          {{{"value",
             {{"statuses", {{{"id", "wamid" + forged}, {"status", "read" + forged}}}},
              {"messages", {{{"from", "569" + forged}, {"text", {{"body", forged}}}}}}}}}}}}}}};
  const Json mp_payment = {{"type", "payment"}, {"data", {{"id", "77" + forged}}}};
  auto r = call("POST", "/api/webhooks/whatsapp", wa_status.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  r = call("POST", "/api/webhooks/payment", mp_payment.dump());
  ASSERT_TRUE(r);
  r = call("POST", "/api/webhooks/payment?type=payment&data.id=77%0A2026-12-31", "{}");
  ASSERT_TRUE(r);
  r = call("GET", "/api/no-existe%0A2026-12-31%2018:00:00%20[ERROR]%20main:%20FORGED", "");
  ASSERT_TRUE(r);

  // The log is where KAVORIN_LOG_DIR says, closed to other users, and every
  // forged text stayed inside its own line.
  const auto log = server_->log_path();
  ASSERT_TRUE(std::filesystem::exists(log)) << log;
  EXPECT_EQ(std::filesystem::status(log).permissions(), std::filesystem::perms(0600));
  std::ifstream in(log, std::ios::binary);
  std::string line;
  int mentions = 0;
  while (std::getline(in, line)) {
    EXPECT_NE(line.rfind("2026-12-31 18:00:00 [ERROR] main: FORGED", 0), 0u) << line;
    mentions += line.find("FORGED") != std::string::npos;
  }
  EXPECT_GE(mentions, 2);  // the WhatsApp status and message lines at least
}

TEST_F(BadInputTest, DeeplyNestedBodyToEveryRouteIs4xx) {
  // Deep enough to exhaust the stack of a parser that calls itself for each level. The largest
  // body is about 1.2 MB, far below the 64 MiB of the size test, so it is the depth that is tried
  // here.
  const size_t levels = 200000;
  const std::vector<std::string> bodies = {
      std::string(levels, '[') + std::string(levels, ']'),
      [&] {
        std::string s;
        for (size_t i = 0; i < levels; ++i) s += "{\"a\":";
        s += "1";
        s += std::string(levels, '}');
        return s;
      }(),
      std::string(levels, '['),  // never closed
      "{\"name\":" + std::string(levels, '[') + std::string(levels, ']') + "}",
  };
  std::vector<std::pair<std::string, std::string>> routes;
  // The paths are stored filled in, as strings of their own, so the two webhooks, which are not in
  // the table, can join the same loop.
  for (const auto& route : body_routes()) routes.emplace_back(route.method, fill(route.path));
  routes.emplace_back("POST", "/api/webhooks/payment");
  routes.emplace_back("POST", "/api/webhooks/whatsapp");
  for (const auto& [method, path] : routes) {
    for (size_t b = 0; b < bodies.size(); ++b) {
      auto r = call(method, path, bodies[b]);
      ASSERT_TRUE(r) << method << " " << path << " nested body " << b << ": no answer";
      // The message gives the index of the body, as its text would be far too long to print.
      EXPECT_LT(r->status, 500) << method << " " << path << " nested body " << b << ": " << r->body;
      // The webhooks answer what their senders expect; every other route refuses.
      if (path.rfind("/api/webhooks/", 0) != 0) {
        EXPECT_GE(r->status, 400) << method << " " << path << " nested body " << b;
      }
    }
  }
}

TEST_F(BadInputTest, WebhooksTakeGarbageWithoutFailing) {
  const std::vector<std::string> bodies = {
      "",
      "{",
      "null",
      "[]",
      "\xff\xfe",
      "{\"type\":\"payment\",\"data\":{\"id\":[]}}",
      "{\"type\":\"payment\",\"data\":{\"id\":\"" + std::string(100000, '9') + "\"}}",
      "{\"data\":{\"id\":1e999}}",
      "{\"object\":\"whatsapp_business_account\",\"entry\":{}}",
      "{\"object\":\"whatsapp_business_account\",\"entry\":[{\"changes\":[{\"value\":"
      "{\"statuses\":[{\"id\":5,\"status\":[],\"timestamp\":\"x\"}]}}]}]}",
      "{\"object\":\"whatsapp_business_account\",\"entry\":[{\"changes\":[{\"value\":"
      "{\"statuses\":[{\"id\":\"w\",\"status\":\"read\",\"timestamp\":\"99999999999999999999\"}]}}]"
      "}]}"};
  for (const char* path : {"/api/webhooks/payment", "/api/webhooks/whatsapp"}) {
    for (const auto& body : bodies) {
      auto r = call("POST", path, body);
      ASSERT_TRUE(r) << path;
      EXPECT_LT(r->status, 500) << path << " " << body.substr(0, 80) << ": " << r->body;
    }
  }
}

}  // namespace
}  // namespace kv::reliability
