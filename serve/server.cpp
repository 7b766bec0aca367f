// `kro serve` (serve.h): libmicrohttpd in front of the IIIF planner and
// renderer. libmicrohttpd bounds what a client can hold: a fixed pool of
// threads, a connection limit, a per-connection memory cap and an idle
// timeout, so stalled or vanished clients cost a slot for a while at most.
#include "serve.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "iiif.h"
#include "kro.h"
#include "render.h"

// Each pair marks the first byte of an embedded text and the byte just past its end, so the length
// is the difference of the two addresses and no terminating zero is needed. Declaring them as
// arrays makes the names stand for those addresses.
extern "C" const char kroViewerScript[], kroViewerScriptEnd[];
extern "C" const char kroViewerLicence[], kroViewerLicenceEnd[];

namespace kro::serve {

namespace {

// Requests in flight are bounded by the threads; connections beyond this
// wait in the kernel's backlog, and an idle one is dropped after the timeout.
constexpr unsigned kMaxConnections = 1024;
constexpr unsigned kIdleSeconds = 15;
constexpr size_t kConnectionMemory = 64 << 10;  // a request's headers must fit
// Upper bound for both --threads and the default count. The error text for --threads in
// serveCommand spells the number out, so change the two together.
constexpr int kMaxThreads = 64;
// Advertised in info.json as the tile size, and used by scaleFactors to work out the cost of a
// tile and where the list of factors ends.
constexpr int kTileSide = 512;

// One served file. It has no destructor that closes the handle: copies share the pointer, and
// closeAll closes it once, after the last request.
struct Picture {
  std::string name, path;
  kroKro2Ptr file = nullptr;
  int width = 0, height = 0, levels = 1, chunk = 0;
  std::string etag;  // of the file as opened: tiles never change while it does not
};

// Encoded tiles, most recently used kept, within a byte budget: a viewer
// asks for the same tiles again as it pans back, and other viewers of the
// same picture ask for the same ones.
class TileCache {
 public:
  // Takes no lock, since serveCommand calls it before the daemon's threads exist. A limit of 0
  // turns the cache off, because put then refuses every entry.
  void setLimit(size_t bytes) { limit_ = bytes; }
  // Copies the body out while the lock is held, since another thread may evict the entry as soon
  // as it is released. A miss leaves both outputs untouched.
  bool get(const std::string &key, std::string *body, const char **type) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = index_.find(key);
    if (it == index_.end()) return false;
    // Moves the node to the front without reallocating it, so the iterator stored in index_ stays
    // valid.
    order_.splice(order_.begin(), order_, it->second);
    *body = it->second->body;
    *type = it->second->type;
    return true;
  }
  void put(const std::string &key, const std::string &body, const char *type) {
    const size_t cost = key.size() + body.size();
    // With the default 64 MiB, an entry above 8 MiB is not kept. The test also guarantees that a
    // new entry fits the budget by itself, so the eviction loop below stops before it reaches the
    // entry just added.
    if (cost > limit_ / 8) return;  // a few large pictures must not flush every tile
    std::lock_guard<std::mutex> hold(lock_);
    // Two threads can miss on the same key and both render it. The second one to arrive is dropped
    // here, otherwise the list would hold a duplicate that the index no longer points to.
    if (index_.count(key)) return;
    order_.push_front({key, body, type});
    index_[key] = order_.begin();
    used_ += cost;
    while (used_ > limit_) {
      const Entry &last = order_.back();
      used_ -= last.key.size() + last.body.size();
      // The index entry has to go first: last refers into the list node, and pop_back destroys the
      // key it is looked up by.
      index_.erase(last.key);
      order_.pop_back();
    }
  }

 private:
  struct Entry {
    std::string key, body;
    // Not owned. The callers pass string literals, which outlive any entry.
    const char *type;
  };
  // Guards used_, order_ and index_, which change together. Even a lookup needs it, because a hit
  // reorders the list.
  std::mutex lock_;
  size_t limit_ = 0, used_ = 0;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Shared by all pool threads as const and filled in completely before the daemon starts, so
// everything but the cache is read without a lock. The cache is mutable because it changes under a
// const Server and does its own locking.
struct Server {
  std::vector<Picture> pictures;
  mutable TileCache cache;
  Limits limits;
  std::string host;  // for a request without a usable Host header
};

// The pointer goes into the vector, which stays valid because pictures is not modified once
// requests are served. The match is exact and case-sensitive; null means no such name.
const Picture *find(const Server &s, const std::string &name) {
  for (const Picture &p : s.pictures)
    if (p.name == name) return &p;
  return nullptr;
}

std::string urlEncode(const std::string &s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters here: a negative char would be undefined for isalnum and would index hex out
  // of range. Works byte by byte, so a space becomes %20 and a UTF-8 é becomes %C3%A9.
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Escapes both kinds of quote as well, so the result fits inside an attribute value as well as in
// text.
std::string htmlEscape(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string jsonEscape(const std::string &s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>') {  // <, > too: the string also lands in a page's script
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

MHD_Result reply(MHD_Connection *c, unsigned status, const char *type, const std::string &body,
                 const std::string &etag = {}) {
  // The library copies the body, so callers may pass a temporary string that is gone before the
  // response is sent.
  MHD_Response *r =
      MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", type);
  MHD_add_response_header(r, "Access-Control-Allow-Origin", "*");
  // A tag marks content that stays the same while the file does, which clients may keep for a day
  // (86400 s). Replies without one, such as errors, pages and info.json, have to be revalidated.
  if (!etag.empty()) {
    MHD_add_response_header(r, "ETag", etag.c_str());
    MHD_add_response_header(r, "Cache-Control", "public, max-age=86400");
  } else {
    MHD_add_response_header(r, "Cache-Control", "no-cache");
  }
  const MHD_Result ret = MHD_queue_response(c, status, r);
  // Drops only this function's reference; the queued response keeps its own until it has been
  // sent.
  MHD_destroy_response(r);
  return ret;
}

MHD_Result replyText(MHD_Connection *c, unsigned status, const std::string &reason) {
  return reply(c, status, "text/plain; charset=utf-8", reason + "\n");
}

// The Host a client used, when it is a plain host[:port]; else ours.
std::string baseUrl(const Server &s, MHD_Connection *c) {
  const char *h = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host");
  std::string host = h ? h : "";
  // Slashes, quotes, spaces and control characters are outside the set, as the value goes into a
  // JSON string and a Location header. Brackets and colons are in it for forms such as [::1]:8080.
  const bool plain = !host.empty() && host.size() < 256 &&
                     host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") ==
                         std::string::npos;
  return "http://" + (plain ? host : s.host);
}

// Scale factors a tile may be asked at: powers of two until one tile
// holds the whole picture, each cheap to serve (from a level, or from a
// nearby one within the renderer's source bound).
std::vector<long long> scaleFactors(const Picture &p) {
  std::vector<long long> out;
  for (int k = 0; k < 31; ++k) {
    const long long s = 1LL << k;
    // The deepest level that is not coarser than the factor. Beyond the last level, each further
    // factor doubles the side of the area a tile must read.
    const int level = std::min(k, p.levels - 1);
    const long long read = static_cast<long long>(kTileSide) << (k - level);
    // 512 << 5 is 16384, whose square is 2^28 and over the 2^27 bound, so factors stop at 16 times
    // the last level's scale. A 10000 x 6000 picture with one level gets 1 to 16; with three
    // levels it gets 1 to 32, where 313 x 188 fits one tile. The break also comes long before the
    // square could overflow.
    if (read * read > kMaxSourcePixels) break;
    out.push_back(s);
    if ((p.width + s - 1) / s <= kTileSide && (p.height + s - 1) / s <= kTileSide) break;
  }
  return out;
}

std::string infoJson(const Server &s, const Picture &p, const std::string &base) {
  std::string j = "{\n  \"@context\": \"http://iiif.io/api/image/3/context.json\",\n";
  j += "  \"id\": \"" + jsonEscape(base + "/iiif/" + urlEncode(p.name)) + "\",\n";
  j += "  \"type\": \"ImageService3\",\n  \"protocol\": \"http://iiif.io/api/image\",\n";
  j += "  \"profile\": \"level2\",\n";
  j += "  \"width\": " + std::to_string(p.width) + ",\n  \"height\": " + std::to_string(p.height) + ",\n";
  j += "  \"maxWidth\": " + std::to_string(s.limits.maxWidth) + ",\n";
  j += "  \"maxHeight\": " + std::to_string(s.limits.maxHeight) + ",\n";
  j += "  \"maxArea\": " + std::to_string(s.limits.maxArea) + ",\n";
  const std::vector<long long> factors = scaleFactors(p);
  std::string sizes;
  // Runs from the largest factor down, so sizes come out smallest first. Rounding up matches
  // scaleFactors: 10000 at factor 32 is 313.
  for (auto it = factors.rbegin(); it != factors.rend(); ++it) {
    const long long w = (p.width + *it - 1) / *it, h = (p.height + *it - 1) / *it;
    // The factors are powers of two, so counting trailing zeros recovers the exponent: 8 gives 3.
    const int level = std::min<int>(__builtin_ctzll(*it), p.levels - 1);
    const long long read = (static_cast<long long>(p.width) >> level) * (p.height >> level);
    // Lists only whole-picture sizes within the stated limits and the renderer's source bound. For
    // 10000 x 6000, factors 1 and 2 drop out because 10000 and 5000 exceed the maxWidth of 4096,
    // and 2500 x 1500 is the largest left.
    if (w > s.limits.maxWidth || h > s.limits.maxHeight || w * h > s.limits.maxArea || read > kMaxSourcePixels)
      continue;
    if (!sizes.empty()) sizes += ", ";
    sizes += "{\"width\": " + std::to_string(w) + ", \"height\": " + std::to_string(h) + "}";
  }
  j += "  \"sizes\": [" + sizes + "],\n";
  std::string list;
  for (long long f : factors) list += (list.empty() ? "" : ", ") + std::to_string(f);
  j += "  \"tiles\": [{\"width\": " + std::to_string(kTileSide) + ", \"height\": " + std::to_string(kTileSide) +
       ", \"scaleFactors\": [" + list + "]}],\n";
  j += "  \"extraQualities\": [\"bitonal\"],\n";
  j += "  \"extraFeatures\": [\"baseUriRedirect\", \"cors\", \"jsonldMediaType\", \"mirroring\", "
       "\"regionSquare\", \"sizeUpscaling\"]\n}\n";
  return j;
}

std::string indexPage(const Server &s) {
  std::string list;
  for (const Picture &p : s.pictures)
    list += "<li><a href=\"/view/" + htmlEscape(urlEncode(p.name)) + "\">" + htmlEscape(p.name) + "</a> (" +
            std::to_string(p.width) + " &times; " + std::to_string(p.height) + ")</li>\n";
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>kro serve</title></head>\n"
         "<body><h1>Pictures</h1>\n<ul>\n" +
         list + "</ul>\n</body></html>\n";
}

// The viewer loads info.json from a path relative to the host, then builds its tile requests from
// the id given there, which is why infoJson needs a base URL the client can reach. The name is
// encoded for the URL first and then for the script string that holds it.
std::string viewerPage(const Picture &p) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(p.name) +
         "</title>\n<style>html,body{margin:0;height:100%;background:#333}#view{width:100%;height:100%}</style>\n"
         "<script src=\"/openseadragon.min.js\"></script></head>\n<body><div id=\"view\"></div>\n<script>\n"
         "window.viewer = OpenSeadragon({id: \"view\", tileSources: \"/iiif/" +
         jsonEscape(urlEncode(p.name)) +
         "/info.json\", showNavigationControl: false, crossOriginPolicy: \"Anonymous\"});\n"
         "</script></body></html>\n";
}

// Takes the path below /iiif/. Checks run from cheap to dear: syntax, picture name, redirect or
// info.json, the client's own copy, the cache, and only then planning and rendering.
MHD_Result serveIiif(const Server &s, MHD_Connection *c, const std::string &path) {
  Request req;
  Verdict v = parseRequest(path, &req);
  if (!v.ok()) return replyText(c, v.status, v.reason);
  const Picture *p = find(s, req.identifier);
  if (!p) return replyText(c, MHD_HTTP_NOT_FOUND, "no picture of that name");
  const std::string base = baseUrl(s, c);
  if (req.kind == Request::kBase) {
    // An empty body needs no copy, hence the persistent mode with a null buffer.
    MHD_Response *r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!r) return MHD_NO;
    const std::string to = base + "/iiif/" + urlEncode(p->name) + "/info.json";
    MHD_add_response_header(r, "Location", to.c_str());
    MHD_add_response_header(r, "Access-Control-Allow-Origin", "*");
    const MHD_Result ret = MHD_queue_response(c, MHD_HTTP_SEE_OTHER, r);
    MHD_destroy_response(r);
    return ret;
  }
  if (req.kind == Request::kInfo) {
    const char *accept = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Accept");
    const bool ld = accept && strstr(accept, "application/ld+json");
    return reply(c, MHD_HTTP_OK,
                 ld ? "application/ld+json;profile=\"http://iiif.io/api/image/3/context.json\""
                    : "application/json",
                 infoJson(s, *p, base));
  }
  // Joins the file's tag with a hash of the request path, so two tiles of one picture get
  // different tags and a changed file gets new ones after a restart.
  const std::string etag = "\"" + p->etag + "-" + std::to_string(std::hash<std::string>{}(path)) + "\"";
  const char *match = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "If-None-Match");
  // Only one identical tag counts as a match; any other header value simply gets the full picture.
  // A match costs neither a cache lookup nor a render.
  if (match && etag == match) return reply(c, MHD_HTTP_NOT_MODIFIED, "text/plain", "", etag);
  std::string body;
  const char *type = nullptr;
  if (!s.cache.get(path, &body, &type)) {
    Plan plan;
    v = planRequest(req, p->width, p->height, s.limits, &plan);
    if (v.ok()) v = render(p->file, plan, &body);
    // Returns before the put, so a failure is never cached and the next request tries again.
    if (!v.ok()) return replyText(c, v.status, v.reason);
    type = plan.format == Request::kPng ? "image/png" : "image/jpeg";
    // The key is the path as received, picture name included, so two spellings of the same image
    // take two entries.
    s.cache.put(path, body, type);
  }
  return reply(c, MHD_HTTP_OK, type, body, etag);
}

// Called by libmicrohttpd on a pool thread, several at a time. cls is the Server on serveCommand's
// stack, which outlives the daemon. It replies at once and keeps nothing between calls.
MHD_Result handle(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                  const char *, size_t *uploadSize, void **) {
  const Server &s = *static_cast<const Server *>(cls);
  // HEAD takes the same route as GET; the library sends the headers and leaves out the body.
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) {
    *uploadSize = 0;
    return replyText(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD are served");
  }
  const std::string path = url ? url : "";
  if (path == "/") return reply(c, MHD_HTTP_OK, "text/html; charset=utf-8", indexPage(s));
  if (path == "/openseadragon.min.js")
    return reply(c, MHD_HTTP_OK, "application/javascript",
                 std::string(kroViewerScript, kroViewerScriptEnd), "\"osd\"");
  if (path == "/openseadragon-LICENSE.txt")
    return reply(c, MHD_HTTP_OK, "text/plain; charset=utf-8", std::string(kroViewerLicence, kroViewerLicenceEnd));
  // rfind with position 0 tests for a prefix only. Both "/view/" and "/iiif/" are 6 characters
  // long, which is what substr(6) removes.
  if (path.rfind("/view/", 0) == 0) {
    const Picture *p = find(s, path.substr(6));
    if (!p) return replyText(c, MHD_HTTP_NOT_FOUND, "no picture of that name");
    return reply(c, MHD_HTTP_OK, "text/html; charset=utf-8", viewerPage(*p));
  }
  if (path.rfind("/iiif/", 0) == 0) return serveIiif(s, c, path.substr(6));
  return replyText(c, MHD_HTTP_NOT_FOUND, "not found");
}

// Returns 2 for a wrong command line, while serveCommand returns 1 when a file, the socket or the
// daemon fails.
int usage(const char *reason) {
  fprintf(stderr, "kro serve: %s ('kro serve --help' gives the usage)\n", reason);
  return 2;
}

bool number(const char *s, long lo, long hi, long *out) {
  char *end = nullptr;
  // strtol reports overflow through errno and does not clear it, so an older error would otherwise
  // reject a good number.
  errno = 0;
  const long v = strtol(s, &end, 10);
  // end == s catches text without digits and *end catches a tail, as in "80x". On failure *out
  // keeps its value.
  if (errno || end == s || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string baseName(const std::string &path) {
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name. "/data/map.v2.kro2" gives
  // "map.v2", while a leading dot is kept, so ".kro2" stays as it is.
  std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// On an error during startup this covers the pictures already added; the one being opened has no
// handle at that point. After serving, call it only once the daemon has stopped.
void closeAll(Server &s) {
  for (Picture &p : s.pictures) kroKro2Close(p.file);
}

}  // namespace

int serveCommand(int argc, char **argv) {
  Server s;
  // 0 threads means not given, which --threads itself cannot ask for; the count is then taken from
  // the CPUs.
  long port = 8080, threads = 0, cacheMiB = 64;
  std::string address = "127.0.0.1";
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      printf("Usage: kro serve FILE.kro2... [--port N] [--bind ADDR] [--threads N] [--cache MiB]\n"
             "Serves each file over the IIIF Image API 3.0 at /iiif/NAME/ (NAME: its base name\n"
             "without extension) and a viewer page at /view/NAME; / lists them.\n"
             "Binds 127.0.0.1:8080 unless told otherwise; port 0 takes a free one.\n"
             "--threads: requests served at once (default: the CPUs); --cache: MiB of\n"
             "encoded tiles kept for the next client (default 64, 0: none).\n");
      return 0;
    }
    if (a == "--port" || a == "--bind" || a == "--threads" || a == "--cache") {
      if (i + 1 >= argc) return usage((a + " needs a value").c_str());
      const char *v = argv[++i];
      if (a == "--port" && !number(v, 0, 65535, &port)) return usage("--port takes a number from 0 to 65535");
      if (a == "--threads" && !number(v, 1, kMaxThreads, &threads))
        return usage("--threads takes a number from 1 to 64");
      if (a == "--cache" && !number(v, 0, 1 << 20, &cacheMiB))
        return usage("--cache takes a number of MiB from 0 to 1048576");
      if (a == "--bind") address = v;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage(("unknown option " + a).c_str());
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) return usage("no file to serve");
  // MiB to bytes: the default 64 gives 67108864.
  s.cache.setLimit(static_cast<size_t>(cacheMiB) << 20);

  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  bool v6 = false;
  // The storage is large enough for either family and starts zeroed. IPv4 is tried first, then
  // IPv6; host names are not resolved.
  if (auto *a4 = reinterpret_cast<sockaddr_in *>(&addr); inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    addrLen = sizeof *a4;
  } else if (auto *a6 = reinterpret_cast<sockaddr_in6 *>(&addr);
             inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    addrLen = sizeof *a6;
    v6 = true;
  } else {
    return usage("--bind takes an IPv4 or IPv6 address");
  }

  for (const std::string &path : files) {
    Picture p;
    p.path = path;
    p.name = baseName(path);
    // The name is the key in every URL and find returns the first match, so a second file would be
    // unreachable. a/map.kro2 and b/map.kro2 both give "map".
    if (find(s, p.name)) {
      closeAll(s);
      fprintf(stderr, "kro serve: %s: another file is served under that name\n", path.c_str());
      return 1;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      // Saved first, since closing the other files may change errno.
      const int e = errno;
      closeAll(s);
      fprintf(stderr, "kro serve: %s: %s\n", path.c_str(), e == ENOENT ? "no such file" : strerror(e));
      return 1;
    }
    p.file = kroKro2Open(path.c_str());
    if (!p.file) {
      const int code = kroLastError();
      closeAll(s);
      fprintf(stderr, "kro serve: %s: %s\n", path.c_str(), kroErrorText(code == KRO_OK ? KRO_E_CORRUPT : code));
      return 1;
    }
    kroKro2LevelInfo(p.file, 0, &p.width, &p.height, nullptr, &p.chunk);
    p.levels = kroKro2Levels(p.file);
    // Inode, size and modification time to the nanosecond, so a file that was replaced or
    // rewritten gets another tag when the server next starts.
    p.etag = std::to_string(st.st_ino) + "-" + std::to_string(st.st_size) + "-" +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    s.pictures.push_back(std::move(p));
  }

  if (threads == 0) {
    cpu_set_t cpus;
    // Counts the CPUs this process may run on, not those of the machine, so a restricted process
    // gets fewer threads. If the call fails, 4 is used.
    threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 4;
    threads = std::min<long>(std::max<long>(threads, 1), kMaxThreads);
  }
  // Each request renders on its own pool thread; the library's workers
  // would only multiply the threads.
  kroSetThreads(1);

  // The pool threads inherit this mask; the main thread waits for these.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  // Must come before the daemon starts: in a thread that did not block them, one of these signals
  // would end the process without the shutdown below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a connection the client has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // Our own socket, so that the address clients are told is known before
  // the first request (port 0 takes a free port).
  const int sock = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  if (sock >= 0) setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The calls run in this order and stop at the first failure, whose errno is reported.
  // getsockname overwrites addr with the address actually bound, from which the port is read
  // below.
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), addrLen) != 0 || listen(sock, 256) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &addrLen) != 0) {
    const int e = errno;
    if (sock >= 0) close(sock);
    closeAll(s);
    fprintf(stderr, "kro serve: cannot listen on %s port %ld: %s\n", address.c_str(), port, strerror(e));
    return 1;
  }
  const unsigned bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port
                                  : reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
  // An IPv6 address needs brackets in a URL, as in [::1]:8080. This is set before the daemon
  // starts, because its threads read it.
  s.host = (v6 ? "[" + address + "]" : address) + ":" + std::to_string(bound);

  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD;
  if (v6) flags |= MHD_USE_IPv6;
  // The options are variadic, so each value must have exactly the type the library reads: unsigned
  // for the counts and the timeout, size_t for the memory limit. Hence the cast and the types of
  // the constants. The port argument is 0 because the socket is already listening.
  MHD_Daemon *d = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &handle, &s, MHD_OPTION_LISTEN_SOCKET, sock, MHD_OPTION_THREAD_POOL_SIZE,
      static_cast<unsigned>(threads), MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_END);
  // The daemon takes over the socket only when it starts, so here it still has to be closed.
  if (!d) {
    close(sock);
    closeAll(s);
    fprintf(stderr, "kro serve: cannot start the server: %s\n", strerror(errno));
    return 1;
  }
  printf("Serving %zu picture%s at http://%s/\n", s.pictures.size(), s.pictures.size() == 1 ? "" : "s",
         s.host.c_str());
  // Into a pipe or file stdout is fully buffered, and a program waiting for the address would
  // otherwise see nothing until exit.
  fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  // Waits for the pool threads to finish, and so must come before closeAll: a running request
  // still reads from its picture's file.
  MHD_stop_daemon(d);
  closeAll(s);
  return 0;
}

}  // namespace kro::serve
