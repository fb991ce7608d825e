// Implementation notes.
// The hour between two alerts of one cause is measured on the stored UTC
// times, so neither a change of the local offset nor a restart moves it. The
// latest alert of a cause is the one with the highest id; one stamped in the
// future (the clock was set back since) does not hold the cause back.
//
// A cause whose condition ends and comes back within the hour is not shown
// again: its alert, unless the owner dismissed it, is simply open again, so
// the banner tells the truth without a second notification.
//
// The check, the insert and the pruning run in one write transaction, so two
// threads raising one cause at once record it once. The native notification
// is shown after the commit, with no transaction open.

#include "messaging/alerts.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/logging.h"
#include "messaging/check_schedule.h"

namespace kv::messaging {

namespace {

constexpr NamedLogger LOG{"kavorin.alerts"};

// The link is an interface fragment, so "#/pagos" becomes APP_URL followed by "/#/pagos".
std::string toast_link_of(std::string_view link) { return fmt::format("{}/{}", APP_URL, link); }

// Shared by the alerts of lasting conditions: the notification opens the same page as the link in
// the interface. payment_received() fills its draft itself because its two links differ.
AlertDraft problem(std::string_view cause, std::string title, std::string text,
                   std::string_view link) {
  return AlertDraft{.cause = std::string(cause),
                    .title = std::move(title),
                    .text = std::move(text),
                    .link = std::string(link),
                    .toast_link = toast_link_of(link),
                    .sound = NotifySound::Default};
}

// "420 MB", "1,5 GB".
std::string size_words(std::uint64_t bytes) {
  constexpr std::uint64_t MB = 1024 * 1024;
  constexpr std::uint64_t GB = 1024 * MB;
  // Whole megabytes are cut, not rounded, and anything under 1 MB reads "0 MB". From 1024 MB on,
  // one decimal is kept: 1536 MB gives 1.5.
  if (bytes < GB) return fmt::format("{} MB", bytes / MB);
  std::string text = fmt::format("{:.1f} GB", double(bytes) / double(GB));
  // The decimal point is the only dot in the text, so replacing every dot is enough.
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

// The newest row of a cause, reduced to what decide() needs. With raised_at empty its age is
// unknown, and decide() then answers New.
struct Latest {
  int64_t id = 0;
  std::optional<Timestamp> raised_at;
  bool resolved = false;
  bool dismissed = false;
};

std::optional<Latest> latest_of(store::Session& db, std::string_view cause) {
  auto st = db.query(
      "SELECT id AS id, raised_at AS raised_at, resolved_at AS resolved_at, "
      "dismissed_at AS dismissed_at FROM alerts WHERE cause = ? ORDER BY id DESC LIMIT 1",
      cause);
  if (!st.executeStep()) return std::nullopt;
  Latest l;
  l.id = st.getColumn("id").getInt64();
  l.raised_at = parse_timestamp(store::read_text(st.getColumn("raised_at")));
  l.resolved = !st.getColumn("resolved_at").isNull();
  l.dismissed = !st.getColumn("dismissed_at").isNull();
  return l;
}

// Drops rows by age and by number. OFFSET skips the newest ALERTS_KEPT ids and finds the next one:
// with ids 1 to 205 that is 5, so 1 to 5 go and 200 stay. With 200 rows or fewer the subquery is
// NULL, the comparison is not true, and only age removes anything. Called only when a new alert is
// recorded, so older rows wait until then.
void prune(store::Session& db, Timestamp now) {
  db.exec(
      "DELETE FROM alerts WHERE raised_at < ? OR id <= (SELECT id FROM alerts ORDER BY id DESC "
      "LIMIT 1 OFFSET ?)",
      format_db_timestamp(now - std::chrono::days{ALERT_KEEP_DAYS}), ALERTS_KEPT);
}

// What raising the cause now does, given its latest alert.
Raised decide(const std::optional<Latest>& latest, Timestamp now) {
  if (!latest || !latest->raised_at) return Raised::New;
  const Timestamp at = *latest->raised_at;
  // With a last alert at 10:00, 10:59 is still held back and 11:00 exactly is New.
  if (at > now || now - at >= ALERT_REPEAT_AFTER) return Raised::New;
  // Held back while the last alert is still open, and also when the owner dismissed it: reopening
  // that one would bring back what they put away.
  return latest->resolved && !latest->dismissed ? Raised::Reopened : Raised::Suppressed;
}

// Decides again inside the write transaction, since another thread may have raised the cause after
// raise_alert() looked. Changes nothing when the answer is Suppressed; the caller commits.
Raised record(store::Session& db, const AlertDraft& d, Timestamp now) {
  const std::optional<Latest> latest = latest_of(db, d.cause);
  const Raised outcome = decide(latest, now);
  if (outcome == Raised::Reopened)
    db.exec("UPDATE alerts SET resolved_at = NULL WHERE id = ?", latest->id);
  if (outcome != Raised::New) return outcome;
  const std::string stamp = format_db_timestamp(now);
  // Must come before the insert: run after it, this update would match the new row too and close
  // it at once. The shared stamp makes the old alert end exactly when the new one begins.
  db.exec("UPDATE alerts SET resolved_at = ? WHERE cause = ? AND resolved_at IS NULL", stamp,
          d.cause);
  // toast_link and sound serve only the native notification and are not stored.
  db.exec("INSERT INTO alerts (cause, title, text, link, raised_at) VALUES (?, ?, ?, ?, ?)",
          d.cause, d.title, d.text, d.link, stamp);
  // After the insert, so that the new row counts among those kept.
  prune(db, now);
  return Raised::New;
}

}  // namespace

namespace alert {

// The minutes come from WA_DISCONNECTED_GRACE, so the text follows the constant. One message needs
// its own singular wording.
AlertDraft whatsapp_disconnected(int64_t pending) {
  const std::string waiting =
      pending == 1 ? "hay 1 mensaje esperando" : fmt::format("hay {} mensajes esperando", pending);
  return problem(cause::WHATSAPP_DISCONNECTED, "WhatsApp desconectado",
                 fmt::format("WhatsApp lleva más de {} minutos desconectado y {}. Abrí WhatsApp "
                             "y volvé a conectarlo (si te muestra un código QR, escanealo con el "
                             "teléfono); los mensajes salen solos al reconectar.",
                             WA_DISCONNECTED_GRACE.count(), waiting),
                 "#/whatsapp");
}

// The count is of messages, not of sends: 4 gives "4 mensajes fallaron 3 veces seguidas".
AlertDraft delivery_failing(int64_t failing) {
  const std::string which =
      failing == 1
          ? fmt::format("Un mensaje falló {} veces seguidas", FAILED_SENDS_TO_ALERT)
          : fmt::format("{} mensajes fallaron {} veces seguidas", failing, FAILED_SENDS_TO_ALERT);
  return problem(cause::DELIVERY_FAILING, "Mensajes que no salen",
                 which +
                     ". Abrí Mensajes, revisá el número de WhatsApp del cliente (con código de "
                     "país) y reenvialo, o descartalo si ya no hace falta.",
                 "#/mensajes");
}

// run_daily_check() raises this when a run fails and resolves the cause after the next run that
// succeeds. The retry minutes come from check_schedule.h, which the scheduler reads too.
AlertDraft daily_check_failed() {
  return problem(cause::DAILY_CHECK_FAILED, "Falló la revisión diaria",
                 fmt::format("La revisión de vencimientos no pudo terminar, así que pueden faltar "
                             "recordatorios de hoy. Se reintenta sola cada {} minutos; si este "
                             "aviso sigue, tocá «Revisar vencimientos ahora» en Inicio y, si "
                             "vuelve a fallar, revisá el registro {}.",
                             DAILY_CHECK_RETRY_INTERVAL.count(), LOG_FILE_NAME),
                 "#/inicio");
}

AlertDraft backup_failed() {
  return problem(cause::BACKUP_FAILED, "Falló el respaldo automático",
                 "No se pudo hacer la copia automática de la base de datos. Abrí Respaldos y "
                 "tocá «Respaldar ahora»; si vuelve a fallar, revisá que quede espacio en el "
                 "disco.",
                 "#/respaldos");
}

// The figure is fixed when the alert is recorded. A suppressed or reopened alert keeps its old
// text, so the space shown can lag until a new one is due.
AlertDraft disk_low(std::uint64_t available_bytes) {
  return problem(cause::DISK_LOW, "Queda poco espacio en el disco",
                 fmt::format("Quedan {} libres en el disco donde Kavorin guarda sus datos. "
                             "Liberá espacio (vaciá la papelera, borrá archivos que no uses) "
                             "para que los datos y los respaldos se sigan guardando.",
                             size_words(available_bytes)),
                 "#/respaldos");
}

// Each payment link has its own cause, such as "payment:42", so payments through different links
// within the hour are all shown. A second one through the same link is held back.
AlertDraft payment_received(int64_t payment_link_id, std::string body) {
  // The notification opens the interface itself, as it always did.
  return AlertDraft{.cause = fmt::format("{}{}", cause::PAYMENT_CAUSE_PREFIX, payment_link_id),
                    .title = "Pago recibido",
                    .text = std::move(body),
                    .link = "#/pagos",
                    .toast_link = std::string(APP_URL),
                    .sound = NotifySound::Default};
}

}  // namespace alert

// Looks first with a read session, then records with a write session, and notifies last. Only New
// reaches the notification.
Raised raise_alert(const AlertDraft& draft) {
  Raised outcome = Raised::Failed;
  try {
    // One time serves both decisions, so the hour cannot run out between them.
    const Timestamp now = utcnow();
    {
      // A cause held back takes no write lock.
      store::Session reader(store::SessionMode::Read);
      // Only Suppressed is final here. New and Reopened both have to write, and record() decides
      // them afresh. The block ends the read session before the write session opens.
      if (decide(latest_of(reader, draft.cause), now) == Raised::Suppressed)
        return Raised::Suppressed;
    }
    store::Session db(store::SessionMode::Write);
    outcome = record(db, draft, now);
    db.commit();
  } catch (const std::exception& e) {
    LOG->error("[Alertas] no se pudo guardar la alerta {}: {}", draft.cause, e.what());
    // Not `outcome`: when the commit itself throws, it may already say New although nothing was
    // kept.
    return Raised::Failed;
  }
  if (outcome == Raised::New) {
    LOG->info("[Alertas] {}: {}", draft.cause, draft.title);
    notify_native(draft.title, draft.text, draft.toast_link, draft.sound);
  }
  return outcome;
}

// Meant to be called after every check that finds the condition gone, as run_daily_check() does,
// so the usual call finds nothing open and ends after a read.
void resolve_alert(std::string_view cause) {
  try {
    {
      store::Session reader(store::SessionMode::Read);
      if (!reader.scalar_int("SELECT 1 FROM alerts WHERE cause = ? AND resolved_at IS NULL LIMIT 1",
                             cause))
        return;
    }
    store::Session db(store::SessionMode::Write);
    // Tests resolved_at again, so an alert closed since the read keeps its first closing time.
    db.exec("UPDATE alerts SET resolved_at = ? WHERE cause = ? AND resolved_at IS NULL",
            format_db_timestamp(utcnow()), cause);
    db.commit();
  } catch (const std::exception& e) {
    LOG->error("[Alertas] no se pudo cerrar la alerta {}: {}", cause, e.what());
  }
}

// A dismissed alert is still listed while its condition lasts, since dismissed_at is not looked
// at.
std::vector<std::string> open_alert_causes(store::Session& db) {
  auto st = db.query("SELECT DISTINCT cause AS cause FROM alerts WHERE resolved_at IS NULL");
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(store::read_text(st.getColumn("cause")));
  return out;
}

// Needs no limit of its own, since prune() bounds the table. Open, resolved and dismissed alerts
// all come back.
std::vector<AlertRow> list_alerts(store::Session& db) {
  auto st = db.query(
      "SELECT id AS id, cause AS cause, title AS title, text AS text, link AS link, "
      "raised_at AS raised_at, resolved_at AS resolved_at, dismissed_at AS dismissed_at "
      "FROM alerts ORDER BY id DESC");
  std::vector<AlertRow> out;
  while (st.executeStep()) {
    AlertRow r;
    r.id = st.getColumn("id").getInt64();
    r.cause = store::read_text(st.getColumn("cause"));
    r.title = store::read_text(st.getColumn("title"));
    r.text = store::read_text(st.getColumn("text"));
    r.link = store::read_text(st.getColumn("link"));
    r.raised_at = store::read_text(st.getColumn("raised_at"));
    r.resolved_at = store::read_optional_text(st.getColumn("resolved_at"));
    r.dismissed_at = store::read_optional_text(st.getColumn("dismissed_at"));
    out.push_back(std::move(r));
  }
  return out;
}

// SQLite counts the rows matched, even if their value stays the same, so a repeated dismissal also
// gives true. The alert is not resolved by this.
bool dismiss_alert(store::Session& db, int64_t id, Timestamp at) {
  return db.exec("UPDATE alerts SET dismissed_at = COALESCE(dismissed_at, ?) WHERE id = ?",
                 format_db_timestamp(at), id) > 0;
}

}  // namespace kv::messaging
