// The manual pages: each renders without a warning under mandoc's lint and
// groff's, and each tool's page quotes the usage line the tool prints.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "run_tool.h"

namespace {

const std::string kManDir = std::string(KRO_TEST_DATA) + "/../../docs/man/";

struct Page {
  const char *file;
  const char *tool;  // the program the page describes; nullptr for kro.3
};

void PrintTo(const Page &p, std::ostream *os) { *os << p.file; }

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The page's source with the escapes a quoted message needs undone:
// \- is a hyphen-minus, \e a backslash.
std::string plainSource(const std::string &s) {
  std::string plain;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '-' || s[i + 1] == 'e')) {
      plain += s[i + 1] == '-' ? '-' : '\\';
      i++;
    } else {
      plain += s[i];
    }
  }
  return plain;
}

class ManPage : public ::testing::TestWithParam<Page> {
 protected:
  std::string path() const { return kManDir + GetParam().file; }
};

TEST_P(ManPage, MandocLintIsSilent) {
  if (access("/usr/bin/mandoc", X_OK) != 0) GTEST_SKIP() << "mandoc is not installed";
  // Every level down to style: unknown macros, bad dates, long lines, typos.
  const kt::RunResult r = kt::runTool("/usr/bin/mandoc", {"-T", "lint", "-W", "style", path()});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out + r.err, "") << r;
}

TEST_P(ManPage, GroffIsSilent) {
  if (access("/usr/bin/groff", X_OK) != 0) GTEST_SKIP() << "groff is not installed";
  const kt::RunResult r = kt::runTool("/usr/bin/groff", {"-ww", "-mandoc", "-z", path()});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out + r.err, "") << r;
}

std::string pageName(const ::testing::TestParamInfo<Page> &info) {
  std::string name = info.param.file;
  name[name.find('.')] = '_';
  return name;
}

const Page kToolPages[] = {
    {"unchunk.1", TOOL_UNCHUNK},     {"cutout.1", TOOL_CUTOUT},          {"enchunk.1", TOOL_ENCHUNK},
    {"plainout.1", TOOL_PLAINOUT},   {"recolor.1", TOOL_RECOLOR},        {"annotate.1", TOOL_ANNOTATE},
    {"imagemeta.1", TOOL_IMAGEMETA}, {"imagematch.1", TOOL_IMAGEMATCH}, {"kro.1", TOOL_KRO}};

INSTANTIATE_TEST_SUITE_P(Tools, ManPage, ::testing::ValuesIn(kToolPages), pageName);
INSTANTIATE_TEST_SUITE_P(Library, ManPage, ::testing::Values(Page{"kro.3", nullptr}), pageName);
INSTANTIATE_TEST_SUITE_P(Front, ManPage, ::testing::Values(Page{"kro.1", nullptr}), pageName);

// A usage text changed in the tool but not in its manual shows here.
class ToolPage : public ManPage {};

TEST_P(ToolPage, QuotesTheUsageLine) {
  const kt::RunResult r = kt::runTool(GetParam().tool, {});
  const std::string usage = r.err.substr(0, r.err.find('\n'));
  ASSERT_EQ(usage.rfind("Usage: ", 0), 0u) << r;
  EXPECT_NE(plainSource(readFile(path())).find(usage), std::string::npos)
      << GetParam().file << " does not quote \"" << usage << "\"";
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolPage, ::testing::ValuesIn(kToolPages), pageName);

}  // namespace
