/*
 * Fills an empty services table from a fixed list built into the program. The seeding function
 * first counts the rows, then walks the list and inserts one row per entry through the caller's
 * session, so the count and the inserts share that session's transaction and nothing lasts until
 * the caller commits. The list itself is constant and holds no state between calls.
 */
#include "store/seed_catalogue.h"

#include "core/clock.h"

namespace kv::store {

// The entries are string views over literals, which live as long as the program, so nothing here
// owns or frees text. An entry built from a temporary string would leave its views dangling. List
// order is insertion order.
const std::vector<CatalogueEntry>& default_services() {
  // Built once, at the first call, and shared by every later one; the language makes that first
  // construction thread-safe. The fields are positional: name, icon, color, description, default
  // price. Swapping two of the text fields would still compile.
  static const std::vector<CatalogueEntry> services = {
      {"Netflix", "logo:netflix", "#e50914", "Streaming de películas y series", 0},
      {"Disney+", "logo:disneyplus", "#113ccf",
       "Disney, Pixar, Marvel, Star Wars y National Geographic", 0},
      {"Max (HBO)", "logo:max", "#002be7", "Series y películas de HBO y Warner", 0},
      {"Prime Video", "logo:primevideo", "#00a8e1", "Streaming de películas y series de Amazon", 0},
      {"Apple TV+", "logo:appletv", "#000000", "Series y películas originales de Apple", 0},
      {"Paramount+", "logo:paramount", "#0064ff", "Películas, series y deportes de Paramount", 0},
      {"Crunchyroll", "logo:crunchyroll", "#f47521", "Anime en streaming", 0},
      {"ViX Premium", "logo:vix", "#ff6600", "Streaming en español — TelevisaUnivision", 0},
      {"MUBI", "logo:mubi", "#001489", "Cine de autor seleccionado", 0},
      {"DGO (DirecTV GO)", "logo:dgo", "#00a3e0", "TV en vivo y deportes — DirecTV", 0},
      {"Rakuten Viki", "logo:viki", "#1e90ff", "Dramas asiáticos en streaming", 0},
      {"WeTV", "logo:wetv", "#ff6a00", "Dramas asiáticos en streaming", 0},
      {"iQIYI", "logo:iqiyi", "#00cc36", "Dramas y series asiáticas", 0},
      {"Kocowa+", "logo:kocowa", "#6a2cf5", "Dramas y programas coreanos", 0},
      {"Spotify", "logo:spotify", "#1db954", "Streaming de música y podcasts", 0},
      {"YouTube Premium", "logo:youtube", "#ff0000", "YouTube sin anuncios ni interrupciones", 0},
      {"YouTube Music", "logo:ytmusic", "#ff0000", "Streaming de música de YouTube", 0},
      {"Apple Music", "logo:applemusic", "#fa243c", "Streaming de música de Apple", 0},
      {"Deezer", "logo:deezer", "#a238ff", "Streaming de música", 0},
      {"Tidal", "logo:tidal", "#000000", "Música en alta fidelidad", 0},
      {"Amazon Music", "logo:amazonmusic", "#25d1da", "Streaming de música de Amazon", 0},
      {"Xbox Game Pass", "logo:xbox", "#107c10", "Catálogo de juegos para Xbox y PC", 0},
      {"PlayStation Plus", "logo:psplus", "#0070d1", "Juego en línea y catálogo de PlayStation", 0},
      {"Nintendo Switch Online", "logo:nintendo", "#e60012",
       "Juego en línea y clásicos de Nintendo", 0},
      {"EA Play", "logo:eaplay", "#ff4747", "Juegos de Electronic Arts", 0},
      {"Ubisoft+", "logo:ubisoft", "#0070ff", "Catálogo de juegos de Ubisoft", 0},
      {"GeForce NOW", "logo:geforcenow", "#76b900", "Juegos en la nube — NVIDIA", 0},
      {"ChatGPT Plus", "logo:chatgpt", "#10a37f", "Asistente de IA — plan Plus", 0},
      {"Claude Pro", "logo:claude", "#d97757", "Asistente de IA — plan Pro", 0},
      {"Gemini (Google AI)", "logo:gemini", "#4285f4", "Asistente de IA de Google", 0},
      {"Copilot Pro", "logo:copilot", "#0078d4", "Asistente de IA de Microsoft — plan Pro", 0},
      {"Midjourney", "logo:midjourney", "#000000", "Generación de imágenes con IA", 0},
      {"Perplexity Pro", "logo:perplexity", "#20808d", "Buscador con IA — plan Pro", 0},
      {"Microsoft 365", "logo:m365", "#d83b01", "Office y almacenamiento en OneDrive", 0},
      {"Google One", "logo:googleone", "#4285f4", "Almacenamiento en la nube de Google", 0},
      {"iCloud+", "logo:icloud", "#3693f3", "Almacenamiento en la nube de Apple", 0},
      {"Dropbox", "logo:dropbox", "#0061ff", "Almacenamiento y archivos en la nube", 0},
      {"Canva Pro", "logo:canva", "#00c4cc", "Diseño gráfico en línea — plan Pro", 0},
      {"Adobe Creative Cloud", "logo:adobe", "#fa0f00", "Photoshop, Illustrator, Premiere…", 0},
      {"CapCut Pro", "logo:capcut", "#000000", "Edición de video — plan Pro", 0},
      {"Audible", "logo:audible", "#f8991c", "Audiolibros y podcasts", 0},
      {"NordVPN", "logo:nordvpn", "#4687ff", "VPN y seguridad", 0},
      {"ExpressVPN", "logo:expressvpn", "#da3940", "VPN y seguridad", 0},
      {"Surfshark", "logo:surfshark", "#1ebfbf", "VPN y seguridad", 0},
      {"Duolingo Plus", "logo:duolingo", "#58cc02", "Aprendizaje de idiomas sin anuncios", 0},
      {"Duolingo Max", "logo:duolingomax", "#235390", "Aprendizaje de idiomas — Plan Max con IA",
       0},
      {"Platzi", "logo:platzi", "#98ca3f", "Cursos en línea de tecnología y negocios", 0},
      {"Coursera Plus", "logo:coursera", "#0056d2", "Cursos y certificados en línea", 0},
      {"Babbel", "logo:babbel", "#ff6600", "Aprendizaje de idiomas", 0},
      {"DAZN", "logo:dazn", "#0c161c", "Deportes en vivo y bajo demanda", 0},
      {"F1 TV", "logo:f1tv", "#e10600", "Fórmula 1 en vivo — F1 TV Pro", 0},
      {"TNT Sports", "logo:tntsports", "#e4002b", "Fútbol y deportes en vivo", 0},
      {"Telegram Premium", "logo:telegram", "#26a5e4", "Telegram — plan Premium", 0},
      {"Discord Nitro", "logo:discord", "#5865f2", "Discord — plan Nitro", 0},
      {"LinkedIn Premium", "logo:linkedin", "#0a66c2", "LinkedIn — plan Premium", 0},
      {"Twitch", "logo:twitch", "#9146ff", "Suscripciones y Turbo de Twitch", 0},
      {"X Premium", "logo:xpremium", "#15181c", "X (Twitter) — plan Premium", 0},
  };
  // The reference stays valid until the program's static objects are destroyed, so callers need no
  // copy.
  return services;
}

// All or nothing only through the caller: if an insert throws, the rows before it stay in the open
// transaction until a rollback or the session's close discards them. On an empty table the 57
// entries give 57; a second call then counts 57 rows and gives 0.
int seed_catalogue_if_empty(Session& db) {
  // A single row of any kind stops the seeding, so an entry added to the list later does not reach
  // a database that already has services. In a writing session this first statement already takes
  // the write lock, so no other connection can insert between the count and the inserts.
  if (db.scalar_int("SELECT COUNT(*) FROM services").value_or(0) > 0) return 0;
  // Read once before the loop so that all the rows carry the same created_at; sorting by that
  // column alone cannot restore the list's order.
  const std::string now = format_db_timestamp(utcnow());
  int n = 0;
  for (const auto& s : default_services()) {
    // The SQL text is the same for each entry, so the session prepares it once and reuses the
    // cached statement. The values are bound in the order of the column list; keep the two in
    // step.
    db.exec(
        "INSERT INTO services (name, icon, color, description, default_price, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        s.name, s.icon, s.color, s.description, s.default_price, now);
    ++n;
  }
  return n;
}

}  // namespace kv::store
