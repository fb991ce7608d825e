// The application's version, everywhere it is shown or sent.
#pragma once

namespace kv {

inline constexpr const char* APP_VERSION = "1.3.0";
inline constexpr const char* APP_TITLE = "Kavorin Pro";

}  // namespace kv
