/*
 * Asks a real server for the monthly report over HTTP and compares its bytes, headers and JSON
 * with rows written by plain SQL. The fixture's today is 10 May 2024 at UTC-3, so a request
 * without a month means May, and payments near midnight at a month's edge fall in different months
 * locally and in UTC. SetUp adds one client and one service, and the client takes the phone ending
 * in 1. Clients added by a test follow with 2, 3 and so on, so expected lines depend on the order
 * of the add_client calls.
 */
#include "insights/monthly_report.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "insights/insights_fixture.h"
#include "insights/insights_routes.h"

namespace kv::insights {
namespace {

// The columns in the order they are written. A month with no subscriptions answers exactly this
// plus CR LF. No column name holds a comma, so the semicolon test can swap the separator character
// by character.
constexpr const char* HEADER =
    "cliente,whatsapp,servicio,cuenta_alias,start_date,end_date,status,precio,costo_cuenta_mes,"
    "pagado_en_mes,metodo_pago";

class MonthlyReportTest : public kv::testing::InsightsTest {
 protected:
  // The report's lines, checking that each one ends with CR LF.
  std::vector<std::string> lines(const std::string& body) {
    // Splits at CR LF only and is no CSV parser: a quoted field holding CR LF would be cut in two.
    // "a\r\nb\r\n" gives {a, b}. A tail without its ending is reported and dropped, which also
    // ends the loop.
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < body.size()) {
      const size_t end = body.find("\r\n", pos);
      if (end == std::string::npos) {
        ADD_FAILURE() << "line without CR LF: " << body.substr(pos);
        break;
      }
      out.push_back(body.substr(pos, end - pos));
      // A bare LF inside a line means a row was ended the wrong way. A lone CR passes, which the
      // formula test needs for its name starting with CR.
      EXPECT_EQ(out.back().find('\n'), std::string::npos) << out.back();
      pos = end + 2;
    }
    return out;
  }
  std::string line_of(const std::vector<std::string>& ls, const std::string& start) {
    for (const auto& l : ls)
      if (l.rfind(start, 0) == 0) return l;
    return "<none>";
  }
};

TEST_F(MonthlyReportTest, MonthComesFromTheQueryOrToday) {
  // Zero counts as absent for year and month alike, and each is filled from today on its own:
  // "?year=2023" gives May 2023. Years run from 2000 to 2100, both included. A whole number out of
  // range is a 400, even one as long as 99999999999999, while text that is not a whole number is a
  // 422.
  struct Case {
    const char* query;
    int status;
    const char* file;  // for 200
  } cases[] = {
      {"", 200, "kavorin-2024-05.csv"},
      {"?month=0", 200, "kavorin-2024-05.csv"},
      {"?year=0&month=0", 200, "kavorin-2024-05.csv"},
      {"?year=2024", 200, "kavorin-2024-05.csv"},
      {"?year=2023", 200, "kavorin-2023-05.csv"},
      {"?year=2000&month=1", 200, "kavorin-2000-01.csv"},
      {"?year=2100&month=12", 200, "kavorin-2100-12.csv"},
      {"?month=13", 400, nullptr},
      {"?month=-1", 400, nullptr},
      {"?year=1999", 400, nullptr},
      {"?year=2101&month=1", 400, nullptr},
      {"?year=99999999999999", 400, nullptr},
      {"?month=x", 422, nullptr},
      {"?year=2024.5", 422, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = client().Get(std::string("/api/reports/monthly.csv") + c.query);
    // False when no answer came back at all; reading the status below would then be invalid, hence
    // ASSERT and not EXPECT.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 200) {
      EXPECT_EQ(r->get_header_value("Content-Disposition"),
                std::string("attachment; filename=\"") + c.file + "\"");
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv; charset=utf-8");
      EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
      // The fixture adds a client but no subscription, so the months accepted here have no rows
      // and the header is the whole body.
      EXPECT_EQ(r->body, std::string(HEADER) + "\r\n");
    } else if (c.status == 400) {
      EXPECT_EQ(nlohmann::json::parse(r->body)["detail"], "Año o mes fuera de rango");
    }
  }
}

TEST_F(MonthlyReportTest, OneLinePerOverlappingSubscriptionWithItsPaymentsOfTheMonth) {
  const int64_t juan = add_client("Pérez, Juan");
  const int64_t eva = add_client("Eva \"La Jefa\"");
  // The quarterly cycle is there to show that the cost column carries the stored 3000 as it is,
  // not a third of it.
  const int64_t account = add_account(3000, "quarterly", std::nullopt, std::nullopt, "Fam, 1");
  const int64_t with_account = add_subscription({.start = "2024-04-20",
                                                 .end = "2024-05-20",
                                                 .price = 4500,
                                                 .account = account,
                                                 .client = juan});
  // Only this payment and the next count: 1000 + 500.5 = 1500.50. Both are in cash, yet the method
  // is expected once.
  add_payment(with_account, 1000, paid_local(2024, 5, 2, 10));
  add_payment(with_account, 500.5, paid_local(2024, 5, 31, 22));  // UTC 1 June, local May
  // Stored as 01:00 UTC on 1 May, so a month cut in UTC would wrongly add 999 and a second method
  // to the row.
  add_payment(with_account, 999, paid_local(2024, 4, 30, 22), "transferencia");  // April
  // Starts on the last day of May and is cancelled: one shared day is enough to be listed, and the
  // status does not filter rows.
  const int64_t without_account = add_subscription({.start = "2024-05-31",
                                                    .end = "2024-06-30",
                                                    .price = 1234.5,
                                                    .status = "cancelled",
                                                    .client = eva});
  add_payment(without_account, 10, paid_local(2024, 5, 31, 9), "transferencia");
  add_payment(without_account, 20, paid_local(2024, 5, 31, 10), "efectivo");
  add_subscription({.start = "2024-03-01", .end = "2024-04-30"});  // ends before May
  add_subscription({.start = "2024-06-01", .end = "2024-06-30"});  // starts after May
  // Belongs to the fixture's own client and lasts a single day. 0.125 has an exact binary form, so
  // it is a true tie between 0.12 and 0.13; the line expected below has 0.12.
  add_subscription({.start = "2024-05-31", .end = "2024-05-31", .price = 0.125});

  auto r = client().Get("/api/reports/monthly.csv?year=2024&month=5");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_FALSE(r->body.rfind("\xEF\xBB\xBF", 0) == 0) << "byte order mark";
  const auto ls = lines(r->body);
  // The header and three rows; the subscriptions ending in April and starting in June are left
  // out.
  ASSERT_EQ(ls.size(), 4u) << r->body;
  EXPECT_EQ(ls[0], HEADER);
  // The comma in the name and in the alias puts each of them in quotes. The phone gets an
  // apostrophe because it starts with a plus sign.
  EXPECT_EQ(line_of(ls, "\"Pérez"),
            "\"Pérez, Juan\",'+56912342,Cine,\"Fam, 1\",2024-04-20,2024-05-20,active,4500.00,"
            "3000.00,1500.50,efectivo");
  // Two methods share one field, joined by a comma and therefore quoted. Their order is not fixed,
  // so either one is accepted.
  const std::string eva_line = line_of(ls, "\"Eva");
  const std::string eva_start =
      "\"Eva \"\"La "
      "Jefa\"\"\",'+56912343,Cine,,2024-05-31,2024-06-30,cancelled,1234.50,0.00,30.00,";
  EXPECT_TRUE(eva_line == eva_start + "\"transferencia,efectivo\"" ||
              eva_line == eva_start + "\"efectivo,transferencia\"")
      << eva_line;
  EXPECT_EQ(line_of(ls, "Ana,"),
            "Ana,'+56912341,Cine,,2024-05-31,2024-05-31,active,0.12,0.00,0.00,");
}

// A text a spreadsheet would run as a formula gets an apostrophe in front;
// the money columns are numbers and keep their sign.
TEST_F(MonthlyReportTest, TextsThatWouldRunAsFormulasAreInertAndAmountsStayNumbers) {
  // The apostrophe goes in first and quoting follows, so it ends up inside the quotes. Only the
  // first character decides: "Ana =1" stays as it is. A leading tab gets the apostrophe without
  // quotes, a leading CR gets both.
  struct Case {
    const char* name;
    const char* written;
  } cases[] = {{"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
               {"+1+1", "'+1+1"},
               {"-2+3", "'-2+3"},
               {"@SUM(A1)", "'@SUM(A1)"},
               {"\tTab", "'\tTab"},
               {"\rCr", "\"'\rCr\""},
               {"Ana =1", "Ana =1"},
               {"'ya", "'ya"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves one row per case; the clients of earlier cases stay but have no subscription to list.
    exec("DELETE FROM subscriptions");
    const int64_t who = add_client(c.name);
    add_subscription({.price = -1500, .client = who});
    auto r = client().Get("/api/reports/monthly.csv?year=2024&month=5");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const auto ls = lines(r->body);
    ASSERT_EQ(ls.size(), 2u) << r->body;
    // The client's id doubles as the end of its phone. Both count from 1 with the fixture's
    // client, so the first case has 2 for both; adding a client other than through add_client
    // would break the match. The price keeps its minus sign with no apostrophe.
    EXPECT_EQ(ls[1], std::string(c.written) + ",'+5691234" + std::to_string(who) +
                         ",Cine,,2024-05-01,2024-05-31,active,-1500.00,0.00,0.00,");
  }
}

TEST_F(MonthlyReportTest, SemicolonsWithDecimalCommasAndAByteOrderMarkForExcelInSpanish) {
  const int64_t juan = add_client("Pérez; Juan");
  const int64_t sub = add_subscription({.price = 4990.5, .client = juan});
  add_payment(sub, 1000.25, paid_local(2024, 5, 2, 10), "transferencia");
  add_payment(sub, 10, paid_local(2024, 5, 3, 10), "efectivo");
  // The separator can be given as the character or as a word, and the byte order mark as 1 or
  // true. The two options are independent: the third case has the mark with commas.
  struct Case {
    const char* query;
    bool bom;
    char sep;
  } cases[] = {{"&separator=;", false, ';'},
               {"&separator=semicolon&bom=1", true, ';'},
               {"&bom=true", true, ','},
               {"&separator=,&bom=0", false, ','}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = client().Get(std::string("/api/reports/monthly.csv?year=2024&month=5") + c.query);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    std::string body = r->body;
    EXPECT_EQ(body.rfind("\xEF\xBB\xBF", 0) == 0, c.bom);
    // The mark is three bytes in UTF-8. Left in place, it would be part of the first column's name
    // and the header would not match.
    if (c.bom) body.erase(0, 3);
    const auto ls = lines(body);
    ASSERT_EQ(ls.size(), 2u) << body;
    std::string header = HEADER;
    for (char& ch : header)
      if (ch == ',') ch = c.sep;
    EXPECT_EQ(ls[0], header);
    // The name holds a semicolon, so it is quoted only when that is the separator. Amounts change
    // with it too: 4990,50 needs no quotes between semicolons.
    const std::string juan_line = line_of(ls, c.sep == ';' ? "\"Pérez" : "Pérez");
    if (c.sep == ';') {
      // The comparison stops before the payment methods, whose order is not fixed. The amount paid
      // is 1000.25 + 10 = 1010.25.
      EXPECT_TRUE(juan_line.rfind("\"Pérez; Juan\";'+56912342;Cine;;2024-05-01;2024-05-31;active;"
                                  "4990,50;0,00;1010,25;",
                                  0) == 0)
          << juan_line;
    } else {
      EXPECT_TRUE(juan_line.rfind("Pérez; Juan,'+56912342,Cine,,2024-05-01,2024-05-31,active,"
                                  "4990.50,0.00,1010.25,",
                                  0) == 0)
          << juan_line;
    }
  }
  auto bad = client().Get("/api/reports/monthly.csv?separator=tab");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// Asked as JSON, the report gives the same rows as objects: texts as stored
// (a formula-like name too: the page that writes the workbook stores it as
// text), amounts rounded as the CSV writes them; the CSV options are not read.
TEST_F(MonthlyReportTest, JsonFormGivesTheSameRowsAsObjects) {
  const int64_t juan = add_client("=1+1 Pérez");
  const int64_t account = add_account(3000, "quarterly", std::nullopt, std::nullopt, "Fam, 1");
  const int64_t sub = add_subscription({.start = "2024-04-20",
                                        .end = "2024-05-20",
                                        .price = 4500.125,
                                        .account = account,
                                        .client = juan});
  add_payment(sub, 1000, paid_local(2024, 5, 2, 10));
  add_payment(sub, 500.5, paid_local(2024, 5, 31, 22));                 // UTC 1 June, local May
  add_payment(sub, 999, paid_local(2024, 4, 30, 22), "transferencia");  // April
  add_subscription({.start = "2024-06-01", .end = "2024-06-30"});       // after May

  // "separator=tab" is refused with a 400 for the CSV; here it must make no difference.
  auto r = client().Get("/api/reports/monthly.csv?year=2024&month=5&format=json&separator=tab");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(r->has_header("Content-Disposition"));
  EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
  const auto rows = nlohmann::json::parse(r->body);
  ASSERT_EQ(rows.size(), 1u) << r->body;
  // nlohmann::json compares objects whatever their member order, so the order is checked apart, on
  // the raw body. The price 4500.125 is again an exact tie and becomes 4500.12.
  EXPECT_EQ(rows[0], nlohmann::json::parse(R"({
      "client_name": "=1+1 Pérez", "client_whatsapp": "+56912342", "service_name": "Cine",
      "account_alias": "Fam, 1", "start_date": "2024-04-20", "end_date": "2024-05-20",
      "status": "active", "price": 4500.12, "account_monthly_cost": 3000.0,
      "paid_in_month": 1500.5, "payment_methods": "efectivo"})"));
  // Member order as the report's columns.
  EXPECT_EQ(r->body.find("{\"client_name\":"), 1u) << r->body;
}

TEST_F(MonthlyReportTest, FormatChoosesTheAnswerAndTheMonthIsCheckedFirst) {
  const std::string csv = std::string(HEADER) + "\r\n";
  // With nothing to list, the CSV still has its header line, while the JSON is an empty array and
  // not an empty body.
  struct Case {
    const char* query;
    int status;
    std::string body;  // the whole body, or for a refusal its detail
  } cases[] = {
      {"?year=2024&month=6", 200, csv},
      {"?year=2024&month=6&format=csv", 200, csv},
      {"?year=2024&month=6&format=json", 200, "[]"},
      {"?year=2024&month=6&format=xlsx", 400, "Formato inválido: use \"csv\" o \"json\""},
      {"?year=2024&month=13&format=json", 400, "Año o mes fuera de rango"},
  };
  exec("DELETE FROM subscriptions");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = client().Get(std::string("/api/reports/monthly.csv") + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 200)
      EXPECT_EQ(r->body, c.body);
    else
      EXPECT_EQ(nlohmann::json::parse(r->body)["detail"], c.body);
  }
}

// A month of many rows goes out in several chunks and is still one array.
TEST_F(MonthlyReportTest, JsonFormOfABigMonthIsOneArray) {
  exec("DELETE FROM subscriptions");
  for (int i = 0; i < 400; ++i) add_subscription({.price = double(i)});
  auto r = client().Get("/api/reports/monthly.csv?year=2024&month=5&format=json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // Guards the test itself: 400 rows must average about 164 bytes to pass 64 KiB. If rows got
  // shorter, more of them would be needed.
  ASSERT_GT(r->body.size(), 64u * 1024u);
  const auto rows = nlohmann::json::parse(r->body);
  ASSERT_EQ(rows.size(), 400u);
  double total = 0;
  for (const auto& row : rows) total += row["price"].get<double>();
  // Prices are 0 to 399, adding up to 79800. Together with the count, this catches a row lost or
  // repeated between chunks. Whole numbers of this size add exactly as doubles.
  EXPECT_EQ(total, 399.0 * 400 / 2);
}

// Quotes are needed for a comma, a quote, an LF or a CR, and inner quotes are doubled. A semicolon
// alone does not call for them when only the text is passed.
TEST(CsvField, QuotesOnlyWhereNeeded) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"Ana María", "Ana María"},
               {"a,b", "\"a,b\""},
               {"di \"hola\"", "\"di \"\"hola\"\"\""},
               {"dos\nlíneas", "\"dos\nlíneas\""},
               {"cr\r", "\"cr\r\""},
               {"'; =1+1", "'; =1+1"}};
  for (const Case& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kv::insights
