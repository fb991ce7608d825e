// Implementation notes
//
// Strings: ASCII is escaped here exactly as nlohmann's serializer does
// (\b \t \n \f \r \" \\, other control bytes as \u00xx in lower case, DEL
// kept); valid UTF-8 beyond ASCII is copied as it is, as nlohmann does
// without ensure_ascii. A string that is not valid UTF-8 goes through
// nlohmann itself, so the replacement of invalid bytes stays the library's.
// Doubles: a whole number below 10^15 in magnitude prints as its digits and
// ".0", as nlohmann's shortest form does; every other double goes through
// nlohmann.
//
// Memory: a list of thousands of rows is megabytes of text. glibc keeps freed
// memory in its arenas (up to eight per core, one per busy thread), so a
// server that answered sixteen such lists at once would keep that peak while
// idle. At load the process takes blocks from 1 MiB up straight from the
// system (a fixed threshold, so glibc does not raise it: they go back as soon
// as they are freed); after sending a body above TRIM_ABOVE the releaser also
// asks for the arenas' free memory to go back to the system
// (core/memory_trim.h, as a session does that read a large list, see
// store/session.cpp).

#include "http/json_text.h"

#include <fmt/format.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cmath>
#include <memory>

#include "core/memory_trim.h"
#include "core/text.h"
#include "http/errors.h"
#include "http/router.h"

namespace kv::http {

namespace {

constexpr size_t TRIM_ABOVE = 1 << 20;

bool tune_malloc() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  return true;
}
[[maybe_unused]] const bool g_malloc_tuned = tune_malloc();

// Appends `s` escaped, in one pass; false, with `out` as it was, when `s`
// is not valid UTF-8.
bool append_escaped(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  const size_t start = out.size();
  size_t plain_from = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      const size_t len = decode_utf8(s, i, cp);
      if (len == 0) {
        out.resize(start);
        return false;
      }
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + plain_from, i - plain_from);
    plain_from = ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  out.append(s.data() + plain_from, s.size() - plain_from);
  return true;
}

}  // namespace

void JsonText::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back())
    first_.back() = false;
  else
    out_ += ',';
}

void JsonText::open(char bracket) {
  separate();
  out_ += bracket;
  first_.push_back(true);
}

void JsonText::close(char bracket) {
  out_ += bracket;
  first_.pop_back();
}

JsonText& JsonText::begin_array() {
  open('[');
  return *this;
}
JsonText& JsonText::end_array() {
  close(']');
  return *this;
}
JsonText& JsonText::begin_object() {
  open('{');
  return *this;
}
JsonText& JsonText::end_object() {
  close('}');
  return *this;
}

JsonText& JsonText::key(std::string_view name) {
  value(name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonText& JsonText::value(std::string_view text) {
  separate();
  // Valid UTF-8 is written as it is, as the library writes it.
  out_ += '"';
  if (append_escaped(out_, text)) {
    out_ += '"';
  } else {
    out_.pop_back();
    out_ += dump_json(Json(text));
  }
  return *this;
}

JsonText& JsonText::value(int64_t number) {
  separate();
  out_ += fmt::format_int(number).str();
  return *this;
}

JsonText& JsonText::value(double number) {
  separate();
  if (std::isfinite(number) && std::fabs(number) < 1e15 && number == std::trunc(number) &&
      !(number == 0 && std::signbit(number))) {
    out_ += fmt::format_int(static_cast<int64_t>(number)).str();
    out_ += ".0";
  } else {
    out_ += dump_json(Json(number));
  }
  return *this;
}

JsonText& JsonText::value(bool flag) {
  separate();
  out_ += flag ? "true" : "false";
  return *this;
}

JsonText& JsonText::null() {
  separate();
  out_ += "null";
  return *this;
}

Json answer_json_text(Context& ctx, std::string text) {
  ctx.mark_raw_response();
  httplib::Response& res = ctx.res;
  res.status = 200;
  constexpr const char* type = "application/json; charset=utf-8";
  if (text.size() <= TRIM_ABOVE) {
    res.set_content(std::move(text), type);
    return nullptr;
  }
  // The releaser owns the body: it runs when the answer is done with, and
  // frees the body before trimming.
  auto body = std::make_shared<std::string>(std::move(text));
  const std::string* bytes = body.get();
  res.set_content_provider(
      bytes->size(), type,
      [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(bytes->data() + offset, length);
      },
      [body](bool) mutable {
        body.reset();
        return_free_memory_soon();
      });
  return nullptr;
}

}  // namespace kv::http
