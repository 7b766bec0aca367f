// `kro serve` over loopback: what it serves, what it refuses and with
// which status, and that stalled, vanished and hostile clients leave it
// serving. Every request has a time bound; the server is stopped with
// SIGTERM at the end of each test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "run_tool.h"
#include "test_util.h"

namespace {

// Filled in by talk(). A status of 0 means that no complete HTTP/1.1 head came back, whether the
// connection failed, the send fell short or the server closed without a word, so it never stands
// for something the server said.
struct Response {
  int status = 0;
  std::string headers, body;
  std::string header(const std::string &name) const {
    // The leading line break anchors the name to the start of a line, so it cannot match inside
    // another header's name or value. The match is case-sensitive and wants exactly one space
    // after the colon. An absent header and an empty one both give "".
    const std::string key = "\r\n" + name + ": ";
    const size_t at = headers.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return headers.substr(from, headers.find("\r\n", from) - from);
  }
};

// The caller owns the returned descriptor and must close it; -1 means no connection. The limits
// hold for each blocking call separately, not for a whole exchange. They are set before connect()
// because on Linux the send limit bounds connecting as well.
int connectTo(int port, int seconds = 10) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{seconds, 0};  // no request in these tests may take longer
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Sends `raw` as it is and reads the answer until the server closes.
Response talk(int port, const std::string &raw, int seconds = 10) {
  Response r;
  const int s = connectTo(port, seconds);
  if (s < 0) return r;
  // MSG_NOSIGNAL turns a server that has already hung up into a failed send; without it SIGPIPE
  // would end the whole test program.
  if (send(s, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size())) {
    close(s);
    return r;
  }
  std::string all;
  char buf[65536];
  // Ends on the server's close, but also on a timeout or reset, and what arrived until then is
  // still parsed. Requests that leave out "Connection: close" may therefore wait out the full
  // limit before their answer is looked at.
  for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;) all.append(buf, size_t(n));
  close(s);
  const size_t end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  // "HTTP/1.1 " is nine characters, so in "HTTP/1.1 404 Not Found" the three from offset 9 are
  // "404".
  r.status = std::stoi(all.substr(9, 3));
  // Keeps the line break that ends the last header, which header() needs to find the end of its
  // value. The body starts after all four bytes of the blank line.
  r.headers = all.substr(0, end + 2);
  r.body = all.substr(end + 4);
  return r;
}

Response get(int port, const std::string &path) {
  return talk(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n");
}

// A running `kro serve`, stopped (and its status checked) at the end.
class Server {
 public:
  // Port 0 lets the system pick a free port, so the real one is known only from the line the
  // server prints. If the pipe, the fork, the exec or that line fails, port_ stays 0, which is why
  // the tests assert port() > 0 before anything else.
  explicit Server(std::vector<std::string> args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The copy on descriptor 1 does not inherit close-on-exec, so it survives execv() while both
      // original pipe ends close there.
      dup2(out[1], 1);
      std::vector<char *> argv{const_cast<char *>(KRO_FRONT), const_cast<char *>("serve")};
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(const_cast<char *>("--port"));
      argv.push_back(const_cast<char *>("0"));
      argv.push_back(nullptr);
      execv(KRO_FRONT, argv.data());
      // Reached only when execv() fails. _exit() skips the exit handlers and buffered output the
      // child copied from the test program.
      _exit(127);
    }
    // While the parent held its own write end, a child that died early would not show up as end of
    // file, and the loop below would sit until its poll() timed out.
    close(out[1]);
    // "Serving N pictures at http://127.0.0.1:PORT/", within 10 s.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1) line += c;
    // From here nobody reads the child's standard output: anything it wrote there later would fail
    // with EPIPE or raise SIGPIPE.
    close(out[0]);
    const size_t colon = line.rfind(':');
    if (line.rfind("Serving ", 0) == 0 && colon != std::string::npos) port_ = std::atoi(line.c_str() + colon + 1);
    line_ = line;
  }
  ~Server() { stop(); }
  int port() const { return port_; }
  const std::string &line() const { return line_; }
  // SIGTERM, then the exit status (-1 when it had to be killed after 30 s).
  int stop() {
    // Makes a second call harmless: after an explicit stop() the destructor gets the stored
    // status. It also keeps kill() away from 0 and -1, which would signal the whole process group
    // or every process it may reach.
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int st = 0;
    // Requests in flight finish first: under a sanitizer a large one takes seconds.
    for (int i = 0; i < 600; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        // Only a normal exit yields a status. A server that simply died of the SIGTERM gives -1,
        // so expecting 0 requires it to handle the signal and return.
        return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      // 600 rounds of 50 ms make up the 30 s.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = 0;
    return status_ = -1;
  }

 private:
  // Above 0 while the child runs, -1 if none was started, 0 once it has been reaped and its number
  // may belong to another process.
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
  std::string line_;
};

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = kt::makeTrueColor(700, 500, true, 5);
    // The name without its extension is the identifier in the request paths, "/iiif/pic/...", so
    // renaming the file breaks the requests below.
    path_ = dir_ / "pic.kro2";
    FILE *f = fopen(path_.c_str(), "wb");
    ASSERT_TRUE(f);
    kroImageKro2(image_.get(), f, 64, KRO2_FMT_COMPRESSED);
    ASSERT_EQ(fclose(f), 0);
    // Beside it, a file the server was not given.
    kt::writeFile(dir_ / "other.kro2", kt::readFile(path_));
  }
  kt::TempDir dir_;
  kt::Image image_;
  std::string path_;
};

TEST_F(Serve, InfoJsonDescribesThePicture) {
  Server s({path_});
  ASSERT_GT(s.port(), 0) << s.line();
  EXPECT_EQ(s.line(), "Serving 1 picture at http://127.0.0.1:" + std::to_string(s.port()) + "/\n");
  const Response r = get(s.port(), "/iiif/pic/info.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  for (const char *field :
       {"\"@context\": \"http://iiif.io/api/image/3/context.json\"", "\"type\": \"ImageService3\"",
        "\"protocol\": \"http://iiif.io/api/image\"", "\"profile\": \"level2\"", "\"width\": 700",
        "\"height\": 500", "\"maxArea\": 16777216", "\"scaleFactors\": [1, 2]"})
    EXPECT_NE(r.body.find(field), std::string::npos) << field << "\n" << r.body;
  EXPECT_NE(r.body.find("\"id\": \"http://127.0.0.1:" + std::to_string(s.port()) + "/iiif/pic\""),
            std::string::npos);
  const Response ld = talk(s.port(), "GET /iiif/pic/info.json HTTP/1.1\r\nHost: x\r\nAccept: "
                                         "application/ld+json\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ld.header("Content-Type"),
            "application/ld+json;profile=\"http://iiif.io/api/image/3/context.json\"");
  const Response base = get(s.port(), "/iiif/pic");
  EXPECT_EQ(base.status, 303);
  EXPECT_EQ(base.header("Location"), "http://127.0.0.1:" + std::to_string(s.port()) + "/iiif/pic/info.json");
  // The destructor drops the status, so a clean exit is checked only where a test calls stop()
  // itself.
  EXPECT_EQ(s.stop(), 0);
}

TEST_F(Serve, TilesCarryTheFilesPixels) {
  Server s({path_});
  ASSERT_GT(s.port(), 0) << s.line();
  const Response r = get(s.port(), "/iiif/pic/512,256,512,512/max/0/default.png");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  EXPECT_FALSE(r.header("ETag").empty());
  // The stream reads straight from r.body, which must stay unchanged until fclose(). The
  // const_cast only satisfies the signature, as the mode is read-only.
  FILE *mem = fmemopen(const_cast<char *>(r.body.data()), r.body.size(), "rb");
  kt::Image tile(kroImageCreateFromPng(mem));
  fclose(mem);
  ASSERT_TRUE(tile);
  // The region asks for 512x512 from (512, 256), but the picture is 700x500: 700 - 512 = 188
  // columns and 500 - 256 = 244 rows remain.
  ASSERT_EQ(tile->sx, 188);  // the edge tile, cut to the picture
  ASSERT_EQ(tile->sy, 244);
  for (int y = 0; y < tile->sy; ++y)
    for (int x = 0; x < tile->sx; ++x)
      ASSERT_EQ(kroImageGetPixel(tile.get(), x, y), kroImageGetPixel(image_.get(), 512 + x, 256 + y));
  // A width of 350 halves 700x500 to 350x250, and the quarter turn swaps the sides to 250x350.
  // JPEG is lossy, so only the size is compared, not the pixels.
  const Response jpg = get(s.port(), "/iiif/pic/full/350,/90/default.jpg");
  ASSERT_EQ(jpg.status, 200);
  EXPECT_EQ(jpg.header("Content-Type"), "image/jpeg");
  mem = fmemopen(const_cast<char *>(jpg.body.data()), jpg.body.size(), "rb");
  kt::Image turned(kroImageCreateFromJpeg(mem));
  fclose(mem);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->sx, 250);
  EXPECT_EQ(turned->sy, 350);
  // The same tile again, from the tile cache: the same bytes.
  const Response cached = get(s.port(), "/iiif/pic/512,256,512,512/max/0/default.png");
  EXPECT_EQ(cached.status, 200);
  EXPECT_EQ(cached.header("Content-Type"), "image/png");
  EXPECT_TRUE(cached.body == r.body);
  // And a client that still has it: not modified.
  const Response again = talk(s.port(), "GET /iiif/pic/512,256,512,512/max/0/default.png HTTP/1.1\r\nHost: "
                                            "x\r\nIf-None-Match: " + r.header("ETag") + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(again.status, 304);
}

TEST_F(Serve, RefusalsHaveTheApisStatuses) {
  Server s({path_});
  ASSERT_GT(s.port(), 0) << s.line();
  // Several refusals depend on the 700x500 size: x = 800 lies beyond the right edge, a width of
  // 800 enlarges without the "^" that permits it, and "^5000," would make about 5000x3571, or 17.9
  // million pixels, over the advertised maxArea of 16777216.
  const struct {
    const char *path;
    int status;
  } cases[] = {
      {"/iiif/pic/full/max/45/default.jpg", 501},
      {"/iiif/pic/full/max/0/default.webp", 501},
      {"/iiif/pic/800,0,10,10/max/0/default.jpg", 400},
      {"/iiif/pic/full/800,/0/default.jpg", 400},
      {"/iiif/pic/full/^5000,/0/default.jpg", 400},
      {"/iiif/pic/full/max/0/default", 400},
      {"/iiif/pic/nonsense", 400},
      {"/iiif/pic/full/max/0/sepia.jpg", 400},
      {"/iiif/other/info.json", 404},
      {"/iiif/other/full/max/0/default.jpg", 404},
      {"/iiif/../other.kro2", 400},
      {"/iiif/%2E%2E%2Fother/info.json", 400},
      {"/view/other", 404},
      {"/other.kro2", 404},
      {"/etc/passwd", 404},
      {"/view/pic", 200},
      {"/", 200},
      {"/openseadragon.min.js", 200},
      {"/openseadragon-LICENSE.txt", 200},
  };
  for (const auto &c : cases) {
    const Response r = get(s.port(), c.path);
    EXPECT_EQ(r.status, c.status) << c.path << "\n" << r.body;
    if (c.status >= 400) {
      EXPECT_FALSE(r.body.empty()) << c.path;
    }
  }
  EXPECT_EQ(talk(s.port(), "POST /iiif/pic/info.json HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: "
                               "close\r\n\r\nabc")
                .status,
            405);
  EXPECT_EQ(s.stop(), 0);
}

// Clients that stall, vanish or send rubbish: the server answers the next
// one as if nothing happened.
TEST_F(Serve, SurvivesStalledVanishedAndHostileClients) {
  Server s({path_});
  ASSERT_GT(s.port(), 0) << s.line();
  std::vector<int> stalled;
  for (int i = 0; i < 32; ++i) {  // half a request each, then nothing
    const int c = connectTo(s.port());
    ASSERT_GE(c, 0);
    // 36 is the exact length of the literal, which breaks off inside the header name; change the
    // two together.
    send(c, "GET /iiif/pic/info.json HTTP/1.1\r\nHo", 36, MSG_NOSIGNAL);
    stalled.push_back(c);
  }
  for (int i = 0; i < 8; ++i) {  // ask for a large picture, leave at once
    const int c = connectTo(s.port());
    // "^1400," doubles the picture to 1400x1000, and the client closes without reading any of it.
    const std::string req = "GET /iiif/pic/full/^1400,/0/default.png HTTP/1.1\r\nHost: x\r\n\r\n";
    send(c, req.data(), req.size(), MSG_NOSIGNAL);
    close(c);
  }
  // The first entry needs its explicit length of 15 (4 control bytes, 7 letters, 4 for the line
  // ends), because its leading zero byte would otherwise make it an empty string.
  const std::string rubbish[] = {
      std::string("\0\1\2\3garbage\r\n\r\n", 15),
      "GET / HTTP/9.9\r\n\r\n",
      "GET " + std::string(100000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(200000, 'b') + "\r\n\r\n",
      "GET /iiif/pic/" + std::string(5000, '/') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /iiif/pic/info.json HTTP/1.1\r\nHost: \"><script>\r\nConnection: close\r\n\r\n",
  };
  for (const std::string &raw : rubbish) {
    // Rubbish may get no answer at all until the idle timeout: wait 2 s.
    const Response r = talk(s.port(), raw, 2);
    EXPECT_TRUE(r.status == 0 || (r.status >= 400 && r.status < 500) || r.status == 505 || r.status == 200)
        << r.status;
    if (r.status == 200) {
      // One request carries markup in its Host header; if it is answered with 200, the body must
      // not repeat it.
      EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    }
  }
  // The 32 half-sent requests are still open here and are closed only afterwards, so these tiles
  // must be served alongside them.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get(s.port(), "/iiif/pic/0,0,64,64/max/0/default.jpg").status, 200);
  for (int c : stalled) close(c);
  EXPECT_EQ(get(s.port(), "/iiif/pic/info.json").status, 200);
  EXPECT_EQ(s.stop(), 0);
}

TEST_F(Serve, ConcurrentTilesAllArrive) {
  Server s({path_});
  ASSERT_GT(s.port(), 0) << s.line();
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // With t up to 7 and i up to 9 the corners reach (448, 288), so all 80 regions are
        // different and lie wholly inside the picture.
        const std::string path = "/iiif/pic/" + std::to_string((t * 64) % 640) + "," + std::to_string(i * 32) +
                                 ",64,64/max/0/default.jpg";
        if (get(s.port(), path).status == 200) ++good;
      }
    });
  // Joining comes before the count is read, and before the server and counter the threads refer to
  // are destroyed.
  for (auto &c : clients) c.join();
  EXPECT_EQ(good.load(), 80);
}

TEST(ServeUse, BadUseGetsOneLineAndAStatus) {
  kt::TempDir dir;
  kt::writeFile(dir / "not.kro2", {'n', 'o', 't'});
  {
    kt::Image im = kt::makeTrueColor(8, 8);
    std::filesystem::create_directory(dir / "sub.dir");
    for (const std::string &path : {dir / "a.kro2", dir / "sub.dir/a.kro2"}) {
      FILE *f = fopen(path.c_str(), "wb");
      kroImageKro2(im.get(), f, 8, KRO2_FMT_RAW);
      fclose(f);
    }
  }
  // Mistakes in the arguments exit with 2, files that cannot be served with 1. The last case gives
  // two files called a.kro2 from different directories, which would share one identifier, and the
  // message names the second.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"serve"}, 2, "kro serve: no file to serve ('kro serve --help' gives the usage)\n"},
      {{"serve", "x.kro2", "--port"}, 2, "kro serve: --port needs a value ('kro serve --help' gives the usage)\n"},
      {{"serve", "x.kro2", "--port", "http"}, 2, "kro serve: --port takes a number from 0 to 65535 ('kro serve --help' gives the usage)\n"},
      {{"serve", "x.kro2", "--bind", "localhost"}, 2, "kro serve: --bind takes an IPv4 or IPv6 address ('kro serve --help' gives the usage)\n"},
      {{"serve", "x.kro2", "--fast"}, 2, "kro serve: unknown option --fast ('kro serve --help' gives the usage)\n"},
      {{"serve", "x.kro2", "--threads", "0"}, 2, "kro serve: --threads takes a number from 1 to 64 ('kro serve --help' gives the usage)\n"},
      {{"serve", "x.kro2", "--cache", "-1"}, 2, "kro serve: --cache takes a number of MiB from 0 to 1048576 ('kro serve --help' gives the usage)\n"},
      {{"serve", dir / "missing.kro2"}, 1, "kro serve: " + (dir / "missing.kro2") + ": no such file\n"},
      {{"serve", dir / "not.kro2"}, 1, "kro serve: " + (dir / "not.kro2") + ": corrupt input\n"},
      {{"serve", dir / "a.kro2", dir / "sub.dir/a.kro2"}, 1,
       "kro serve: " + (dir / "sub.dir/a.kro2") + ": another file is served under that name\n"},
  };
  for (const auto &c : cases) {
    // Each case has to be refused before serving starts, since a server that came up would not
    // exit by itself. Standard error is compared whole, so an extra line fails too.
    const kt::RunResult r = kt::runTool(KRO_FRONT, c.args);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.err, c.err) << r;
  }
}

}  // namespace
