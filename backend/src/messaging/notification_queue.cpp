#include "messaging/notification_queue.h"

#include "messaging/batch_progress.h"

// Implementation notes.
//
// No message is lost. Every path that sets "sending" ends in "sent" or back
// in "pending": a failed send, a throwing provider and a failed commit after
// the send all go through return_to_pending(), which rolls back and tries
// again in a fresh session when the sender's own session is unusable. Only a
// process that dies mid-send leaves "sending" rows, which start-up puts back
// with reset_sending_to_pending().
//
// The provider is never called inside a transaction: "sending" is committed
// first, the call runs with no transaction open, and the result is written in
// a new one. A slow WhatsApp service thus never holds the write lock. Nor is
// a key derived inside one: messages are decrypted, and a batch's keys
// prefetched, between transactions, so a write transaction holds only SQL.
//
// The operator may change a row while a batch runs (dismiss it, mark it
// sent, or a second renewal rewrites its text and sets it back to
// "pending"). The batch lists the pending ids once, then reads each row
// again just before sending it: it sends only a row still "pending", with
// the text it has now. Every change the sender makes is conditional on the
// state it left: "pending" with that very text → "sending", "sending" →
// "sent" or back to "pending". A row the operator changed meanwhile keeps
// the operator's state.
//
// Delivery threads are tracked, not detached: stop_deliveries() raises the
// "stopping" flag, cuts the pause between sends short and joins them (a row
// under way is still recorded). The server's shutdown calls it, and the
// destruction of MessagingState, which holds everything they share, calls it
// again: jobs::Process destroys that state before the store and the
// transport below it, so no delivery thread outlives what it uses.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/text.h"
#include "messaging/delivery_status.h"
#include "messaging/messaging_state.h"
#include "phone/phone.h"
#include "store/column_codec.h"
#include "whatsapp/cloud_provider.h"
#include "whatsapp/provider_registry.h"

namespace kv::messaging {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds DEFAULT_PAUSE_MIN{2000};
constexpr milliseconds DEFAULT_PAUSE_MAX{4000};
constexpr milliseconds SEND_ALL_PAUSE_MIN{1000};
constexpr milliseconds SEND_ALL_PAUSE_MAX{2000};
constexpr double RETRY_DELAY_SECONDS = 1.0;

constexpr const char* NO_VALID_NUMBER =
    "El cliente no tiene un WhatsApp válido. El mensaje quedó pendiente; agregá el número (con "
    "código de país) y reenvialo.";
constexpr const char* NOT_CONNECTED =
    "WhatsApp no está conectado ahora. El mensaje quedó pendiente y se enviará automáticamente "
    "al reconectar.";
constexpr const char* RETRY_LATER =
    "No se pudo enviar en este momento; quedó pendiente para reintento.";
constexpr const char* DELIVERED = "Enviado al cliente por WhatsApp ✓";
constexpr const char* NOT_FOUND = "Notificación no encontrada";

}  // namespace

struct MessagingState::Deliveries {
  std::mutex auto_send_lock;

  std::atomic<bool> stopping{false};  // no new thread, row or pause

  std::mutex fired_mutex;
  std::condition_variable fired_cv;
  int fired_in_flight = 0;                       // guarded by fired_mutex
  std::map<std::thread::id, std::thread> fired;  // guarded by fired_mutex
  std::vector<std::thread> finished;             // guarded by fired_mutex; joined later

  std::mutex pause_mutex;
  std::condition_variable pause_cv;                                 // woken when stopping is raised
  std::optional<std::pair<milliseconds, milliseconds>> test_pause;  // guarded by pause_mutex

  std::atomic<double> fire_scale{1.0};

  // A cycle was asked for while a batch held auto_send_lock.
  std::atomic<bool> cycle_requested{false};

  BatchTracker progress;
};

MessagingState::MessagingState() : deliveries_(std::make_unique<Deliveries>()) {}

MessagingState::~MessagingState() { stop_deliveries(); }

DailyCheckEffects MessagingState::daily_check_effects() const {
  std::lock_guard lock(effects_mutex_);
  return effects_;
}

void MessagingState::set_daily_check_effects(DailyCheckEffects effects) {
  std::lock_guard lock(effects_mutex_);
  effects_ = std::move(effects);
}

namespace {

using Runtime = MessagingState::Deliveries;

Runtime& rt() { return MessagingState::current().deliveries(); }

constexpr NamedLogger LOG{"kavorin.notifications"};

// One status change by id; false when no row has it.
template <class... Args>
bool update_one(store::Session& db, std::string_view sql, const Args&... args) {
  return db.exec(sql, args...) > 0;
}

// After a failed attempt: the row the sender marked "sending" back to
// "pending", in the sender's session or, when that fails, in a fresh one.
bool return_to_pending(store::Session& db, int64_t id, std::string_view tag) {
  try {
    db.rollback();
    release_to_pending(db, id);
    db.commit();
    return true;
  } catch (const std::exception&) {
    db.rollback();
  }
  try {
    store::Session fresh;
    release_to_pending(fresh, id);
    fresh.commit();
    return true;
  } catch (const std::exception& e) {
    LOG->error("{} no se pudo devolver notif {} a 'pending': {}", tag, id, e.what());
    return false;
  }
}

constexpr std::string_view LOAD_SQL = R"(
  SELECT n.id AS id, n.subscription_id AS subscription_id, n.message AS message,
         c.id AS client_id, c.whatsapp AS client_whatsapp,
         c.phone_country AS client_phone_country, n.status AS status
  FROM notification_logs n
  LEFT JOIN subscriptions s ON s.id = n.subscription_id
  LEFT JOIN clients c ON c.id = s.client_id)";

// One row of a LOAD_SQL query.
QueuedNotification read_queued(const SQLite::Statement& st) {
  using store::read_text;
  QueuedNotification n;
  n.id = st.getColumn("id").getInt64();
  n.subscription_id = store::read_optional_int(st.getColumn("subscription_id"));
  n.stored_message = read_text(st.getColumn("message"));
  n.has_client = !st.getColumn("client_id").isNull();
  n.client_whatsapp = read_text(st.getColumn("client_whatsapp"));
  n.client_phone_country = read_text(st.getColumn("client_phone_country"));
  n.status = read_text(st.getColumn("status"));
  return n;
}

struct Counts {
  int sent = 0;
  int errors = 0;
};

// Sends one row of the batch's list, read again first. A row no longer
// "pending" (sent, dismissed or deleted meanwhile) is skipped; the text sent
// is the one it holds now.
void process_one(whatsapp::BaseProvider& provider, int64_t id, Counts& counts) {
  std::unique_ptr<store::Session> db;
  try {
    std::optional<QueuedNotification> n;
    {
      store::Session reader(store::SessionMode::Read);
      n = load_notification(reader, id);
    }
    if (!n || n->status != "pending") return;
    const std::string phone = recipient_phone(*n);
    if (phone.empty()) return;
    const std::string message = n->message();
    {
      db = std::make_unique<store::Session>(store::SessionMode::Write);
      if (!claim_for_sending(*db, id, n->stored_message)) {
        // Changed since it was read: the next cycle reads it afresh.
        db->rollback();
        db.reset();
        return;
      }
      db->commit();
    }
    const auto result = wa_send_message(provider, phone, message);
    {
      if (result.success) {
        if (record_sent(*db, id, utcnow())) record_sent_message(*db, id, result.message_id);
      } else {
        release_to_pending(*db, id);
        LOG->warn("[AutoWA] falló sub={}: {}",
                  n->subscription_id ? std::to_string(*n->subscription_id) : "-",
                  log_safe(result.error.value_or("")));
      }
      db->commit();
      db.reset();
    }
    ++(result.success ? counts.sent : counts.errors);
    pause_between_sends(SendPace::AutoSend);
  } catch (const std::exception& e) {
    LOG->warn("[AutoWA] excepción procesando notif {}: {}", id, log_safe(e.what()));
    if (!db) return;
    return_to_pending(*db, id, "[AutoWA]");
    db.reset();
  }
}

enum class Pass { Cycle, Tail };

// Sends the pending rows that this cycle has not dealt with yet, each entered
// in `handled` as its turn comes. Gives how many it listed.
// The mean pause of the auto-sender's pace, the least a row takes.
constexpr double AUTO_SEND_SECONDS_PER_ROW = 3.0;

// `batch` gets the progress number of a cycle's first pass.
size_t send_pass(whatsapp::BaseProvider& provider, Pass pass, std::set<int64_t>& handled,
                 Counts& counts, uint64_t& batch) {
  std::vector<QueuedNotification> pending;
  {
    // The store is touched only once the provider can send.
    store::Session reader(store::SessionMode::Read);
    pending = load_pending_notifications(reader);
  }
  std::erase_if(pending, [&](const QueuedNotification& n) { return handled.count(n.id) > 0; });
  if (pending.empty()) return 0;
  // Keys are derived with no transaction open.
  std::vector<std::string> stored;
  stored.reserve(pending.size());
  for (const auto& n : pending) stored.push_back(n.stored_message);
  store::prefetch_column_keys(stored);
  if (pass == Pass::Cycle) {
    LOG->info("[AutoWA] {} pendientes, enviando via {}", pending.size(), provider.name());
    batch = rt().progress.start(int64_t(pending.size()), AUTO_SEND_SECONDS_PER_ROW);
  } else {
    LOG->info("[AutoWA] {} pendientes más, encoladas durante el ciclo", pending.size());
    rt().progress.add(int64_t(pending.size()));
  }
  for (const auto& n : pending) {
    if (rt().stopping) break;
    handled.insert(n.id);
    const Counts before = counts;
    process_one(provider, n.id, counts);
    rt().progress.row_done(counts.sent > before.sent       ? RowOutcome::Sent
                           : counts.errors > before.errors ? RowOutcome::Failed
                                                           : RowOutcome::Passed);
  }
  return pending.size();
}

// Called by a delivery thread as its last step: its std::thread moves to the
// finished list, joined by the next fire_wa or by stop_deliveries().
void fired_done() {
  Runtime& r = rt();
  std::lock_guard lock(r.fired_mutex);
  auto it = r.fired.find(std::this_thread::get_id());
  if (it != r.fired.end()) {
    r.finished.push_back(std::move(it->second));
    r.fired.erase(it);
  }
  --r.fired_in_flight;
  r.fired_cv.notify_all();
}

void join_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(rt().fired_mutex);
    done.swap(rt().finished);
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
}

}  // namespace

// ---- Status machine.

bool mark_sent(store::Session& db, int64_t id, Timestamp at) {
  return update_one(db,
                    "UPDATE notification_logs SET status = 'sent', sent_at = ?, "
                    "failed_sends = NULL WHERE id = ?",
                    format_db_timestamp(at), id);
}

bool requeue(store::Session& db, int64_t id) {
  return update_one(
      db,
      "UPDATE notification_logs SET status = 'pending', sent_at = NULL, failed_sends = NULL "
      "WHERE id = ?",
      id);
}

bool dismiss(store::Session& db, int64_t id) {
  return update_one(db, "UPDATE notification_logs SET status = 'dismissed' WHERE id = ?", id);
}

bool claim_for_sending(store::Session& db, int64_t id, const std::string& stored_message) {
  return update_one(db,
                    "UPDATE notification_logs SET status = 'sending' "
                    "WHERE id = ? AND status = 'pending' AND message = ?",
                    id, stored_message);
}

bool record_sent(store::Session& db, int64_t id, Timestamp at) {
  return update_one(db,
                    "UPDATE notification_logs SET status = 'sent', sent_at = ?, "
                    "failed_sends = NULL WHERE id = ? AND status = 'sending'",
                    format_db_timestamp(at), id);
}

bool release_to_pending(store::Session& db, int64_t id) {
  return update_one(db,
                    "UPDATE notification_logs SET status = 'pending', "
                    "failed_sends = COALESCE(failed_sends, 0) + 1 "
                    "WHERE id = ? AND status = 'sending'",
                    id);
}

int mark_all_pending_sent(store::Session& db, Timestamp at) {
  return db.exec(
      "UPDATE notification_logs SET status = 'sent', sent_at = ? WHERE status = 'pending'",
      format_db_timestamp(at));
}

int reset_sending_to_pending(store::Session& db) {
  return db.exec("UPDATE notification_logs SET status = 'pending' WHERE status = 'sending'");
}

int64_t count_pending_notifications(store::Session& db) {
  return db.scalar_int("SELECT COUNT(*) FROM notification_logs WHERE status = 'pending'")
      .value_or(0);
}

// ---- Loading.

std::string QueuedNotification::message() const { return store::decode_column(stored_message); }

std::optional<QueuedNotification> load_notification(store::Session& db, int64_t id) {
  auto st = db.query(fmt::format("{} WHERE n.id = ?", LOAD_SQL), id);
  if (!st.executeStep()) return std::nullopt;
  return read_queued(st);
}

std::vector<QueuedNotification> load_pending_notifications(store::Session& db) {
  auto st = db.query(fmt::format("{} WHERE n.status = 'pending'", LOAD_SQL));
  std::vector<QueuedNotification> out;
  while (st.executeStep()) out.push_back(read_queued(st));
  return out;
}

std::string recipient_phone(const QueuedNotification& n) {
  const std::string country = n.has_client && !n.client_phone_country.empty()
                                  ? n.client_phone_country
                                  : std::string(phone::DEFAULT_PHONE_COUNTRY);
  return phone::normalize_phone(n.has_client ? n.client_whatsapp : "", country);
}

// ---- Delivery.

std::mutex& auto_send_lock() { return rt().auto_send_lock; }

whatsapp::WASendResult wa_send_message(whatsapp::BaseProvider& provider, const std::string& phone,
                                       const std::string& message) {
  // KAVORIN_WA_PROVIDER=cloud without a registered "cloud" provider gets the
  // web provider, which must get the text, not the template's name.
  if (whatsapp::is_cloud_active() && provider.name() == "cloud") {
    whatsapp::TemplateMessage tmpl;
    tmpl.template_name = std::string(CLOUD_TEMPLATE);
    tmpl.language = "es";
    tmpl.body_params = {whatsapp::template_param_text(message, CLOUD_TEMPLATE_PARAM_CHARS)};
    return provider.send_template(phone, tmpl);
  }
  return provider.send_text(phone, message);
}

void auto_send_pending_wa() {
  Runtime& r = rt();
  // Raised before the lock is tried: a cycle that holds it sees the request
  // before it lets the lock go.
  r.cycle_requested = true;
  std::unique_lock batch(auto_send_lock(), std::try_to_lock);
  if (!batch.owns_lock()) {
    LOG->info("[AutoWA] Ya hay un envío en curso — omitiendo");
    return;
  }
  r.cycle_requested = false;
  try {
    auto provider = whatsapp::get_active_wa();
    const auto status = provider->status();
    if (status.status != "connected") {
      LOG->info("[AutoWA] Provider {} no conectado ({}) — saltando ciclo", provider->name(),
                log_safe(status.status));
      return;
    }
    std::set<int64_t> handled;
    Counts counts;
    uint64_t batch_number = 0;
    // The batch's progress ends with the cycle, however it ends.
    struct Finish {
      uint64_t& number;
      ~Finish() {
        if (number) rt().progress.finish(number);
      }
    } finish{batch_number};
    size_t listed = send_pass(*provider, Pass::Cycle, handled, counts, batch_number);
    // The tail: rows queued by a trigger that found the lock held.
    while (!r.stopping) {
      if (!r.cycle_requested.exchange(false)) {
        batch.unlock();
        // A request that came just before the unlock is still served here.
        if (!r.cycle_requested.exchange(false) || !batch.try_lock()) break;
      }
      listed += send_pass(*provider, Pass::Tail, handled, counts, batch_number);
    }
    if (listed > 0)
      LOG->info("[AutoWA] Ciclo OK — enviados: {}, errores: {}", counts.sent, counts.errors);
  } catch (const std::exception& e) {
    LOG->warn("[AutoWA] error general: {}", log_safe(e.what()));
  } catch (...) {
    LOG->warn("[AutoWA] error general: excepción desconocida");
  }
}

BatchTracker& batch_tracker() { return rt().progress; }

void request_cycle_after_batch() { rt().cycle_requested = true; }

void run_deferred_cycle() {
  if (rt().cycle_requested.exchange(false)) fire_wa(0.0);
}

void fire_wa(double delay_seconds) {
  Runtime& r = rt();
  join_finished();
  const double delay = std::max(0.0, delay_seconds) * r.fire_scale.load();
  std::lock_guard lock(r.fired_mutex);
  // Checked under the lock stop_deliveries() raises it under: no thread
  // starts once the joining has begun.
  if (r.stopping) return;
  try {
    std::thread t([delay, &rr = r] {
      {
        std::unique_lock wait(rr.pause_mutex);
        rr.pause_cv.wait_for(wait, std::chrono::duration<double>(delay),
                             [&] { return rr.stopping.load(); });
      }
      if (!rr.stopping) auto_send_pending_wa();
      fired_done();
    });
    ++r.fired_in_flight;
    r.fired.emplace(t.get_id(), std::move(t));
  } catch (const std::exception& e) {
    LOG->warn("[AutoWA] no se pudo iniciar el envío diferido: {}", e.what());
  }
}

void stop_deliveries() {
  Runtime& r = rt();
  {
    std::lock_guard fired(r.fired_mutex);
    std::lock_guard pause(r.pause_mutex);
    r.stopping = true;
  }
  r.pause_cv.notify_all();
  std::vector<std::thread> running;
  {
    std::lock_guard lock(r.fired_mutex);
    for (auto& [id, t] : r.fired) running.push_back(std::move(t));
    r.fired.clear();
  }
  for (auto& t : running)
    if (t.joinable()) t.join();
  join_finished();
}

nlohmann::ordered_json DeliveryOutcome::to_json() const {
  return {{"sent", sent}, {"queued", queued}, {"detail", detail}};
}

DeliveryOutcome deliver_now(store::Session& db, int64_t notification_id) {
  std::optional<QueuedNotification> n;
  {
    n = load_notification(db, notification_id);
    db.commit();
  }
  if (!n || n->status != "pending") return {false, false, NOT_FOUND};
  const std::string phone = recipient_phone(*n);
  if (phone.empty()) return {false, true, NO_VALID_NUMBER};

  whatsapp::WASendResult result;
  try {
    const std::string message = n->message();
    auto provider = whatsapp::get_active_wa();
    if (provider->status().status != "connected") {
      fire_wa(RETRY_DELAY_SECONDS);
      return {false, true, NOT_CONNECTED};
    }
    {
      if (!claim_for_sending(db, notification_id, n->stored_message)) {
        // Deleted, or changed by another hand since it was read.
        db.rollback();
        return {false, false, NOT_FOUND};
      }
      db.commit();
    }
    result = wa_send_message(*provider, phone, message);
  } catch (const std::exception& e) {
    LOG->warn("[Deliver] envío directo falló para notif {}: {}", notification_id,
              log_safe(e.what()));
    return_to_pending(db, notification_id, "[Deliver]");
    fire_wa(RETRY_DELAY_SECONDS);
    return {false, true, RETRY_LATER};
  }

  if (result.success) {
    try {
      if (record_sent(db, notification_id, utcnow()))
        record_sent_message(db, notification_id, result.message_id);
      db.commit();
    } catch (const std::exception&) {
      // Sent, but not recorded: queued again rather than left "sending".
      return_to_pending(db, notification_id, "[Deliver]");
      throw;
    }
    return {true, false, DELIVERED};
  }
  try {
    release_to_pending(db, notification_id);
    db.commit();
  } catch (const std::exception&) {
    return_to_pending(db, notification_id, "[Deliver]");
  }
  fire_wa(RETRY_DELAY_SECONDS);
  return {false, true, humanize_wa_error(result.error)};
}

void pause_between_sends(SendPace pace) {
  Runtime& r = rt();
  std::unique_lock lock(r.pause_mutex);
  auto [lo, hi] = r.test_pause                 ? *r.test_pause
                  : pace == SendPace::AutoSend ? std::pair{DEFAULT_PAUSE_MIN, DEFAULT_PAUSE_MAX}
                                               : std::pair{SEND_ALL_PAUSE_MIN, SEND_ALL_PAUSE_MAX};
  if (hi < lo) std::swap(lo, hi);
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_real_distribution<double> pick(static_cast<double>(lo.count()),
                                              static_cast<double>(hi.count()));
  r.pause_cv.wait_for(lock, std::chrono::duration<double, std::milli>(pick(gen)),
                      [&] { return r.stopping.load(); });
}

std::string humanize_wa_error(std::optional<std::string_view> error) {
  struct Row {
    std::vector<std::string_view> markers;
    std::string_view text;
  };
  static const auto* rows = new std::array<Row, 5>{{
      {{"no lid for user", "no uid for user", "lid not found", "lid_resolve_failed"},
       "WhatsApp no pudo resolver la identidad del contacto (LID). Desvinculá WhatsApp y "
       "reescaneá el QR — el store interno del cliente WhatsApp quedó desincronizado."},
      {{"serialize is not a function", "store is not defined", "wid error"},
       "La sesión de WhatsApp quedó desincronizada. Desvinculá WhatsApp y volvé a escanear el QR "
       "(Configuración → WhatsApp → Cerrar sesión)."},
      {{"not a valid user", "wid is not a valid", "phone number is not registered"},
       "El número del cliente no está registrado en WhatsApp. Verificá el número (con código de "
       "país) en su ficha."},
      {{"detached frame", "target closed", "session closed", "protocol error"},
       "La conexión con WhatsApp se cortó. Se reconectará automáticamente — el mensaje quedó "
       "pendiente para reintento."},
      {{WA_STATIC_HOST, "rsrc.php"},
       "WhatsApp reportó un error interno. Probá desvincular y reescanear el QR si vuelve a "
       "pasar; el mensaje quedó pendiente."},
  }};
  if (!error || error->empty()) return "No se pudo enviar; el mensaje quedó pendiente.";
  const std::string lowered = to_lower_ascii(*error);
  for (const auto& row : *rows)
    for (auto marker : row.markers)
      if (lowered.find(marker) != std::string::npos) return std::string(row.text);
  return std::string(*error);
}

// ---- Test seams.

void set_send_pause_for_test(milliseconds min, milliseconds max) {
  std::lock_guard lock(rt().pause_mutex);
  rt().test_pause = std::pair{min, max};
}

void set_fire_delay_scale_for_test(double scale) { rt().fire_scale = scale; }

bool wait_for_fired_threads_for_test(milliseconds timeout) {
  Runtime& r = rt();
  bool idle;
  {
    std::unique_lock lock(r.fired_mutex);
    idle = r.fired_cv.wait_for(lock, timeout, [&] { return r.fired_in_flight == 0; });
  }
  // The threads that ended are joined too, so none is left to the exit.
  join_finished();
  return idle;
}

}  // namespace kv::messaging
