// Calls to the Graph API of the WhatsApp Cloud API: its base URL (the real
// one, or the one KAVORIN_GRAPH_API_URL names, plain HTTP only on a loopback
// address), and one request with a total deadline. HTTPS verifies the
// server's certificate and name against the system's trust store. Any thread
// may call; keep-alive connections come from a process-wide pool.
#pragma once

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kv::whatsapp {

inline constexpr const char* GRAPH_API_URL_ENV = "KAVORIN_GRAPH_API_URL";
inline constexpr std::string_view GRAPH_API_URL = "https://graph.facebook.com";

// Where the Graph API answers: scheme, host and port, and a path prefix
// ("" for the real one) that every request path is appended to.
struct GraphEndpoint {
  bool https = true;
  std::string host;
  int port = 443;
  std::string path_prefix;
  // The form it was given in, for failure texts.
  std::string url;
};

// Reads a base URL: "https://host[:port][/prefix]", or "http://..." when the
// host is a loopback address (127.0.0.0/8, [::1], localhost). Anything else
// gives the reason it is refused.
struct GraphEndpointParse {
  std::optional<GraphEndpoint> endpoint;
  std::string error;
};
GraphEndpointParse parse_graph_endpoint(std::string_view url);

// The endpoint in force: KAVORIN_GRAPH_API_URL when set and non-empty (read on
// every call), else the real Graph API.
GraphEndpointParse graph_endpoint();

// The outcome of one call: the answer, or the text of the failure (it holds
// "connection" or "timeout" when the call could not reach the server or took
// too long).
struct GraphResponse {
  int status = 0;
  std::string body;
};
struct GraphOutcome {
  std::optional<GraphResponse> response;
  std::string failure;
};

// One GET (no body) or POST (a JSON body) to the path under the endpoint,
// with the headers given, that gives up once `deadline` has passed since the
// call began, however slowly the server answers.
GraphOutcome graph_call(const GraphEndpoint& endpoint, const std::string& method,
                        const std::string& path, const httplib::Headers& headers,
                        const std::optional<std::string>& json_body,
                        std::chrono::milliseconds deadline);

// Closes the pooled connections that no call is using.
void close_idle_graph_connections();

}  // namespace kv::whatsapp
