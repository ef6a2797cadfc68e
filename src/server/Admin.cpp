// The operator's listener: a small HTTP/1.1 server on the event loop.
#include "server/Admin.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

#include "logging/Logger.h"
#include "protocoldb/protocoldb.h"
#include "server/FlagSet.h"
#include "server/Metrics.h"
#include "server/Tasks.h"
#include "server/Url.h"

namespace server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A scraper or a browser sends a short request; anything slower or larger
// is not one of them.
constexpr auto requestDeadline = std::chrono::seconds(10);
// Counted against open_ in run(). A connection accepted while 64 are being served is closed at
// once, without an answer.
constexpr int maxConnections = 64;
// Points of a chart: one a second, as the listener samples them.
constexpr std::size_t kChartSamples = 300;

// Escapes the five characters that matter in element text and in quoted attributes, so "a<b"
// becomes "a&lt;b". Bytes of a UTF-8 sequence pass through unchanged. Text that comes from outside
// must go through here before it joins the page.
std::string html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The value of `key` in a query string, or nothing.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view key) {
  // Takes one pair per turn, and the first match wins. In "a=1&refresh=5" the key refresh is found
  // on the second turn and gives "5". Nothing is percent-decoded, and the result is a view into
  // the caller's string, so it must not outlive it.
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    // Without a '=' eq is npos, so substr(0, eq) is the whole pair: a bare "refresh" is found with
    // an empty value, which differs from not being there.
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A line chart of `values` (oldest first), one point a second.
std::string chart(const std::string& title, const std::vector<double>& values) {
  constexpr int W = 600, H = 120, left = 40, bottom = 18;
  // Starting at 1 keeps the division by top below defined when every value is 0; the line then
  // lies flat on the bottom edge.
  double top = 1;
  for (double v : values) top = std::max(top, v);
  char buf[160];
  std::string svg = "<figure><figcaption>" + html(title) + "</figcaption>";
  std::snprintf(buf, sizeof buf,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\">",
                W, H, W, H);
  svg += buf;
  std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#f6f8fa\" stroke=\"#ccc\"/>",
                left, W - left, H - bottom);
  svg += buf;
  std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"12\" font-size=\"11\" text-anchor=\"end\">%g</text>", left - 4, top);
  svg += buf;
  std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" font-size=\"11\" text-anchor=\"end\">0</text>", left - 4,
                H - bottom);
  svg += buf;
  std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" font-size=\"11\">-%zus</text>", left, H - 4,
                kChartSamples);
  svg += buf;
  std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" font-size=\"11\" text-anchor=\"end\">now</text>", W, H - 4);
  svg += buf;
  if (!values.empty()) {
    svg += "<polyline fill=\"none\" stroke=\"#0969da\" stroke-width=\"1.5\" points=\"";
    // 300 points have 299 gaps, so a step is 560 / 299, about 1.87 pixels, and the last point
    // lands on x = 600.
    const double step = double(W - left) / double(kChartSamples - 1);
    // Aligns a short series to the right, under "now": with 10 values skip is 290 and the first
    // point is at about x = 583. The subtraction is unsigned, so callers must not pass more than
    // kChartSamples values.
    const std::size_t skip = kChartSamples - values.size();
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double x = left + step * double(skip + i);
      // SVG's y grows downwards. A value of 0 gives 102, the bottom edge of the plot, and a value
      // equal to top gives 4, which leaves a little room for the stroke.
      const double y = double(H - bottom) - values[i] / top * double(H - bottom - 4);
      std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x, y);
      svg += buf;
    }
    svg += "\"/>";
  }
  svg += "</svg></figure>\n";
  return svg;
}

}  // namespace

AdminServer::AdminServer(asio::io_context& ioc, AdminSources sources) : acc_(ioc), src_(std::move(sources)) {}

std::string AdminServer::bind(const std::string& url, std::string& shown) {
  ParsedUrl u;
  if (std::string err = parseUrl(url, u); !err.empty()) return err;
  if (u.scheme != "http") return "the scheme must be http";
  if (u.host.empty()) return "a host is needed (127.0.0.1 for this machine alone)";
  if (!u.path.empty() && u.path != "/") return "a path is not supported";
  if (u.port.empty()) u.port = "80";
  error_code ec;
  tcp::resolver resolver(acc_.get_executor());
  // This resolve is synchronous and holds the calling thread until it returns. The passive flag
  // asks for addresses meant for listening.
  auto results = resolver.resolve(u.host, u.port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return "listen tcp " + u.host + ":" + u.port + ": " + (ec ? ec.message() : "no address");
  // Only the first address is used, even if the host name resolves to several.
  tcp::endpoint ep = results.begin()->endpoint();
  // The chain stops at the first step that fails and ec then holds its error. The address reuse
  // option has to be set before bind() to have an effect on it; it lets a restarted server take
  // the port while old connections linger in TIME_WAIT.
  if (acc_.open(ep.protocol(), ec) || acc_.set_option(tcp::acceptor::reuse_address(true), ec) ||
      acc_.bind(ep, ec) || acc_.listen(asio::socket_base::max_listen_connections, ec)) {
    return "listen tcp " + u.host + ":" + u.port + ": " + ec.message();
  }
  shown = "http://" + (ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string()) + ":" +
          std::to_string(ep.port());
  if (!ep.address().is_loopback())
    logging::Println("Admin listener on", shown,
                     "is reachable from other machines: it shows player names and takes no password.");
  return {};
}

bool AdminServer::ready() const {
  // Must agree with the two tests answer() makes for /readyz, which are written out there to tell
  // the reasons apart.
  return !stopping_ && protocoldb::StalledFor() < kDatabaseStallLimit;
}

asio::awaitable<void> AdminServer::run() {
  spawn(acc_.get_executor(), sampler());
  for (;;) {
    auto [ec, sock] = co_await acc_.async_accept(tuple_awaitable);
    // Closing the acceptor is what ends this loop; other accept errors are retried below.
    if (ec == asio::error::operation_aborted || !acc_.is_open()) co_return;
    if (ec) {
      // Out of descriptors, say: the game endpoint has the same trouble and
      // says so; this listener only waits a moment.
      asio::steady_timer t(acc_.get_executor(), std::chrono::milliseconds(100));
      co_await t.async_wait(tuple_awaitable);
      continue;
    }
    if (open_ >= maxConnections) continue;  // closes as it goes
    // Each connection runs in a coroutine of its own, so a slow peer does not hold up the next
    // accept.
    spawn(acc_.get_executor(), serve(std::move(sock)));
  }
}

asio::awaitable<void> AdminServer::sampler() {
  asio::steady_timer t(acc_.get_executor());
  // Fills the ring with empty slots, whose zero time tells statusPage() to skip them. Until this
  // has run the ring has no slots at all, which statusPage() checks for as well.
  samples_.assign(kSamples, Sample{});
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    Sample s{static_cast<std::int64_t>(std::time(nullptr)), metrics::movesTotal(), src_.connections()};
    // next_ only counts up and the remainder picks the slot: sample 301, written with next_ at
    // 300, replaces the one in slot 0.
    samples_[next_ % kSamples] = s;
    ++next_;
    // Moves on from the previous due time rather than from now, so delays do not add up. After a
    // stall of the loop the overdue waits end at once and the missed samples follow in quick
    // succession.
    due += std::chrono::seconds(1);
    t.expires_at(due);
    auto [ec] = co_await t.async_wait(tuple_awaitable);
    if (ec) co_return;
  }
}

asio::awaitable<void> AdminServer::serve(tcp::socket sock) {
  // The guard below undoes this on every way out, including an exception. It refers to the member
  // open_, so the server object must outlive its connections.
  ++open_;
  struct Leave {
    int& n;
    ~Leave() { --n; }
  } leave{open_};
  beast::tcp_stream stream(std::move(sock));
  // Kept across requests, because a read may already have taken in the start of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    // One deadline covers reading a request and writing its answer, and is set anew for each
    // request. A kept-alive connection that stays idle for 10 seconds ends the same way.
    stream.expires_after(requestDeadline);
    // A parser handles a single message, so each request gets a new one. With empty_body a request
    // that carries a body fails to parse, and the connection ends without an answer.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    if (ec) co_return;
    auto res = respond(parser.get());
    auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
    if (wec || !res.keep_alive()) break;
  }
  error_code ec;
  // Tells the peer that no more data follows. An error is ignored since the peer may be gone
  // already; the socket closes when the stream is destroyed.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

http::response<http::string_body> AdminServer::respond(const http::request<http::empty_body>& req) {
  Answer a = answer(req.method_string(), req.target());
  http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
  res.set(http::field::content_type, a.type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  if (a.status == 405) res.set(http::field::allow, "GET, HEAD");
  // The page has an inline style element and no scripts, hence this policy; a script or an outside
  // resource added to the page would be blocked by it.
  if (a.type.starts_with("text/html"))
    res.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; img-src data:");
  // Taken before the body is moved away or left out, since a HEAD answer still needs it.
  const std::size_t length = a.body.size();
  const bool head = req.method() == http::verb::head;
  if (!head) res.body() = std::move(a.body);
  res.keep_alive(req.keep_alive());
  // Sets the length from the body as it stands, which is 0 for HEAD, so the correction below has
  // to come after it.
  res.prepare_payload();
  // A HEAD answer carries the length of the body it leaves out.
  if (head) res.content_length(length);
  return res;
}

AdminServer::Answer AdminServer::answer(std::string_view method, std::string_view target) {
  const std::size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  const std::string plain = "text/plain; charset=utf-8";
  // The path is judged before the method: a POST to an unknown path gets 404, one to /metrics gets
  // 405. Paths must match exactly, so "/metrics/" is unknown.
  if (path != "/metrics" && path != "/healthz" && path != "/readyz" && path != "/")
    return {404, plain, "404 page not found\n"};
  if (method != "GET" && method != "HEAD") return {405, plain, "method not allowed\n"};
  if (path == "/healthz") return {200, plain, "ok\n"};
  if (path == "/readyz") {
    // Tested first, so a stopping server says so even if the database is stalled as well.
    if (stopping_) return {503, plain, "stopping\n"};
    if (protocoldb::StalledFor() >= kDatabaseStallLimit) return {503, plain, "database not keeping up\n"};
    return {200, plain, "ok\n"};
  }
  if (path == "/metrics") {
    metrics::Gauges g{src_.connections(), src_.sessions(), ready()};
    return {200, "text/plain; version=0.0.4; charset=utf-8", metrics::render(g)};
  }
  // Stays 0, meaning no reload, when the parameter is missing or parseInteger() gives no value for
  // it.
  int refresh = 0;
  if (auto r = queryValue(query, "refresh")) {
    if (auto v = parseInteger(*r, 0, 3600)) refresh = static_cast<int>(*v);
  }
  return {200, "text/html; charset=utf-8", statusPage(refresh)};
}

std::string AdminServer::statusPage(int refresh) const {
  // Fetched once, so the session count, the games count and the table below agree with each other.
  const auto sessions = src_.sessionList();
  std::string p = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  if (refresh > 0) p += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(refresh) + "\">";
  p += "<title>LexadoServer status</title><style>"
       "body{font-family:sans-serif;margin:1.5em;color:#1f2328}"
       "table{border-collapse:collapse;margin:.5em 0 1.5em}td,th{border:1px solid #d0d7de;padding:.3em .7em;text-align:left}"
       "th{background:#f6f8fa}.figs td{font-size:1.4em}figure{display:inline-block;margin:0 1.5em 1em 0}"
       "figcaption{font-weight:bold;margin-bottom:.3em}</style></head><body>\n";
  p += "<h1>LexadoServer</h1>\n";
  p += std::string("<p>") + (ready() ? "Ready." : (stopping_ ? "Stopping." : "Not ready: the database is not keeping up.")) +
       (refresh > 0 ? " This page reloads every " + std::to_string(refresh) + " s (<a href=\"/\">stop</a>)."
                    : " <a href=\"/?refresh=5\">Reload every 5 s</a>.") +
       "</p>\n";
  int games = 0;
  for (const auto& s : sessions)
    if (!s.gameid.empty()) ++games;
  p += "<table class=\"figs\"><tr><th>Connections</th><th>Sessions</th><th>Games running</th><th>Moves</th></tr><tr>";
  p += "<td id=\"connections\">" + std::to_string(src_.connections()) + "</td>";
  p += "<td id=\"sessions\">" + std::to_string(sessions.size()) + "</td>";
  p += "<td id=\"games\">" + std::to_string(games) + "</td>";
  p += "<td id=\"moves\">" + std::to_string(metrics::movesTotal()) + "</td></tr></table>\n";

  // Oldest first; a sample slot not yet filled has no time.
  std::vector<double> moves, conns;
  const Sample* prev = nullptr;
  // Starts at the slot to be written next, which holds the oldest sample once the ring is full.
  // With next_ at 301 the walk goes from slot 1 to 299 and ends at slot 0; with next_ at 3 it
  // passes the empty slots and then reads 0, 1 and 2.
  for (std::size_t i = 0; i < kSamples && !samples_.empty(); ++i) {
    const Sample& s = samples_[(next_ + i) % kSamples];
    if (s.unixSeconds == 0) continue;
    // The first sample only serves as the base for a difference, so a full ring gives 299 points,
    // within what chart() accepts. Its connection count is left out too, which keeps both charts
    // on the same time axis.
    if (prev) {
      // The counter is a running total: 120 followed by 125 is drawn as 5 moves. The subtraction
      // is unsigned, so it relies on the total not going down.
      moves.push_back(double(s.moves - prev->moves));
      conns.push_back(double(s.connections));
    }
    prev = &s;
  }
  p += chart("Moves per second", moves);
  p += chart("Connections", conns);

  p += "<h2>Sessions</h2>\n<table id=\"session-list\"><tr><th>No.</th><th>Session</th><th>Players</th><th>Game</th></tr>\n";
  for (const auto& s : sessions) {
    p += "<tr><td>" + html(s.num) + "</td><td>" + html(s.id) + "</td><td>";
    for (std::size_t i = 0; i < s.players.size(); ++i) {
      if (i) p += ", ";
      p += "<span class=\"player\">" + html(s.players[i]) + "</span>";
    }
    p += "</td><td>" + (s.gameid.empty() ? std::string("waiting") : html(s.gameid)) + "</td></tr>\n";
  }
  if (sessions.empty()) p += "<tr><td colspan=\"4\">No sessions.</td></tr>\n";
  p += "</table>\n<p><a href=\"/metrics\">Metrics</a></p>\n</body></html>\n";
  return p;
}

}  // namespace server
