/*
 * Checks how typed text becomes a full-text query and what the search route answers with it. Two
 * tests call the query builder and the limit directly; the others go through the server, where the
 * text is cut into pieces, matched against search_index and answered as groups by entity type.
 * Clients, services and subscriptions are written with plain SQL and must be found without any
 * indexing call from the test. Two tests drop the index table, one to show it is not needed and
 * one to see the error answer.
 */
#include "insights/search.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "core/logging.h"
#include "insights/insights_fixture.h"

namespace kv::insights {
namespace {

using Json = nlohmann::ordered_json;

// A piece is a run of letters and digits. Runs of one character are dropped, the rest are quoted,
// given a star for prefix matching and joined with AND. So "title:ana NEAR(b c)" keeps title, ana
// and NEAR and loses b and c. Quoting turns OR and NEAR into plain words. Case and accents stay as
// typed here; ignoring them is left to the matching.
TEST(BuildFtsQuery, KeepsLetterAndDigitPiecesAsPrefixTerms) {
  struct Case {
    const char* text;
    const char* query;
  } cases[] = {
      {"", ""},
      {"a", ""},
      {"  ", ""},
      {"(x)", ""},
      {"x_y-z", ""},
      {"Ana María", "\"Ana\"* AND \"María\"*"},
      {"ana-maría", "\"ana\"* AND \"maría\"*"},
      {"\"ana\" OR pedro*", "\"ana\"* AND \"OR\"* AND \"pedro\"*"},
      {"title:ana NEAR(b c)", "\"title\"* AND \"ana\"* AND \"NEAR\"*"},
      {"ñu 42", "\"ñu\"* AND \"42\"*"},
      {"Ωμέγα\u00A0дом", "\"Ωμέγα\"* AND \"дом\"*"},  // a non-breaking space splits too
      {"ab😀cd", "\"ab\"* AND \"cd\"*"},
      {"\xFF\xFEok\xC3", "\"ok\"*"},      // bytes that are not UTF-8 split
      {"\xC0\xAF\xC0\xAFzz", "\"zz\"*"},  // nor is an overlong slash a letter
      // An accent typed as a combining mark is one letter with its base.
      {"Mari\u0301a", "\"María\"*"},
      {"Jose\u0301 Pe\u0301rez", "\"José\"* AND \"Pérez\"*"},
  };
  for (const Case& c : cases) EXPECT_EQ(build_fts_query(c.text), c.query) << c.text;
}

TEST(SearchLimit, DefaultsAndBounds) {
  // Zero asks for the default of 10 and is not raised to 1, unlike the negatives. Everything else
  // is held between 1 and 50.
  const std::pair<int64_t, int64_t> cases[] = {{0, 10},  {1, 1},    {3, 3},  {50, 50},
                                               {51, 50}, {100, 50}, {-5, 1}, {-1, 1}};
  for (auto [in, out] : cases) EXPECT_EQ(search_limit(in), out) << in;
}

class SearchTest : public kv::testing::InsightsTest {
 protected:
  using Reply = kv::testing::Reply;
  // The text is encoded so that quotes, spaces and plus signs arrive as typed; a bare plus sign in
  // a query string could be read as a space. The extra part is appended as it is and has to start
  // with "&".
  Reply find(const std::string& q, const std::string& extra = "") {
    return get("/api/search?q=" + httplib::detail::encode_query_param(q) + extra);
  }
};

TEST_F(SearchTest, TextsWithoutAPieceAnswerEmptyWithoutTheDatabase) {
  exec("DROP TABLE search_index");  // would fail any statement
  for (const char* q : {"", "a", "  ", "(x)"}) {
    SCOPED_TRACE(q);
    auto r = find(q);
    ASSERT_EQ(r.status, 200);
    // The text comes back untouched, blanks included, and there is no "error" member although the
    // table is gone.
    EXPECT_EQ(r.json, (Json{{"query", q}, {"total", 0}, {"groups", Json::object()}}));
  }
  auto r = get("/api/search");
  EXPECT_EQ(r.json, (Json{{"query", ""}, {"total", 0}, {"groups", Json::object()}}));
}

TEST_F(SearchTest, AccentsAndCaseAreIgnoredAndEveryPieceMustMatch) {
  // Only this client has both words; the next two have one each and must stay out.
  const int64_t ana_maria = add_client("ANA MARIA");
  add_client("Ana Rojas");
  add_client("María Soto");
  const int64_t sub = add_subscription({.client = ana_maria});

  auto r = find("Ana María");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["query"], "Ana María");
  ASSERT_TRUE(r.json["groups"].contains("client")) << r.body;
  ASSERT_EQ(r.json["groups"]["client"].size(), 1u) << r.body;
  const Json hit = r.json["groups"]["client"][0];
  EXPECT_EQ(hit["id"], ana_maria);
  EXPECT_EQ(hit["title"], "ANA MARIA");
  // Each matching word is marked on its own, in the spelling stored and not the one typed.
  EXPECT_NE(hit["snippet"].get<std::string>().find("<mark>ANA</mark> <mark>MARIA</mark>"),
            std::string::npos)
      << hit;
  // The subscription is found through its client's name, which makes the total 2.
  ASSERT_EQ(r.json["groups"]["subscription"].size(), 1u) << r.body;
  EXPECT_EQ(r.json["groups"]["subscription"][0]["id"], sub);
  EXPECT_EQ(r.json["total"], 2);
  EXPECT_FALSE(r.json.contains("error"));
}

TEST_F(SearchTest, LimitCapsEachGroup) {
  for (int i = 0; i < 60; ++i) add_client("Rosa " + std::to_string(i));
  for (int i = 0; i < 4; ++i) add_service("Rosa TV " + std::to_string(i));
  // The number of clients is exact, as 60 match. The number of services is only a ceiling: the
  // check below also accepts fewer, or no such group.
  struct Case {
    const char* limit;
    size_t clients, services;
  } cases[] = {{"&limit=3", 3, 3}, {"&limit=0", 10, 4}, {"&limit=100", 50, 4}, {"&limit=-5", 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto r = find("rosa", c.limit);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["groups"]["client"].size(), c.clients);
    EXPECT_LE(r.json["groups"].value("service", Json::array()).size(), c.services);
    size_t total = 0;
    for (const auto& [kind, hits] : r.json["groups"].items()) total += hits.size();
    // The total counts the hits returned after the limit, not all the matches in the index.
    EXPECT_EQ(r.json["total"], total);
  }
  EXPECT_EQ(find("rosa", "&limit=1.5").status, 422);
  EXPECT_EQ(find("rosa", "&limit=diez").status, 422);
}

TEST_F(SearchTest, OperatorCharactersNeverReachTheFullTextSyntax) {
  const int64_t orellana = add_client("Ana Orellana");
  add_client("Ana Soto");
  // Unbalanced quotes, a trailing operator or a column filter would be syntax errors or change the
  // meaning if passed on raw. Here they only separate pieces, and ")(" leaves no piece at all.
  for (const char* q : {"\"ana", "ana:", "ana*", "ana OR", "title:ana", "ana\" OR \"x", "NOT ana",
                        ")(", "ana AND", "^ana", "{ana}", "ana + -soto"}) {
    SCOPED_TRACE(q);
    auto r = find(q);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.json.contains("error")) << r.body;
  }
  // OR is a word prefix like any other piece: it matches "Orellana".
  auto r = find("ana OR");
  ASSERT_EQ(r.json["groups"]["client"].size(), 1u) << r.body;
  EXPECT_EQ(r.json["groups"]["client"][0]["id"], orellana);
}

TEST_F(SearchTest, EmptyTitleAndSnippetHaveStandIns) {
  // Rows go straight into the index, with no record behind them, to get titles and bodies that are
  // empty or NULL. Note 78 has no text to match, which is why two hits are expected and not three.
  exec(
      "INSERT INTO search_index (entity_type, entity_id, title, body) "
      "VALUES ('note', 77, '', 'zafiro'), ('note', 78, NULL, NULL)");
  exec(
      "INSERT INTO search_index (entity_type, entity_id, title, body) "
      "VALUES ('note', 79, 'zafiro', NULL)");
  auto r = find("zafiro");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json["groups"]["note"].size(), 2u) << r.body;
  for (const Json& hit : r.json["groups"]["note"]) {
    if (hit["id"] == 77) {
      EXPECT_EQ(hit["title"], "(sin título)");
    } else {
      EXPECT_EQ(hit["id"], 79);
      EXPECT_EQ(hit["snippet"], "");
    }
  }
}

TEST_F(SearchTest, MissingTableAnswersTheErrorAndLogsAWarning) {
  auto log = kv::logger("kavorin.insights");
  // The sink writes to this local stream, so it has to leave the logger before the test returns.
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  sink->set_pattern("%l|%v");
  log->sinks().push_back(sink);
  const auto level = log->level();
  log->set_level(spdlog::level::debug);
  exec("DROP TABLE search_index");

  auto r = find("ana rojas");
  // Undone before the first ASSERT, which would return from the test and leave the logger with a
  // sink whose stream is gone.
  log->sinks().pop_back();
  log->set_level(level);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, (Json{{"query", "ana rojas"},
                          {"total", 0},
                          {"groups", Json::object()},
                          {"error", "search_index no disponible"}}));
  // The warning carries the query as built, not the text as typed, along with the database's own
  // message.
  EXPECT_NE(lines.str().find("warning|FTS query falló (no such table: search_index): "
                             "'\"ana\"* AND \"rojas\"*'"),
            std::string::npos)
      << lines.str();
}

TEST_F(SearchTest, APhoneTypedAsPeopleTypeItFindsTheClientFirst) {
  const int64_t angela = insert(
      "INSERT INTO clients (name, phone, email, whatsapp, phone_country, telegram, notes, active, "
      "created_at) VALUES ('Ángela Cáceres', '', '', '+56 9 5576 5415', 'CL', '', '', 1, "
      "'2024-01-01 00:00:00.000000')");
  add_subscription({.client = angela});
  // The stored number has spaces, so the form without them equals no single word of it, and in the
  // first form the lone 9 is too short to be a piece. Matching has to compare the digits across
  // the spaces.
  for (const char* q : {"9 5576 5415", "955765415", "+56 9 5576 5415", "+56955765415"}) {
    SCOPED_TRACE(q);
    auto r = find(q);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_FALSE(r.json["groups"].empty()) << r.body;
    EXPECT_EQ(kv::testing::keys_of(r.json["groups"]).front(), "client");
    const Json& clients = r.json["groups"]["client"];
    ASSERT_EQ(clients.size(), 1u) << r.body;
    // The whole stored number is marked, however much of it was typed. Json keeps its members in
    // order and compares them in order, so id, title and snippet must come in this sequence.
    EXPECT_EQ(clients[0], (Json{{"id", angela},
                                {"title", "Ángela Cáceres"},
                                {"snippet", "<mark>+56 9 5576 5415</mark>"}}));
  }
  // Differs in the last digit only: a near number is not a match.
  EXPECT_FALSE(find("955765416").json["groups"].contains("client"));
}

TEST_F(SearchTest, DecomposedAccentsFindTheComposedName) {
  const int64_t jose = add_client("José Pérez");
  // The accent as a separate combining mark, as a composed letter and left out: all three must
  // reach the same client.
  for (const char* q : {"Jose\u0301 Pe\u0301rez", "José Pérez", "jose perez"}) {
    SCOPED_TRACE(q);
    auto r = find(q);
    ASSERT_EQ(r.json["groups"]["client"].size(), 1u) << r.body;
    EXPECT_EQ(r.json["groups"]["client"][0]["id"], jose);
  }
}

TEST_F(SearchTest, AClientNamedLikeTheTextComesBeforeSubscriptionsOfSimilarNames) {
  // The client's row is long (notes), the other person's subscriptions short:
  // by rank alone a subscription would lead.
  const int64_t rosa = insert(
      "INSERT INTO clients (name, phone, email, whatsapp, phone_country, telegram, notes, active, "
      "created_at) VALUES ('Rosa Díaz', '', 'rosa@correo.cl', '', 'CL', '', 'paga a fin de mes "
      "por transferencia y pide siempre el mismo perfil de la cuenta familiar', 1, "
      "'2024-01-01 00:00:00.000000')");
  const int64_t rosaura = add_client("Rosaura");
  // These match too, because the typed text is a prefix of the client's name, and so they form the
  // group that must come second.
  for (int i = 0; i < 3; ++i) add_subscription({.client = rosaura});
  auto r = find("rosa");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(kv::testing::keys_of(r.json["groups"]),
            (std::vector<std::string>{"client", "subscription"}))
      << r.body;
  // Both clients match the prefix; the one with the typed text as a whole word comes first.
  EXPECT_EQ(r.json["groups"]["client"][0]["id"], rosa);
}

}  // namespace
}  // namespace kv::insights
