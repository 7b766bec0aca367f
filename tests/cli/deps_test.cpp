// The shared libraries each built program needs at start-up (DT_NEEDED):
// only allowed ones, and no image or font library a converter never calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// "libpng16.so.16" -> "libpng16"; "ld-linux-x86-64.so.2" -> "ld-linux".
std::string stem(const std::string &soname) {
  if (soname.rfind("ld-linux", 0) == 0) return "ld-linux";
  return soname.substr(0, soname.find(".so"));
}

// The NEEDED entries of an ELF file, as readelf prints them:
//  0x0000000000000001 (NEEDED)  Shared library: [libpng16.so.16]
std::vector<std::string> neededLibraries(const std::string &path, int *status) {
  std::vector<std::string> libs;
  const std::string cmd = "readelf -d '" + path + "' 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return libs;
  }
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    const std::string s = line;
    if (s.find("(NEEDED)") == std::string::npos) continue;
    const size_t open = s.find('['), close = s.find(']', open);
    if (open != std::string::npos && close != std::string::npos)
      libs.push_back(s.substr(open + 1, close - open - 1));
  }
  *status = pclose(p);
  return libs;
}

struct Allowed {
  const char *name;
  const char *path;
  std::set<std::string> codecs;  // beyond the C and C++ runtimes
};

void PrintTo(const Allowed &p, std::ostream *os) { *os << p.name; }

class Dependencies : public ::testing::TestWithParam<Allowed> {};

TEST_P(Dependencies, OnlyTheCodecsItCalls) {
  static const std::set<std::string> runtime = {"libstdc++", "libm",   "libgcc_s", "libc",
                                                "ld-linux",  "libasan", "libubsan", "libtsan"};
  int status = 0;
  const std::vector<std::string> libs = neededLibraries(GetParam().path, &status);
  ASSERT_EQ(status, 0) << "readelf failed on " << GetParam().path;
  // Every dynamic program needs libc: an empty list means the parse broke.
  ASSERT_NE(std::find(libs.begin(), libs.end(), "libc.so.6"), libs.end())
      << GetParam().path << ": no libc.so.6 among " << ::testing::PrintToString(libs);
  for (const std::string &lib : libs)
    EXPECT_TRUE(runtime.count(stem(lib)) || GetParam().codecs.count(stem(lib)))
        << GetParam().name << " needs " << lib;
}

const std::set<std::string> kPngOnly = {"libpng16", "libz", "libdeflate"};
const std::set<std::string> kKro2AndPng = {"libpng16", "libz", "libdeflate", "libzstd"};
// The PNG readers read row by row, over ISA-L's inflate.
const std::set<std::string> kKro2AndPngRows = {"libpng16", "libz", "libdeflate", "libzstd", "libisal"};
const std::set<std::string> kPngRows = {"libpng16", "libz", "libdeflate", "libisal"};

#ifdef KRO_HAVE_SERVE
const std::set<std::string> kFront = {"libpng16", "libz",    "libdeflate",   "libzstd",
                                      "libisal",  "libjpeg", "libmicrohttpd"};
#else
const std::set<std::string> kFront = kKro2AndPngRows;
#endif

INSTANTIATE_TEST_SUITE_P(
    Tools, Dependencies,
    ::testing::Values(Allowed{"unchunk", TOOL_UNCHUNK, kKro2AndPng},
                      Allowed{"cutout", TOOL_CUTOUT, kKro2AndPng},
                      Allowed{"enchunk", TOOL_ENCHUNK, kKro2AndPngRows},
                      Allowed{"plainout", TOOL_PLAINOUT, kPngOnly},
                      Allowed{"recolor", TOOL_RECOLOR, {"libzstd"}},
                      Allowed{"annotate", TOOL_ANNOTATE, {"libjpeg", "libfreetype", "libfontconfig"}},
                      Allowed{"imagemeta", TOOL_IMAGEMETA, kPngRows},
                      Allowed{"imagematch", TOOL_IMAGEMATCH, {"libgif"}},
                      // kro info reads PNG and KRO besides KRO2; kro serve
                      // answers over libmicrohttpd with JPEG and PNG tiles.
                      Allowed{"kro", TOOL_KRO, kFront}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
